#include "kq/testing/host_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "kq/machine/change_feed.h"
#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/machine/text.h"

extern char** environ;

namespace kq::testing {

namespace {

// The child's record, from this process's identity (its account `as_user` when given),
// before it may run (it waits at the start gate on fd 3 until a byte comes).
void write_record(pid_t pid, const std::string& path, const std::vector<std::string>& args,
                  const std::wstring& as_user) {
  const machine::ProcessInfo& me = machine::self_process();
  machine::ProcessInfo row;
  row.pid = pid;
  row.start = machine::process_start_time(pid, true);
  row.parent_pid = me.pid;
  row.parent_start = me.start;
  row.image = machine::image_path_of(path);
  std::vector<std::wstring> line{row.image};
  for (const auto& a : args) line.push_back(text::from_utf8(a));
  row.command_line = machine::join_command_line(line);
  row.session = me.session;
  row.user_sid = as_user.empty() ? me.user_sid : as_user;
  row.elevated = me.elevated;
  machine::inspect_executable(path, &row.wow64);
  auto& c = machine::db();
  machine::Transaction t(c);
  machine::insert_process(c, row);
  t.commit();
  machine::ChangeFeed::poke();
}

int exit_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// The processes `root` started, and those they started, as they are now: pid and start
// time (the start tells a process from a later one that got its pid).
std::vector<std::pair<pid_t, int64_t>> descendants_of(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end) continue;
      std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
      std::string stat;
      std::getline(in, stat);
      // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
      const size_t name_end = stat.rfind(')');
      if (name_end == std::string::npos) continue;
      std::istringstream fields(stat.substr(name_end + 1));
      char state = 0;
      long ppid = 0;
      if (fields >> state >> ppid) children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
    }
    closedir(proc);
  }
  std::vector<std::pair<pid_t, int64_t>> found;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    for (auto [at, end] = children.equal_range(parent); at != end; ++at) {
      const int64_t start = machine::process_start_time(at->second, true);
      if (start < 0) continue;
      found.emplace_back(at->second, start);
      parents.push_back(at->second);
    }
  }
  return found;
}

}  // namespace

HostProcess::HostProcess(const std::string& program, const std::vector<std::string>& args, Origin origin,
                         const std::wstring& as_user) {
  std::string path = program.find('/') == std::string::npos ? machine::bin_dir() + "/" + program : program;
  int to_child[2], from_child[2], gate[2] = {-1, -1};
  if (pipe2(to_child, O_CLOEXEC) || pipe2(from_child, O_CLOEXEC)) throw std::runtime_error("pipe");
  bool ours = origin == Origin::this_process;
  if (ours && pipe2(gate, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  if (ours) posix_spawn_file_actions_adddup2(&fa, gate[0], 3);
  // Nothing else of this process's: a listening socket the child held would keep taking
  // connections after this process closed it (CreateProcessW passes nothing either).
  posix_spawn_file_actions_addclosefrom_np(&fa, ours ? 4 : 3);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) env_text.emplace_back(*e);
  if (ours) {
    env_text.push_back("KQ_GATE_FD=3");
    env_text.push_back("KQ_MACHINE_DB=" + machine::db_path());
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  if (ours) close(gate[0]);
  if (rc != 0) {
    if (ours) close(gate[1]);
    throw std::runtime_error("cannot start " + path);
  }
  if (ours) {
    try {
      write_record(pid_, path, args, as_user);
    } catch (...) {
      close(gate[1]);  // the child ends at its gate
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      close(in_);
      close(out_);
      throw;
    }
    char go = 1;
    (void)!::write(gate[1], &go, 1);
    close(gate[1]);
  }
}

HostProcess::~HostProcess() {
  if (status_ < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

bool HostProcess::read_line(std::string* line, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      *line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n == 0) output_ended_ = true;
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

void HostProcess::write_line(const std::string& line) {
  std::string s = line + "\n";
  (void)!write(in_, s.data(), s.size());
}

void HostProcess::close_stdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void HostProcess::kill(int signal) {
  // Once reaped, its pid may be another process's.
  if (status_ < 0) ::kill(pid_, signal);
}

int HostProcess::wait() {
  if (status_ >= 0) return status_;
  int st = 0;
  waitpid(pid_, &st, 0);
  status_ = exit_status(st);
  return status_;
}

bool HostProcess::kill_and_wait_gone(int signal, int timeout_ms) {
  using std::chrono::milliseconds;
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(timeout_ms);
  const auto left = [&] {
    const auto ms = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::max<decltype(ms)>(ms, 0));
  };
  const auto pause = [] { std::this_thread::sleep_for(milliseconds(10)); };
  // Taken before the signal: a program it started is another's child once it has ended.
  std::vector<std::pair<pid_t, int64_t>> family;
  if (status_ < 0) family = descendants_of(pid_);
  kill(signal);
  while (!output_ended_) {
    pollfd p{out_, POLLIN, 0};
    const int ready = poll(&p, 1, left());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n > 0) buffer_.append(buf, static_cast<size_t>(n));
    else if (n == 0) output_ended_ = true;
    else if (errno != EINTR) return false;
  }
  while (status_ < 0) {
    int st = 0;
    const pid_t reaped = waitpid(pid_, &st, WNOHANG);
    if (reaped == pid_) {
      status_ = exit_status(st);
    } else if (reaped < 0 && errno != EINTR) {
      return false;
    } else {
      if (left() == 0) return false;
      pause();
    }
  }
  for (const auto& [pid, start] : family)
    while (machine::process_running(pid, start)) {
      if (left() == 0) return false;
      pause();
    }
  return true;
}

}  // namespace kq::testing
