#include "kq/testing/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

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

void HostProcess::kill(int signal) { ::kill(pid_, signal); }

int HostProcess::wait() {
  if (status_ >= 0) return status_;
  int st = 0;
  waitpid(pid_, &st, 0);
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

}  // namespace kq::testing
