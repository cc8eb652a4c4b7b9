// A program run as the foreground job of a pseudo-terminal made for it, as a user runs it
// from a terminal window: it leads a session of its own whose controlling terminal the
// pseudo-terminal is, and has it as its standard streams. What the test types goes
// through the terminal's line discipline, so the interrupt character becomes SIGINT to
// the terminal's foreground process group, exactly as a user's Ctrl+C does; closing the
// terminal hangs it up (SIGHUP).
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kq::testing {

class Terminal {
 public:
  // program: an absolute path; environment: "NAME=value" entries added to (or replacing
  // those of) this process's environment. Throws std::system_error where no terminal or
  // process can be made.
  Terminal(const std::string& program, const std::vector<std::string>& args,
           const std::vector<std::string>& environment = {});
  // A program still running is killed with its process group.
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Waits until the output holds `text`; false when timeout_ms passes or the output ends
  // without it.
  bool wait_for(const std::string& text, int timeout_ms);
  // Types `text` into the terminal, as a user at its keyboard ("\n" ends a line).
  void type(const std::string& text);
  // Types the terminal's interrupt character (Ctrl+C).
  void interrupt();
  // Closes the terminal, as a user closes its window: the kernel hangs it up (SIGHUP to
  // the program that leads its session). Its output ends here.
  void hang_up();
  // Waits until the output has ended (no process holds the terminal any more) and the
  // program has exited: its exit status, 128 + signal, or -1 when timeout_ms passed first.
  int wait(int timeout_ms);
  // Everything the terminal showed so far.
  std::string output() const;
  pid_t pid() const { return pid_; }

 private:
  void read_output();

  int master_ = -1;
  int wake_[2] = {-1, -1};  // ends the reader when the test is done with the terminal
  pid_t pid_ = -1;
  int status_ = -1;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string output_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace kq::testing
