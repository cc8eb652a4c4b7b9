// The log file a library of the maker's writes when the program names one (SetLogFile):
// lines "YYYY-MM-DD hh:mm:ss.mmm [tid8] <source>: <text>" in UTF-8 with CRLF, local time,
// appended one write per line, so several libraries may share one file. An empty path
// switches the log off. Any thread.
#pragma once
#include <mutex>
#include <string>

namespace tyk::sdk {

class file_log {
 public:
  explicit file_log(std::string source) : source_(std::move(source)) {}
  void set_path(const std::wstring& path);
  // Dropped while there is no file or it cannot be written.
  void write(const std::string& text);

 private:
  std::string source_;
  std::mutex lock_;
  std::wstring path_;
};

}  // namespace tyk::sdk
