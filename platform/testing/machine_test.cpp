#include "kq/testing/machine_test.h"

#include <json/reader.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "kq/machine/machine.h"
#include "kq/machine/paths.h"
#include "kq/machine/processes.h"
#include "kq/machine/services.h"
#include "kq/testing/command.h"

namespace fs = std::filesystem;

// A program that makes test machines (a test, a benchmark) drives them as their owner's
// console: LocalSystem, unless a process of the machine started it.
extern "C" __attribute__((visibility("default"))) const int kq_process_console = 1;

namespace kq::testing {

TempMachine::TempMachine(const Json::Value& overrides, const std::string& image_name) {
  std::string tmpl = (fs::temp_directory_path() / "kqmachine-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("cannot create a temporary machine root");
  root_ = made;
  Json::Value image = machine::load_image(image_name);
  machine::merge_json(image, overrides);
  machine::create_machine(root_, image);
  machine::use_root(root_);
}

namespace {

// Ends the processes of the machine that are still running, but this one: one that
// outlived its test would go on writing (database side files) into the folder being
// removed, and the folder would be left behind. Says which, as that is a test's fault.
void end_leftover_processes(const std::string& root) {
  std::vector<machine::ProcessInfo> left;
  try {
    left = machine::list_processes();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: its processes could not be listed: %s\n", root.c_str(), e.what());
    return;
  }
  const int64_t self = getpid();
  std::erase_if(left, [&](const machine::ProcessInfo& p) { return p.pid == self; });
  for (const machine::ProcessInfo& p : left) {
    if (!machine::process_running(p.pid, p.start)) continue;
    std::fprintf(stderr, "%s: ending process %lld that outlived its test: %ls\n", root.c_str(),
                 static_cast<long long>(p.pid), p.command_line.c_str());
    kill(static_cast<pid_t>(p.pid), SIGKILL);
  }
  // Gone, not only signalled. SIGKILL ends any process but one stuck in the kernel; the
  // bound is only for that.
  for (const machine::ProcessInfo& p : left)
    for (int waited_ms = 0; waited_ms < 60000 && machine::process_running(p.pid, p.start); ++waited_ms) usleep(1000);
}

}  // namespace

TempMachine::~TempMachine() {
  end_leftover_processes(root_);
  // Drop this process's connections and watchers before the files go; late users of
  // the machine then fail instead of creating it again.
  machine::detach();
  std::error_code ec;
  fs::remove_all(root_, ec);
  if (ec) std::fprintf(stderr, "%s: not removed: %s\n", root_.c_str(), ec.message().c_str());
}

void MachineTest::SetUp() { machine_ = std::make_unique<TempMachine>(image_overrides(), image_name()); }

void MachineTest::TearDown() { machine_.reset(); }

std::string MachineTest::host(const std::wstring& windows_path) const { return machine::host_path(windows_path); }

std::string MachineTest::file_content(const std::wstring& windows_path) const {
  std::ifstream in(host(windows_path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void MachineTest::write_file(const std::wstring& windows_path, const std::string& bytes) const {
  std::ofstream out(host(windows_path), std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string MachineTest::bin_dir() { return machine::bin_dir(); }

int MachineTest::run_tool(const std::string& command_line, std::string* output) const {
  return run_command("cd '" + bin_dir() + "' && KILNQUEST_MACHINE='" + root() + "' ./" + command_line, output);
}

Json::Value json(const std::string& text) {
  Json::CharReaderBuilder b;
  Json::Value v;
  std::string errs;
  std::istringstream in(text);
  if (!Json::parseFromStream(b, in, &v, &errs)) throw std::runtime_error("bad JSON in test: " + errs);
  return v;
}

void end_running_services() {
  for (const auto& r : machine::list_services())
    if (!r.simulated && r.state != machine::kServiceStopped && r.pid)
      if (HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, r.pid)) {
        TerminateProcess(p, 1);
        WaitForSingleObject(p, 5000);
        CloseHandle(p);
      }
}

Json::Value json_reply(const std::string& output) {
  Json::Value reply;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty() && line[0] == '{') reply = json(line);
  return reply;
}

}  // namespace kq::testing
