/*
 * Gives tests the service's log file either as raw text or as parsed lines, and counts how often a
 * substring occurs.
 */
#include "service_log.h"

#include <fstream>
#include <sstream>

namespace kq_service_testing {

std::string file_text(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Searching again from at + 1 counts overlapping matches, so "aa" occurs twice in "aaa"; an
  // empty part matches at every position, giving text.size() + 1.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<LogLine> log_lines(const std::string& host_path) {
  std::vector<LogLine> out;
  std::ifstream in(host_path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t open = line.find('['), close = line.find("] ");
    if (open == std::string::npos || close == std::string::npos) continue;
    // The tag search starts past "] ", the one-digit level and its space, so "[12] 3 net: up"
    // gives thread 12, level 3 and text "up".
    size_t tag_end = line.find(": ", close + 4);
    if (tag_end == std::string::npos) continue;
    out.push_back({std::stoul(line.substr(open + 1, close - open - 1)), line[close + 2] - '0', line.substr(tag_end + 2)});
  }
  return out;
}

}  // namespace kq_service_testing
