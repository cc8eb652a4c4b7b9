// A program of the build folder run as a plain Linux child (outside the Win32 stand-in),
// with pipes to its standard input and output: for tests that need a second process of
// the machine.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace kq::testing {

class HostProcess {
 public:
  // program: a file name in the build's bin folder, or an absolute path.
  HostProcess(const std::string& program, const std::vector<std::string>& args);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // The next line of the child's standard output without its newline; false at end of
  // output or when timeout_ms passes.
  bool read_line(std::string* line, int timeout_ms = 10000);
  void write_line(const std::string& line);
  void close_stdin();
  void kill(int signal);
  // Exit status (WEXITSTATUS), or 128 + signal.
  int wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  int status_ = -1;
};

}  // namespace kq::testing
