// The idle KilnquestSvc's wake-ups. The real service on a fresh default machine, started
// through the service control manager and left alone to settle; then its threads'
// context switches (voluntary and forced, /proc/<pid>/task/*/status) over a window, by
// thread name, on mains and on battery, with the timers that fired and the timed waits
// that ran out in the window and the code that armed or waited for them (the stand-in's
// wake log, KQ_WAKE_LOG, resolved with addr2line). After the window, a kqctl request's
// time, next to the same request again at once: an idle transport still answers.
//
//   bench_idle [--runs N] [--settle SECONDS] [--window SECONDS] [--network simulated|host]
//
// --network host: the machine's network is this program's own (net source host), in a
// network namespace it makes (root, or a user that may make one): a veth pair, kqa on
// 10.7.0.2/24 behind 10.7.0.1 (its MAC known), as the default machine's Wi-Fi is. Five
// seconds after each start an address is added (the last change), and the settle time
// counts from it.
//
// A plain program rather than a Google Benchmark: each run takes minutes and reports
// tables. Counts do not depend on the machine's load; the request times do.
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kq/machine/machine.h"
#include "kq/machine/network.h"
#include "kq/machine/power.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/network_namespace.h"
#include "service_round_trip.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  int runs = 3;
  int settle_s = 65;
  int window_s = 30;
  bool host_network = false;
};

