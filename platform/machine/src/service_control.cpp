#include "kq/machine/service_control.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "kq/machine/hive.h"
#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/machine/text.h"
#include "service_runs.h"
#include "unique_fd.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace kq::machine {

namespace {

constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorInvalidServiceControl = 1052;
constexpr uint32_t kErrorServiceRequestTimeout = 1053;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
constexpr uint32_t kErrorProcessAborted = 1067;
constexpr uint32_t kErrorServiceDependencyFail = 1068;

constexpr uint32_t kControlInterrogate = 4;
// The wait hint of the START_PENDING the manager sets before the process reports.
constexpr uint32_t kStartWaitHint = 2000;
constexpr int64_t kHistoryKept = 4096;
constexpr int64_t kControlsKept = 1024;
constexpr int64_t kDefaultPipeTimeoutMs = 30000;
constexpr int64_t kEpochDelta = 116444736000000000LL;  // 1601 -> 1970 in 100-ns ticks

std::atomic<ServiceLauncher> g_launcher{nullptr};

std::string key_of(std::wstring_view name) { return text::to_utf8(text::upper(name)); }

int64_t filetime_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ns.count() / 100 + kEpochDelta;
}

std::string new_channel() {
  unsigned char b[12];
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b))
    throw std::runtime_error("no random bytes for a service channel");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Start arguments, separated by U+001F (no argument holds it).
std::string join_args(const std::vector<std::wstring>& args) {
  std::wstring all;
  for (size_t i = 0; i < args.size(); ++i) all += (i ? L"\x1f" : L"") + args[i];
  return text::to_utf8(all);
}

std::vector<std::wstring> split_args(const std::string& joined) {
  std::vector<std::wstring> out;
  if (joined.empty()) return out;
  std::wstring all = text::from_utf8(joined);
  size_t i = 0;
  for (;;) {
    size_t j = all.find(L'\x1f', i);
    out.push_back(all.substr(i, j == std::wstring::npos ? std::wstring::npos : j - i));
    if (j == std::wstring::npos) break;
    i = j + 1;
  }
  return out;
}

#define KQ_RUN_QUERY                                                                                      \
  "SELECT s.name, r.channel, r.args, r.starter_pid, r.starter_start, s.pid, r.proc_start, r.connected, "  \
  "s.state, s.type, r.rep_type FROM service_runs r JOIN services s ON s.uname = r.uname "

struct RunRow {
  ServiceRun run;
  uint32_t state = 0;
  uint32_t type = 0;  // the reported type, else the configured one
};

RunRow read_run(Statement& s) {
  RunRow row;
  row.run.name = text::from_utf8(s.text(0));
  row.run.channel = s.text(1);
  row.run.args = split_args(s.text(2));
  row.run.starter_pid = s.int64(3);
  row.run.starter_start = s.int64(4);
  row.run.pid = s.int64(5);
  row.run.start = s.int64(6);
  row.run.connected = s.int64(7) != 0;
  row.state = static_cast<uint32_t>(s.int64(8));
  row.type = static_cast<uint32_t>(s.int64(10) ? s.int64(10) : s.int64(9));
  return row;
}

std::optional<RunRow> run_where(Connection& c, const char* sql, const std::string& value) {
  auto& s = c.prepare(sql);
  s.bind(1, value);
  std::optional<RunRow> out;
  if (s.step()) out = read_run(s);
  s.reset();
  return out;
}

std::optional<RunRow> run_by_name(Connection& c, std::wstring_view name) {
  return run_where(c, KQ_RUN_QUERY "WHERE r.uname=?1", key_of(name));
}

std::optional<RunRow> run_by_channel(Connection& c, const std::string& channel) {
  return run_where(c, KQ_RUN_QUERY "WHERE r.channel=?1", channel);
}

