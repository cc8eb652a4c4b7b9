// The service's log file as a test reads it: its whole text, or its lines with the
// writing thread and level.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace kq_service_testing {

struct LogLine {
  unsigned long thread = 0;
  int level = -1;
  std::string text;  // behind the area tag

  // The product's lines carry a prefix: a test matches their ends.
  bool ends_with(const std::string& end) const {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  }
};

// The file's text ("" when there is none).
std::string file_text(const std::string& host_path);

// How often `part` stands in `text` (overlapping ones included).
size_t occurrences(const std::string& text, const std::string& part);

// The log's lines of the form "... [thread] level area: text"; others are skipped.
std::vector<LogLine> log_lines(const std::string& host_path);

}  // namespace kq_service_testing