// One thread of the process as /proc shows it.
struct ThreadState {
  std::string name;
  long switches = 0;       // voluntary + forced
  long long started = 0;   // clock ticks after boot: tells a reused id
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::map<long, ThreadState> threads_of(DWORD pid) {
  std::map<long, ThreadState> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadState t;
    t.name = read_file(task.path() / "comm");
    if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    std::istringstream status(read_file(task.path() / "status"));
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        t.switches += std::stol(line.substr(line.find(':') + 1));
    // Field 22 of stat, counted after the name's closing parenthesis (field 2).
    std::string stat = read_file(task.path() / "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i)
      if (i == 22) t.started = std::stoll(field);
    out[std::stol(task.path().filename().string())] = t;
  }
  return out;
}

long resident_kb(DWORD pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::string load_average() {
  std::string text = read_file("/proc/loadavg");
  std::istringstream in(text);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// --- the wake log ------------------------------------------------------------------------

// "function" of a module file and offset (a return address: its call is one byte before).
class Symbols {
 public:
  std::string name(const std::string& frame) {
    auto found = names_.find(frame);
    return found == names_.end() ? frame : found->second;
  }
  // Resolves every frame at once, one addr2line per module.
  void resolve(const std::set<std::string>& frames) {
    std::map<std::string, std::vector<std::string>> by_module;
    for (const std::string& frame : frames) {
      size_t at = frame.rfind('@');
      if (at == std::string::npos || names_.count(frame)) continue;
      by_module[frame.substr(0, at)].push_back(frame);
    }
    for (const auto& [module, list] : by_module) {
      std::string command = "addr2line -C -f -e '" + module + "'";
      for (const std::string& frame : list) {
        unsigned long long offset = std::stoull(frame.substr(frame.rfind('@') + 1), nullptr, 16);
        char text[32];
        std::snprintf(text, sizeof text, " 0x%llx", offset ? offset - 1 : 0);
        command += text;
      }
      FILE* out = popen(command.c_str(), "r");
      if (!out) continue;
      char line[4096];
      for (const std::string& frame : list) {
        if (!std::fgets(line, sizeof line, out)) break;
        std::string function = line;
        if (!function.empty() && function.back() == '\n') function.pop_back();
        // Without the parameters: enough to know the code.
        for (size_t at; (at = function.find("(anonymous namespace)::")) != std::string::npos;)
          function.erase(at, std::strlen("(anonymous namespace)::"));
        size_t open = function.find('(');
        if (open != std::string::npos && open > 0) function.erase(open);
        names_[frame] = function == "??" ? fs::path(module).filename().string() + "+" + frame.substr(frame.rfind('@') + 1)
                                         : function;
        if (!std::fgets(line, sizeof line, out)) break;  // file:line
      }
      pclose(out);
    }
  }

 private:
  std::map<std::string, std::string> names_;
};

struct WakeLine {
  std::string thread, kind;
  std::vector<std::string> frames;  // the stand-in's own frames left out
};

// The service's lines of the log between two offsets.
std::vector<WakeLine> wake_lines(const std::string& file, std::streamoff from, std::streamoff to, DWORD pid) {
  std::vector<WakeLine> out;
  std::ifstream in(file);
  in.seekg(from);
  std::string line;
  while (in.tellg() >= 0 && in.tellg() < to && std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    std::string field;
    while (std::getline(split, field, '\t')) fields.push_back(field);
    if (fields.size() < 5 || fields[1] != std::to_string(pid)) continue;
    WakeLine w{fields[3], fields[4], {}};
    for (size_t i = 5; i < fields.size(); ++i) {
      const std::string& f = fields[i];
      bool own = f.find("libkqwin32.so") != std::string::npos || f.find("/libc.so") != std::string::npos ||
                 f.find("libstdc++") != std::string::npos || f.find("ld-linux") != std::string::npos;
      // A timer's first frame is its callback, kept whatever it is.
      if (!own || (w.kind == "timer" && i == 5)) w.frames.push_back(f);
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::streamoff size_of(const std::string& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  return ec ? 0 : static_cast<std::streamoff>(size);
}

// --- kqctl -------------------------------------------------------------------------------

// Runs kqctl beside this program with the arguments; its time in ms, -1 when it failed.
double kqctl_ms(const std::vector<std::string>& arguments, std::string& output) {
  std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "kqctl").string();
  std::vector<std::string> args = {program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  auto start = Clock::now();
  pid_t child = 0;
  int rc = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  output.clear();
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  if (rc != 0 || waitpid(child, &status, 0) != child) return -1;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// --- one run -----------------------------------------------------------------------------

struct Run {
  std::map<std::string, long> by_name;  // wake-ups in the window
  long total = 0;
  size_t threads = 0, ended = 0;
  long resident = 0;
  std::map<std::string, long> fired;  // "kind thread: frames" -> count
  double request_ms = -1, again_ms = -1;
  std::string load;
};

// The default machine (the product installed, its service a real one), and the maker's
// libraries in the system folder for kqctl.
Json::Value machine_image() {
  Json::Value image(Json::objectValue);
  image["libraries"] = kq::machine::load_image("default")["libraries"];
  image["libraries"].append(kq::testing::json(R"({"folder": "C:\\Windows\\System32",
      "names": ["tykloader", "tykjournal", "tykserdes", "tykrouter", "tykrouterrpc", "tyktaskrun", "tykthreadstats"]})"));
  return image;
}

// This process in a network namespace of its own with the host network of --network host;
// false (said why) where none can be made.
bool make_host_network() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "no network namespace can be made here: %s\n", std::strerror(errno));
    return false;
  }
  for (const char* command :
       {"link set lo up", "link add kqa type veth peer name kqb", "link set kqa addrgenmode none",
        "link set kqb addrgenmode none", "link set kqa up", "link set kqb up", "addr add 10.7.0.2/24 dev kqa",
        "neigh add 10.7.0.1 lladdr 02:00:00:00:00:01 dev kqa nud permanent", "route add default via 10.7.0.1 dev kqa"}) {
    std::string output;
    if (kq::testing::run_ip(command, &output) != 0) {
      std::fprintf(stderr, "ip %s: %s", command, output.c_str());
      return false;
    }
  }
  return true;
}

bool run_once(bool on_battery, const Options& options, Symbols& symbols, Run& run) {
  kq::testing::TempMachine machine(machine_image());
  const std::string log = machine.root() + "/run/wake.log";
  if (on_battery) kq::machine::power::set_ac_online(false);
  if (options.host_network) kq::machine::network::set_source("host");
  SC_HANDLE service = kq_bench::open_service(L"KilnquestSvc");
  // The service inherits this process's environment: it writes the wake log, kqctl not.
  setenv("KQ_WAKE_LOG", log.c_str(), 1);
  bool started = kq_bench::start_service(L"KilnquestSvc", service);
  unsetenv("KQ_WAKE_LOG");
  if (!started) {
    std::fprintf(stderr, "the service did not start\n");
    return false;
  }
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed);
  const DWORD pid = st.dwProcessId;

  if (options.host_network) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    kq::testing::run_ip("addr add 10.7.0.3/24 dev kqa");
  }
  std::this_thread::sleep_for(std::chrono::seconds(options.settle_s));
  auto before = threads_of(pid);
  std::streamoff from = size_of(log);
  run.load = load_average();
  std::this_thread::sleep_for(std::chrono::seconds(options.window_s));
  auto after = threads_of(pid);
  std::streamoff to = size_of(log);
  run.resident = resident_kb(pid);
  run.threads = after.size();

  for (const auto& [tid, t] : after) {
    auto was = before.find(tid);
    long woken = was != before.end() && was->second.started == t.started ? t.switches - was->second.switches : t.switches;
    run.by_name[t.name] += woken;
    run.total += woken;
  }
  for (const auto& [tid, t] : before)
    if (!after.count(tid) || after.at(tid).started != t.started) ++run.ended;

  std::vector<WakeLine> lines = wake_lines(log, from, to, pid);
  std::set<std::string> frames;
  for (const WakeLine& w : lines)
    for (const std::string& f : w.frames) frames.insert(f);
  symbols.resolve(frames);
  for (const WakeLine& w : lines) {
    std::string key = w.kind + " on " + w.thread + ":";
    for (size_t i = 0; i < w.frames.size() && i < 4; ++i)
      key += (i == 0 ? " " : (w.kind == "timer" && i == 1 ? "  armed by " : " < ")) + symbols.name(w.frames[i]);
    ++run.fired[key];
  }

  // After the idle window the transport sleeps; a request must still be answered at once.
  std::string output;
  const std::vector<std::string> request = {"call", "app.utils.IsServiceInitialized"};
  run.request_ms = kqctl_ms(request, output);
  if (output.find("true") == std::string::npos) run.request_ms = -1;
  run.again_ms = kqctl_ms(request, output);

  bool stopped = kq_bench::stop_service(L"KilnquestSvc", service);
  CloseServiceHandle(service);
  if (options.host_network) kq::testing::run_ip("addr del 10.7.0.3/24 dev kqa");
  if (!stopped) std::fprintf(stderr, "the service did not stop\n");
  return stopped;
}

template <class T>
T median(std::vector<T> values) {
  if (values.empty()) return T{};
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void report(const char* mode, const Options& options, const std::vector<Run>& runs) {
  const double window = options.window_s;
  for (size_t r = 0; r < runs.size(); ++r) {
    const Run& run = runs[r];
    std::printf("\n%s, run %zu (load %s): %.2f wake-ups/s (%ld in %d s), %zu threads (%zu ended in the window), "
                "%ld MB resident\n",
                mode, r + 1, run.load.c_str(), run.total / window, run.total, options.window_s, run.threads, run.ended,
                run.resident / 1024);
    for (const auto& [name, woken] : run.by_name)
      if (woken) std::printf("  %-16s %5ld  %.2f/s\n", name.c_str(), woken, woken / window);
    std::printf("  timers fired and timed waits run out in the window:\n");
    std::vector<std::pair<long, std::string>> fired;
    for (const auto& [key, count] : run.fired) fired.push_back({count, key});
    std::sort(fired.rbegin(), fired.rend());
    for (const auto& [count, key] : fired) std::printf("  %5ld  %s\n", count, key.c_str());
    if (fired.empty()) std::printf("      none\n");
    std::printf("  kqctl request after %d s idle: %.1f ms; the same again at once: %.1f ms\n",
                options.settle_s + options.window_s, run.request_ms, run.again_ms);
  }
  std::set<std::string> names;
  for (const Run& run : runs)
    for (const auto& [name, woken] : run.by_name)
      if (woken) names.insert(name);
  std::vector<long> totals;
  std::vector<double> requests;
  for (const Run& run : runs) {
    totals.push_back(run.total);
    requests.push_back(run.request_ms);
  }
  std::printf("\n%s, median of %zu runs: %.2f wake-ups/s (%ld in %d s); kqctl after the idle window %.1f ms\n", mode,
              runs.size(), median(totals) / window, median(totals), options.window_s, median(requests));
  for (const std::string& name : names) {
    std::vector<long> counts;
    for (const Run& run : runs) counts.push_back(run.by_name.count(name) ? run.by_name.at(name) : 0);
    std::printf("  %-16s %.2f/s\n", name.c_str(), median(counts) / window);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--runs") options.runs = std::max(1, value);
    else if (flag == "--settle") options.settle_s = std::max(0, value);
    else if (flag == "--window") options.window_s = std::max(1, value);
    else if (flag == "--network" && (std::strcmp(argv[i + 1], "simulated") == 0 || std::strcmp(argv[i + 1], "host") == 0))
      options.host_network = std::strcmp(argv[i + 1], "host") == 0;
    else {
      std::fprintf(stderr, "usage: %s [--runs N] [--settle SECONDS] [--window SECONDS] [--network simulated|host]\n",
                   argv[0]);
      return 2;
    }
  }
  if (options.host_network && !make_host_network()) return 2;
  std::printf("idle KilnquestSvc on a fresh default machine%s: settle %d s%s, then a window of %d s, %d run(s) per "
              "power source\n",
              options.host_network ? " on the host's own network (a namespace of its own)" : "", options.settle_s,
              options.host_network ? " after the last change" : "", options.window_s, options.runs);
  Symbols symbols;
  for (bool on_battery : {false, true}) {
    std::vector<Run> runs;
    for (int r = 0; r < options.runs; ++r) {
      Run run;
      if (!run_once(on_battery, options, symbols, run)) return 1;
      runs.push_back(std::move(run));
    }
    report(on_battery ? "on battery" : "on AC", options, runs);
  }
  return 0;
}