// A history entry and its change row.
void add_history(Connection& c, const std::wstring& name, const ServiceStatus& st, int64_t pid, bool by_manager) {
  c.prepare("INSERT INTO service_status_log(uname, name, time, pid, by_manager, type, state, accepted, win32_exit, "
            "specific_exit, checkpoint, wait_hint) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)")
      .bind(1, key_of(name))
      .bind(2, text::to_utf8(name))
      .bind(3, filetime_now())
      .bind(4, pid)
      .bind(5, by_manager ? 1 : 0)
      .bind(6, static_cast<int64_t>(st.type))
      .bind(7, static_cast<int64_t>(st.state))
      .bind(8, static_cast<int64_t>(st.controls_accepted))
      .bind(9, static_cast<int64_t>(st.win32_exit_code))
      .bind(10, static_cast<int64_t>(st.specific_exit_code))
      .bind(11, static_cast<int64_t>(st.checkpoint))
      .bind(12, static_cast<int64_t>(st.wait_hint))
      .exec();
  int64_t id = c.last_insert_rowid();
  c.prepare("DELETE FROM service_status_log WHERE id <= ?1").bind(1, id - kHistoryKept).exec();
  log_change(c, "service.status", text::to_utf8(name), std::to_string(id));
}

// The service's status becomes st: its state and reported fields, the history, the change rows.
void write_status(Connection& c, const RunRow& row, const ServiceStatus& st, int64_t pid, bool by_manager) {
  std::string uname = key_of(row.run.name);
  c.prepare("UPDATE services SET state=?2, exit_code=?3, due=0 WHERE uname=?1")
      .bind(1, uname)
      .bind(2, static_cast<int64_t>(st.state))
      .bind(3, static_cast<int64_t>(st.win32_exit_code))
      .exec();
  c.prepare("UPDATE service_runs SET rep_type=?2, rep_accepted=?3, rep_specific=?4, rep_checkpoint=?5, "
            "rep_wait_hint=?6 WHERE uname=?1")
      .bind(1, uname)
      .bind(2, static_cast<int64_t>(st.type))
      .bind(3, static_cast<int64_t>(st.controls_accepted))
      .bind(4, static_cast<int64_t>(st.specific_exit_code))
      .bind(5, static_cast<int64_t>(st.checkpoint))
      .bind(6, static_cast<int64_t>(st.wait_hint))
      .exec();
  add_history(c, row.run.name, st, pid, by_manager);
  if (st.state != row.state) log_change(c, "service.state", text::to_utf8(row.run.name), std::to_string(st.state));
}

void end_locked(Connection& c, const RunRow& row, uint32_t code) {
  ServiceStatus st;
  st.type = row.type;
  st.state = kServiceStopped;
  st.win32_exit_code = code;
  write_status(c, row, st, 0, true);
}

int pidfd_open(int64_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

// Closes a descriptor when the scope ends.
}  // namespace

void set_service_launcher(ServiceLauncher launcher) { g_launcher.store(launcher); }

std::optional<ServiceRun> find_service_run(std::wstring_view name) {
  auto row = run_by_name(db(), name);
  if (!row) return std::nullopt;
  return row->run;
}

std::optional<ServiceRun> find_service_run_by_channel(const std::string& channel) {
  auto row = run_by_channel(db(), channel);
  if (!row) return std::nullopt;
  return row->run;
}

void set_service_process(std::wstring_view name, const std::string& channel, int64_t pid, int64_t start) {
  auto& c = db();
  Transaction t(c);
  auto row = run_by_name(c, name);
  if (!row || row->run.channel != channel) return;
  c.prepare("UPDATE services SET pid=?2 WHERE uname=?1").bind(1, key_of(name)).bind(2, pid).exec();
  c.prepare("UPDATE service_runs SET proc_start=?2 WHERE uname=?1").bind(1, key_of(name)).bind(2, start).exec();
  t.commit();
}

ServiceRun connect_service(const std::string& channel) {
  auto& c = db();
  ServiceRun run;
  {
    Transaction t(c);
    auto row = run_by_channel(c, channel);
    const auto& me = self_process();
    if (!row || row->state == kServiceStopped || (row->run.pid && row->run.pid != me.pid))
      throw service_error(kErrorFailedServiceControllerConnect, "no service waits for this process");
    std::string uname = key_of(row->run.name);
    c.prepare("UPDATE service_runs SET connected=1, proc_start=?2 WHERE uname=?1").bind(1, uname).bind(2, me.start).exec();
    c.prepare("UPDATE services SET pid=?2 WHERE uname=?1").bind(1, uname).bind(2, me.pid).exec();
    log_change(c, "service.connect", text::to_utf8(row->run.name), std::to_string(me.pid));
    t.commit();
    run = row->run;
    run.pid = me.pid;
    run.start = me.start;
    run.connected = true;
  }
  ChangeFeed::poke();
  return run;
}

