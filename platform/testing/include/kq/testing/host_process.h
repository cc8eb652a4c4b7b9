// A program of the build folder run as a Linux child (started by posix_spawn, not
// CreateProcessW), with pipes to its standard input and output: for tests that need a
// second process of the machine. By default it is this process's child on the machine
// too: its record, with this process's user, session and elevation, is written before
// it runs, as CreateProcessW does. Outside the machine, it is a process nobody of the
// machine started (the console session's user, or turned away where the machine must
// vouch for it).
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace kq::testing {

class HostProcess {
 public:
  enum class Origin { this_process, outside_the_machine };
  // program: a file name in the build's bin folder, or an absolute path. as_user: the
  // account of the child's token (its session and elevation stay this process's), as if
  // started with a token made for that account; empty: this process's account.
  HostProcess(const std::string& program, const std::vector<std::string>& args,
              Origin origin = Origin::this_process, const std::wstring& as_user = {});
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
  // Sends the signal to the process alone (ending what it started is its own work, which
  // a test may be checking), then waits until what it served is gone, not only the process
  // itself (a launcher's work may be done by a program it started): its output closed (the
  // programs it started share it), it reaped, and every process of its tree as read from
  // /proc just before the signal (its children, theirs, and so on) ended (a zombie counts;
  // its descriptors are closed). What it printed before can still be read. False when that
  // took longer than timeout_ms.
  bool kill_and_wait_gone(int signal, int timeout_ms = 20000);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  bool output_ended_ = false;
  int status_ = -1;
};

}  // namespace kq::testing
