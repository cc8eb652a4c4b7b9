#include "kq/testing/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

extern char** environ;

namespace kq::testing {

namespace {

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// The session's child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void become_foreground_job(int slave, char** argv, char** envp) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU}) signal(sig, SIG_DFL);
  // A session of its own, with the terminal as its controlling terminal and its group in
  // the foreground.
  if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(126);
  for (int i = 0; i < 3; ++i)
    if (dup2(slave, i) < 0) _exit(126);
  close_range(3, ~0u, 0);
  execve(argv[0], argv, envp);
  _exit(127);
}

}  // namespace

Terminal::Terminal(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) throw_errno("posix_openpt");
  char name[128];
  int slave = -1;
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0 ||
      (slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    const int e = errno;
    if (slave >= 0) close(slave);
    close(master_);
    throw std::system_error(e, std::generic_category(), "pseudo-terminal");
  }
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 120;
  ioctl(slave, TIOCSWINSZ, &size);  // a size helps only what formats for it

  // Everything the child needs is made before the fork.
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    const size_t n = eq ? static_cast<size_t>(eq - *e) : std::strlen(*e);
    bool replaced = false;
    for (const auto& mine : environment)
      if (mine.size() > n && mine[n] == '=' && mine.compare(0, n, *e, n) == 0) replaced = true;
    if (!replaced) env_text.emplace_back(*e);
  }
  env_text.insert(env_text.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) become_foreground_job(slave, argv.data(), envp.data());
  const int fork_error = errno;
  // The child holds the terminal from the fork on: the output ends when its last holder
  // closes it, never before the child has it.
  close(slave);
  if (pid_ < 0) {
    close(master_);
    close(wake_[0]);
    close(wake_[1]);
    throw std::system_error(fork_error, std::generic_category(), "fork");
  }
  reader_ = std::thread([this] { read_output(); });
}

Terminal::~Terminal() {
  if (status_ < 0) {
    kill(-pid_, SIGKILL);  // the session's own group, which the program leads
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  hang_up();
}

void Terminal::hang_up() {
  if (!reader_.joinable()) return;
  // The reader stops first (a process of another group may still hold the terminal), so
  // that no read races the close.
  (void)!::write(wake_[1], "x", 1);
  reader_.join();
  close(master_);
  close(wake_[0]);
  close(wake_[1]);
  std::lock_guard lock(mu_);
  ended_ = true;
  changed_.notify_all();
}

void Terminal::read_output() {
  char buffer[4096];
  for (;;) {
    pollfd p[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO: the last holder of the terminal closed it
    std::lock_guard lock(mu_);
    output_.append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  changed_.notify_all();
}

bool Terminal::wait_for(const std::string& text, int timeout_ms) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return output_.find(text) != std::string::npos || ended_; }) &&
         output_.find(text) != std::string::npos;
}

void Terminal::type(const std::string& text) {
  if (!reader_.joinable()) return;
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(master_, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

void Terminal::interrupt() {
  if (!reader_.joinable()) return;
  termios t{};
  const char c = tcgetattr(master_, &t) == 0 ? static_cast<char>(t.c_cc[VINTR]) : '\x03';
  while (::write(master_, &c, 1) < 0 && errno == EINTR) {
  }
}

int Terminal::wait(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  {
    std::unique_lock lock(mu_);
    if (!changed_.wait_until(lock, deadline, [&] { return ended_; })) return -1;
  }
  while (status_ < 0) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string Terminal::output() const {
  std::lock_guard lock(mu_);
  return output_;
}

}  // namespace kq::testing