void report_service_status(std::wstring_view name, const std::string& channel, const ServiceStatus& status) {
  auto& c = db();
  {
    Transaction t(c);
    auto row = run_by_name(c, name);
    if (!row || row->run.channel != channel || row->state == kServiceStopped)
      throw service_error(kErrorInvalidHandle, "the run of " + text::to_utf8(name) + " is over");
    write_status(c, *row, status, self_process().pid, false);
    t.commit();
  }
  ChangeFeed::poke();
}

void end_service_run(Connection& c, std::wstring_view name, const std::string& channel, uint32_t code) {
  {
    Transaction t(c);
    auto row = run_by_name(c, name);
    if (!row || row->run.channel != channel || row->state == kServiceStopped) return;
    end_locked(c, *row, code);
    t.commit();
  }
  ChangeFeed::poke();
}

std::vector<ServiceStatusEntry> service_status_history(std::wstring_view name) {
  auto& s = db().prepare(
      "SELECT id, name, time, pid, by_manager, type, state, accepted, win32_exit, specific_exit, checkpoint, wait_hint "
      "FROM service_status_log WHERE uname=?1 ORDER BY id");
  s.bind(1, key_of(name));
  std::vector<ServiceStatusEntry> out;
  while (s.step()) {
    ServiceStatusEntry e;
    e.id = s.int64(0);
    e.name = text::from_utf8(s.text(1));
    e.time = s.int64(2);
    e.pid = s.int64(3);
    e.by_manager = s.int64(4) != 0;
    e.status.type = static_cast<uint32_t>(s.int64(5));
    e.status.state = static_cast<uint32_t>(s.int64(6));
    e.status.controls_accepted = static_cast<uint32_t>(s.int64(7));
    e.status.win32_exit_code = static_cast<uint32_t>(s.int64(8));
    e.status.specific_exit_code = static_cast<uint32_t>(s.int64(9));
    e.status.checkpoint = static_cast<uint32_t>(s.int64(10));
    e.status.wait_hint = static_cast<uint32_t>(s.int64(11));
    out.push_back(std::move(e));
  }
  s.reset();
  return out;
}

bool control_accepted(uint32_t code, uint32_t a) {
  switch (code) {
    case 1: return a & 0x1;                       // STOP
    case 2: case 3: return a & 0x2;               // PAUSE, CONTINUE
    case 4: return true;                          // INTERROGATE
    case 5: return a & 0x4;                       // SHUTDOWN
    case 6: return a & 0x8;                       // PARAMCHANGE
    case 7: case 8: case 9: case 10: return a & 0x10;  // NETBIND*
    case 11: return true;                         // DEVICEEVENT: by registration
    case 12: return a & 0x20;                     // HARDWAREPROFILECHANGE
    case 13: return a & 0x40;                     // POWEREVENT
    case 14: return a & 0x80;                     // SESSIONCHANGE
    case 15: return a & 0x100;                    // PRESHUTDOWN
    default: return code >= 128 && code <= 255;   // user-defined
  }
}

int64_t post_service_control(std::wstring_view name, uint32_t code, bool raw) {
  auto record = query_service(name);  // a dead process is seen here
  if (!record) throw service_error(kErrorServiceDoesNotExist, "no service " + text::to_utf8(name));
  std::string who = text::to_utf8(record->name);
  if (record->simulated) throw service_error(kErrorInvalidServiceControl, who + " has no process to control");
  auto& c = db();
  int64_t id = 0;
  {
    Transaction t(c);
    auto row = run_by_name(c, name);
    if (!row || row->state == kServiceStopped) throw service_error(kErrorServiceNotActive, who + " is not running");
    if (!row->run.connected) throw service_error(kErrorServiceCannotAcceptCtrl, who + " has not connected yet");
    if (!raw) {
      if (row->state == kServiceStopPending && code != kControlInterrogate)
        throw service_error(kErrorServiceCannotAcceptCtrl, who + " is stopping");
      uint32_t accepted = 0;
      auto& q = c.prepare("SELECT rep_accepted FROM service_runs WHERE uname=?1");
      q.bind(1, key_of(name));
      if (q.step()) accepted = static_cast<uint32_t>(q.int64(0));
      q.reset();
      if (!control_accepted(code, accepted))
        throw service_error(kErrorInvalidServiceControl, who + " does not accept control " + std::to_string(code));
    }
    c.prepare("INSERT INTO service_controls(uname, channel, code, sender) VALUES(?1, ?2, ?3, ?4)")
        .bind(1, key_of(name))
        .bind(2, row->run.channel)
        .bind(3, static_cast<int64_t>(code))
        .bind(4, self_process().pid)
        .exec();
    id = c.last_insert_rowid();
    c.prepare("DELETE FROM service_controls WHERE id <= ?1").bind(1, id - kControlsKept).exec();
    log_change(c, "service.control", who, std::to_string(id));
    t.commit();
  }
  ChangeFeed::poke();
  return id;
}

std::optional<ServiceControl> read_service_control(int64_t id) {
  auto& s = db().prepare(
      "SELECT s.name, k.channel, k.code, k.answer FROM service_controls k JOIN services s ON s.uname = k.uname "
      "WHERE k.id=?1");
  s.bind(1, id);
  std::optional<ServiceControl> out;
  if (s.step()) {
    ServiceControl k;
    k.id = id;
    k.name = text::from_utf8(s.text(0));
    k.channel = s.text(1);
    k.code = static_cast<uint32_t>(s.int64(2));
    if (!s.is_null(3)) k.answer = static_cast<uint32_t>(s.int64(3));
    out = std::move(k);
  }
  s.reset();
  return out;
}

void answer_service_control(int64_t id, uint32_t answer) {
  auto& c = db();
  {
    Transaction t(c);
    auto k = read_service_control(id);
    if (!k || k->answer) return;
    c.prepare("UPDATE service_controls SET answer=?2 WHERE id=?1").bind(1, id).bind(2, static_cast<int64_t>(answer)).exec();
    log_change(c, "service.reply", text::to_utf8(k->name), std::to_string(id));
    t.commit();
  }
  ChangeFeed::poke();
}

uint32_t await_service_control(std::wstring_view name, int64_t id, int64_t timeout_ms) {
  auto run = find_service_run(name);
  std::optional<uint32_t> answer;
  WaitEnd end = wait_for_machine(
      [&](const Change& ch) { return ch.kind == "service.reply" && ch.detail == std::to_string(id); },
      [&] {
        auto k = read_service_control(id);
        if (k && k->answer) answer = k->answer;
        return answer.has_value();
      },
      timeout_ms, run ? run->pid : 0, run ? run->start : 0);
  if (answer) return *answer;
  std::string who = text::to_utf8(name);
  if (end == WaitEnd::process_ended) {
    auto r = query_service(name);  // the run ends with ERROR_PROCESS_ABORTED unless it stopped
    if (r && r->state == kServiceStopped && r->exit_code != kErrorProcessAborted)
      throw service_error(kErrorServiceNotActive, who + " stopped before it answered");
    throw service_error(kErrorProcessAborted, "the process of " + who + " ended before it answered");
  }
  throw service_error(kErrorServiceRequestTimeout, who + " did not answer in time");
}

void answer_pending_controls(const std::string& channel, uint32_t answer) {
  std::vector<int64_t> ids;
  auto& s = db().prepare("SELECT id FROM service_controls WHERE channel=?1 AND answer IS NULL");
  s.bind(1, channel);
  while (s.step()) ids.push_back(s.int64(0));
  s.reset();
  for (int64_t id : ids) answer_service_control(id, answer);
}

uint32_t send_service_control(std::wstring_view name, uint32_t code, int64_t timeout_ms, bool raw) {
  return await_service_control(name, post_service_control(name, code, raw), timeout_ms);
}

int64_t service_pipe_timeout_ms() {
  auto& c = db();
  auto key = hive::open(c, hive::root(hive::kMachineRoot), L"SYSTEM\\CurrentControlSet\\Control");
  if (!key) return kDefaultPipeTimeoutMs;
  auto v = hive::get_value(c, key->id, L"ServicesPipeTimeout");
  if (!v || v->type != 4 || v->data.size() != 4) return kDefaultPipeTimeoutMs;
  uint32_t ms;
  std::memcpy(&ms, v->data.data(), 4);
  return ms;
}

WaitEnd wait_for_machine(const std::function<bool(const Change&)>& wake, const std::function<bool()>& check,
                         int64_t timeout_ms, int64_t pid, int64_t start) {
  UniqueFd event{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (event.fd < 0) throw std::runtime_error("eventfd failed");
  uint64_t sub = ChangeFeed::subscribe([&](const Change& ch) {
    if (!wake(ch)) return;
    uint64_t one = 1;
    (void)!::write(event.fd, &one, sizeof one);
  });
  struct Unsubscribe {
    uint64_t id;
    ~Unsubscribe() { ChangeFeed::unsubscribe(id); }
  } unsubscribe{sub};
  UniqueFd process;
  bool ended = false;
  if (pid > 0) {
    process.fd = pidfd_open(pid);
    ended = process.fd < 0 || !process_running(pid, start);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    if (check()) return WaitEnd::satisfied;
    if (ended) return WaitEnd::process_ended;
    int wait = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return WaitEnd::timed_out;
      wait = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    pollfd fds[2] = {{event.fd, POLLIN, 0}, {process.fd, POLLIN, 0}};
    int n = poll(fds, process.fd >= 0 ? 2 : 1, wait);
    if (n < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    if (process.fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) ended = true;
    uint64_t v;
    while (::read(event.fd, &v, sizeof v) > 0) {
    }
  }
}

ServiceRecord wait_for_service_state(std::wstring_view name, uint32_t state_mask, int64_t timeout_ms) {
  auto in_mask = [&](const ServiceRecord& r) { return (state_mask >> r.state) & 1; };
  auto record = query_service(name);
  if (!record) throw service_error(kErrorServiceDoesNotExist, "no service " + text::to_utf8(name));
  if (record->simulated) {
    // Pending states of simulated services end by time.
    auto deadline = service_clock_ms() + timeout_ms;
    while (!in_mask(*record) && (record->state == kServiceStartPending || record->state == kServiceStopPending)) {
      int64_t left = std::min(record->due, deadline) - service_clock_ms();
      if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
      record = query_service(name);
      if (!record || service_clock_ms() >= deadline) break;
    }
    if (!record) throw service_error(kErrorServiceDoesNotExist, "no service " + text::to_utf8(name));
    return *record;
  }
  auto run = find_service_run(name);
  wait_for_machine(
      [&](const Change& ch) { return ch.kind == "service.state" && text::iequals(text::from_utf8(ch.path), name); },
      [&] {
        if (auto r = query_service(name)) record = r;
        return in_mask(*record);
      },
      timeout_ms, run ? run->pid : 0, run ? run->start : 0);
  return *query_service(name);
}

namespace detail {

void begin_service_run(Connection& c, const ServiceRecord& r, const std::vector<std::wstring>& args) {
  const auto& me = self_process();
  c.prepare("INSERT INTO service_runs(uname, channel, args, starter_pid, starter_start, proc_start, connected, rep_type, "
            "rep_accepted, rep_specific, rep_checkpoint, rep_wait_hint) VALUES(?1, ?2, ?3, ?4, ?5, 0, 0, 0, 0, 0, 0, ?6) "
            "ON CONFLICT(uname) DO UPDATE SET channel=excluded.channel, args=excluded.args, "
            "starter_pid=excluded.starter_pid, starter_start=excluded.starter_start, proc_start=0, connected=0, "
            "rep_type=0, rep_accepted=0, rep_specific=0, rep_checkpoint=0, rep_wait_hint=excluded.rep_wait_hint")
      .bind(1, key_of(r.name))
      .bind(2, new_channel())
      .bind(3, join_args(args))
      .bind(4, me.pid)
      .bind(5, me.start)
      .bind(6, static_cast<int64_t>(kStartWaitHint))
      .exec();
  c.prepare("UPDATE services SET pid=0 WHERE uname=?1").bind(1, key_of(r.name)).exec();
  ServiceStatus st;
  st.type = r.type;
  st.state = kServiceStartPending;
  st.wait_hint = kStartWaitHint;
  add_history(c, r.name, st, 0, true);
}

void read_service_run(Connection& c, ServiceRecord& r) {
  auto& s = c.prepare(
      "SELECT rep_type, rep_accepted, rep_specific, rep_checkpoint, rep_wait_hint FROM service_runs WHERE uname=?1");
  s.bind(1, key_of(r.name));
  if (s.step()) {
    r.reported_type = static_cast<uint32_t>(s.int64(0));
    r.controls_accepted = static_cast<uint32_t>(s.int64(1));
    r.specific_exit_code = static_cast<uint32_t>(s.int64(2));
    r.checkpoint = static_cast<uint32_t>(s.int64(3));
    r.wait_hint = static_cast<uint32_t>(s.int64(4));
  }
  s.reset();
}

bool settle_service_run(Connection& c, ServiceRecord& r) {
  if (r.simulated || r.state == kServiceStopped) return false;
  auto alive = [](const RunRow& row) {
    return row.run.pid ? process_running(row.run.pid, row.run.start)
                       : process_running(row.run.starter_pid, row.run.starter_start);
  };
  auto row = run_by_name(c, r.name);
  if (!row || row->state == kServiceStopped || alive(*row)) return false;
  Transaction t(c);
  row = run_by_name(c, r.name);
  if (!row || row->state == kServiceStopped || alive(*row)) return false;
  end_locked(c, *row, kErrorProcessAborted);
  t.commit();
  r.state = kServiceStopped;
  r.exit_code = kErrorProcessAborted;
  r.controls_accepted = r.checkpoint = r.wait_hint = r.specific_exit_code = 0;
  return true;
}

bool launch_service_runs(const std::vector<ServiceRecord>& started, std::wstring_view named) {
  bool any = false;
  bool failed = false;
  std::optional<service_error> named_error;
  // started holds what a service depends on before it; once one fails, the rest (which
  // may need it) end with ERROR_SERVICE_DEPENDENCY_FAIL.
  for (const auto& s : started) {
    if (s.simulated) continue;
    any = true;
    auto run = find_service_run(s.name);
    if (!run) continue;
    auto give_up = [&](const service_error& e) {
      end_service_run(db(), s.name, run->channel, e.code());
      failed = true;
      if (text::iequals(s.name, named)) named_error = e;
    };
    auto dependency_failed = [&] {
      give_up(service_error(kErrorServiceDependencyFail, text::to_utf8(s.name) + ": a service it depends on did not start"));
    };
    if (failed) {
      dependency_failed();
      continue;
    }
    // What it depends on runs first: simulated services by time, real ones by report.
    int64_t wait = s.due - service_clock_ms();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    bool deps_ok = true;
    for (const auto& dep : s.dependencies) {
      auto d = query_service(dep);
      if (!d || d->simulated || d->state == kServiceRunning) continue;
      auto got = wait_for_service_state(dep, (1u << kServiceRunning) | (1u << kServiceStopped), service_pipe_timeout_ms());
      deps_ok = deps_ok && got.state == kServiceRunning;
    }
    if (!deps_ok) {
      dependency_failed();
      continue;
    }
    ServiceLauncher launcher = g_launcher.load();
    try {
      if (!launcher) throw service_error(kErrorNotSupported, "no launcher for service programs in this process");
      launcher(s, *run);
    } catch (const service_error& e) {
      give_up(e);
    }
  }
  if (named_error) throw *named_error;
  if (failed) throw service_error(kErrorServiceDependencyFail, "a service it depends on did not start");
  return any;
}

}  // namespace detail

}  // namespace kq::machine
