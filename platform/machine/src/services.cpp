/*
 * Keeps the service table of a simulated machine: each service's configuration and state sit in a
 * database row keyed by its upper-cased name, and are mirrored into the machine hive under the
 * Services key. Simulated services pass through START_PENDING or STOP_PENDING with a due time on a
 * monotonic clock. Readers settle due states lazily in their own transaction, and a detached
 * thread per simulated start or stop commits the end at the due time so change-feed watchers hear
 * of it. Real services hand their run bookkeeping to the detail functions: begin_service_run
 * inside the start's transaction, launch_service_runs after its commit, and settle_service_run and
 * read_service_run on reads. start_service walks dependencies depth first, rejecting cycles.
 */
#include "kq/machine/services.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "kq/machine/change_feed.h"
#include "kq/machine/hive.h"
#include "kq/machine/machine.h"
#include "kq/machine/service_control.h"
#include "kq/machine/text.h"
#include "service_runs.h"

namespace kq::machine {

namespace {

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorDependentServicesRunning = 1051;
constexpr uint32_t kErrorInvalidServiceControl = 1052;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDisabled = 1058;
constexpr uint32_t kErrorCircularDependency = 1059;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorServiceDependencyFail = 1068;
constexpr uint32_t kDisabled = 4;  // SERVICE_DISABLED

// The default pending time of a simulated service that the image gives none.
constexpr int64_t kDefaultPendingMs = 100;

const wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services\\";

// Shared by load and all, so the column indexes read_row uses (0 to 16) follow this order; a new
// column must be added here, in read_row and in save together.
#define KQ_SERVICE_COLUMNS                                                                                  \
  "name, type, start_type, error_control, image_path, display_name, object_name, load_order_group, "      \
  "dependencies, simulated, accepts_stop, start_ms, stop_ms, state, due, exit_code, pid"

// Lookups are case-insensitive because every key is the UTF-8 of the upper-cased name, so two
// spellings that differ only in case reach the same row.
std::string key_of(std::wstring_view name) { return text::to_utf8(text::upper(name)); }

// Dependencies are stored as one '/'-joined string and split back here; empty pieces are dropped,
// so "A//B/" gives {A, B} and "" gives no dependencies.
std::vector<std::wstring> split_dependencies(const std::string& joined) {
  std::vector<std::wstring> out;
  std::wstring all = text::from_utf8(joined);
  size_t i = 0;
  while (i < all.size()) {
    size_t j = all.find(L'/', i);
    if (j == std::wstring::npos) j = all.size();
    if (j > i) out.push_back(all.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Inverse of split_dependencies: {A, B} becomes "A/B" and an empty list becomes "", so an empty
// entry or a '/' inside a name does not survive the round trip.
std::string join_dependencies(const std::vector<std::wstring>& deps) {
  std::wstring all;
  for (const auto& d : deps) all += (all.empty() ? L"" : L"/") + d;
  return text::to_utf8(all);
}

// Columns are stored as int64 and narrowed back to uint32 for the state and configuration fields.
ServiceRecord read_row(Statement& s) {
  ServiceRecord r;
  r.name = text::from_utf8(s.text(0));
  r.type = static_cast<uint32_t>(s.int64(1));
  r.start_type = static_cast<uint32_t>(s.int64(2));
  r.error_control = static_cast<uint32_t>(s.int64(3));
  r.image_path = text::from_utf8(s.text(4));
  r.display_name = text::from_utf8(s.text(5));
  r.object_name = text::from_utf8(s.text(6));
  r.load_order_group = text::from_utf8(s.text(7));
  r.dependencies = split_dependencies(s.text(8));
  r.simulated = s.int64(9) != 0;
  r.accepts_stop = s.int64(10) != 0;
  r.start_ms = s.int64(11);
  r.stop_ms = s.int64(12);
  r.state = static_cast<uint32_t>(s.int64(13));
  r.due = s.int64(14);
  r.exit_code = static_cast<uint32_t>(s.int64(15));
  r.pid = static_cast<uint32_t>(s.int64(16));
  return r;
}

// Returns nullopt when no row has the key; the reset lets the prepared statement that prepare
// hands back be stepped again by the next call.
std::optional<ServiceRecord> load(Connection& c, std::wstring_view name) {
  auto& s = c.prepare("SELECT " KQ_SERVICE_COLUMNS " FROM services WHERE uname=?1");
  s.bind(1, key_of(name));
  std::optional<ServiceRecord> r;
  if (s.step()) r = read_row(s);
  s.reset();
  return r;
}

// Memory and row are changed together, and every state change is logged. A new start or a stop
// clears the exit code so the previous run's code is not reported; other states keep it. A due of
// 0 marks no deadline.
void set_state(Connection& c, ServiceRecord& r, uint32_t state, int64_t due) {
  r.state = state;
  r.due = due;
  if (state == kServiceStartPending || state == kServiceStopped) r.exit_code = 0;
  c.prepare("UPDATE services SET state=?2, due=?3, exit_code=?4 WHERE uname=?1")
      .bind(1, key_of(r.name))
      .bind(2, static_cast<int64_t>(state))
      .bind(3, due)
      .bind(4, static_cast<int64_t>(r.exit_code))
      .exec();
  log_change(c, "service.state", text::to_utf8(r.name), std::to_string(state));
}

bool pending(uint32_t state) { return state == kServiceStartPending || state == kServiceStopPending; }

// Ends a pending state that is due, inside the caller's write transaction. A service
// runs only after what it depends on (due no later than it): those end first.
bool settle_locked(Connection& c, ServiceRecord& r, int64_t now, int depth = 0) {
  // A real service's state follows its run, not the due time, so it is settled from the run
  // record.
  if (!r.simulated) return detail::settle_service_run(c, r);
  if (!pending(r.state) || r.due > now) return false;
  // Dependencies settle first so their RUNNING is written before this service's. The depth limit
  // of 16 bounds the recursion if the stored dependencies form a loop; past it the service still
  // settles, only without its dependencies.
  if (r.state == kServiceStartPending && depth < 16)
    for (const auto& dep : r.dependencies)
      if (auto d = load(c, dep)) settle_locked(c, *d, now, depth + 1);
  set_state(c, r, r.state == kServiceStartPending ? kServiceRunning : kServiceStopped, 0);
  return true;
}

// Completes a pending state in its own transaction when it is due (readers).
void settle(Connection& c, ServiceRecord& r) {
  // Settles a dead run, poking watchers if that changed anything, then fills r's reported fields
  // from its run whether or not it changed.
  if (!r.simulated) {
    if (detail::settle_service_run(c, r)) ChangeFeed::poke();
    detail::read_service_run(c, r);
    return;
  }
  // Cheap check on the caller's copy before taking a transaction; the row is then reloaded because
  // another process may already have settled or restarted the service.
  if (!pending(r.state) || r.due > service_clock_ms()) return;
  Transaction t(c);
  auto fresh = load(c, r.name);
  if (!fresh) return;
  r = *fresh;
  // The commit happens only when something changed; otherwise the transaction is never committed.
  if (settle_locked(c, r, service_clock_ms())) {
    t.commit();
    ChangeFeed::poke();
  }
}

// Commits the end of a pending state when it is due, from this process, so watchers
// hear of it without anybody asking. The machine may have been switched or removed by
// then: the thread works on the database file it was given and gives up quietly.
void complete_later(const std::string& db_file, const std::wstring& name, int64_t due) {
  // Captures copies, since the detached thread outlives the caller. If a newer start or stop has
  // moved the due time later by the time the thread wakes, settle_locked sees due > now and leaves
  // the row alone.
  std::thread([db_file, name, due] {
    int64_t wait = due - service_clock_ms();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    try {
      Connection c(db_file);
      Transaction t(c);
      auto r = load(c, name);
      if (r && settle_locked(c, *r, service_clock_ms())) {
        t.commit();
        ChangeFeed::poke();
      }
    } catch (const std::exception&) {
      // The machine is gone; its next reader would have completed the state anyway.
    }
  }).detach();
}

// A start needs the service's key under the Services key of the machine root to exist in the hive.
bool registry_key_exists(Connection& c, std::wstring_view name) {
  return hive::open(c, hive::root(hive::kMachineRoot), kServicesKey + std::wstring(name)).has_value();
}

// Starts r and, first, what it depends on; returns when r will be running (a real
// service: when it may be launched). args: the start's arguments, for r only.
int64_t start_locked(Connection& c, ServiceRecord& r, int64_t now, std::set<std::string>& path,
                     std::vector<ServiceRecord>& started, const std::vector<std::wstring>* args = nullptr) {
  // path holds the keys on the current dependency chain, so meeting a key again on it means a
  // cycle. The key is erased after its dependencies, so a diamond (A needs B and C, both need D)
  // is no cycle: D's second visit finds it already START_PENDING and uses its due time.
  std::string key = key_of(r.name);
  if (!path.insert(key).second)
    throw service_error(kErrorCircularDependency, "circular dependency at " + text::to_utf8(r.name));
  int64_t ready = now;
  for (const auto& dep : r.dependencies) {
    // A '+' prefix marks a load order group, not a service.
    if (!dep.empty() && dep[0] == L'+') continue;  // load order groups are always satisfied
    auto d = load(c, dep);
    // Settling first makes a due but unwritten transition count, for example a STOP_PENDING that
    // is over reads as STOPPED.
    if (d) settle_locked(c, *d, now);
    // A dependency fails when it does not exist, is stopped and disabled, or is stopping.
    if (!d || (d->state == kServiceStopped && d->start_type == kDisabled) || d->state == kServiceStopPending)
      throw service_error(kErrorServiceDependencyFail, "dependency " + text::to_utf8(dep) + " cannot start");
    // ready becomes the latest time any dependency will be running. With now=100, dependency A
    // pending until 500 and dependency B stopped with start_ms 200 (due 300), ready is 500; a
    // simulated r with start_ms 100 then gets due 600. Running dependencies leave ready unchanged.
    if (d->state == kServiceStartPending) ready = std::max(ready, d->due);
    else if (d->state == kServiceStopped) ready = std::max(ready, start_locked(c, *d, now, path, started));
  }
  path.erase(key);
  // Checked after the dependencies were put in START_PENDING; throwing leaves all of it in the
  // caller's uncommitted transaction.
  if (!registry_key_exists(c, r.name))
    throw service_error(kErrorFileNotFound, "the registry key of " + text::to_utf8(r.name) + " is missing");
  // A real service is not timed here: its due is only when it may be launched.
  int64_t due = r.simulated ? ready + r.start_ms : ready;
  set_state(c, r, kServiceStartPending, due);
  if (!r.simulated) detail::begin_service_run(c, r, args ? *args : std::vector<std::wstring>{});
  // Recursion pushes dependencies before their dependents, which is the order launch_service_runs
  // launches in.
  started.push_back(r);
  return due;
}

std::vector<ServiceRecord> all(Connection& c) {
  std::vector<ServiceRecord> out;
  // Ordered by uname, so listings come in case-insensitive name order.
  auto& s = c.prepare("SELECT " KQ_SERVICE_COLUMNS " FROM services ORDER BY uname");
  while (s.step()) out.push_back(read_row(s));
  s.reset();
  return out;
}

// Writes the whole record (the manager's memory of one service).
void save(Connection& c, const ServiceRecord& r) {
  // An upsert on uname that replaces every column, so populate_services and change_service_config
  // both go through it.
  c.prepare("INSERT INTO services(uname, name, type, start_type, error_control, image_path, display_name, "
            "object_name, load_order_group, dependencies, simulated, accepts_stop, start_ms, stop_ms, state, due, "
            "exit_code, pid) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
            "ON CONFLICT(uname) DO UPDATE SET name=excluded.name, type=excluded.type, start_type=excluded.start_type, "
            "error_control=excluded.error_control, image_path=excluded.image_path, display_name=excluded.display_name, "
            "object_name=excluded.object_name, load_order_group=excluded.load_order_group, "
            "dependencies=excluded.dependencies, simulated=excluded.simulated, accepts_stop=excluded.accepts_stop, "
            "start_ms=excluded.start_ms, stop_ms=excluded.stop_ms, state=excluded.state, due=excluded.due, "
            "exit_code=excluded.exit_code, pid=excluded.pid")
      .bind(1, key_of(r.name))
      .bind(2, text::to_utf8(r.name))
      .bind(3, static_cast<int64_t>(r.type))
      .bind(4, static_cast<int64_t>(r.start_type))
      .bind(5, static_cast<int64_t>(r.error_control))
      .bind(6, text::to_utf8(r.image_path))
      .bind(7, text::to_utf8(r.display_name))
      .bind(8, text::to_utf8(r.object_name))
      .bind(9, text::to_utf8(r.load_order_group))
      .bind(10, join_dependencies(r.dependencies))
      .bind(11, r.simulated ? 1 : 0)
      .bind(12, r.accepts_stop ? 1 : 0)
      .bind(13, r.start_ms)
      .bind(14, r.stop_ms)
      .bind(15, static_cast<int64_t>(r.state))
      .bind(16, r.due)
      .bind(17, static_cast<int64_t>(r.exit_code))
      .bind(18, static_cast<int64_t>(r.pid))
      .exec();
}

void write_registry(Connection& c, const ServiceRecord& r, const std::wstring& description) {
  hive::Key key = hive::create(c, hive::root(hive::kMachineRoot), kServicesKey + r.name);
  // Writes the four bytes of v in the host's byte order.
  auto dword = [&](const wchar_t* name, uint32_t v) {
    hive::set_value(c, key, name, 4, std::string(reinterpret_cast<const char*>(&v), 4));
  };
  dword(L"Type", r.type);
  dword(L"Start", r.start_type);
  dword(L"ErrorControl", r.error_control);
  // Empty strings are skipped, not deleted, so a value written earlier stays; the dependency
  // values below are deleted when empty.
  if (!r.image_path.empty()) hive::set_value(c, key, L"ImagePath", 2, hive::encode_string(r.image_path));
  if (!r.display_name.empty()) hive::set_value(c, key, L"DisplayName", 1, hive::encode_string(r.display_name));
  if (!r.object_name.empty()) hive::set_value(c, key, L"ObjectName", 1, hive::encode_string(r.object_name));
  if (!r.load_order_group.empty()) hive::set_value(c, key, L"Group", 1, hive::encode_string(r.load_order_group));
  if (!description.empty()) hive::set_value(c, key, L"Description", 1, hive::encode_string(description));
  std::wstring services, groups;
  for (const auto& d : r.dependencies) {
    // '+' entries go to DependOnGroup without the '+'. Each name ends with a NUL and one more NUL
    // ends the list: {"A", "+G"} gives "A\0\0" and "G\0\0".
    if (!d.empty() && d[0] == L'+') groups += d.substr(1) + L'\0';
    else services += d + L'\0';
  }
  if (!services.empty()) hive::set_value(c, key, L"DependOnService", 7, text::to_utf16le(services + L'\0'));
  else hive::delete_value(c, key, L"DependOnService");
  if (!groups.empty()) hive::set_value(c, key, L"DependOnGroup", 7, text::to_utf16le(groups + L'\0'));
  else hive::delete_value(c, key, L"DependOnGroup");
}

}  // namespace

// A monotonic clock, so stored due times do not jump when the wall clock is set. At 12 s and
// 345678901 ns it returns 12345.
int64_t service_clock_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reading may write: a due pending state is committed on the way.
std::optional<ServiceRecord> query_service(std::wstring_view name) {
  auto& c = db();
  auto r = load(c, name);
  if (r) settle(c, *r);
  return r;
}

std::vector<ServiceRecord> list_services() {
  auto& c = db();
  auto out = all(c);
  for (auto& r : out) settle(c, r);
  return out;
}

std::vector<ServiceRecord> dependent_services(std::wstring_view name) {
  std::vector<ServiceRecord> out;
  // Matches names case-insensitively; the break lists a service once even if it names the
  // dependency twice.
  for (auto& r : list_services())
    for (const auto& d : r.dependencies)
      if (text::iequals(d, name)) {
        out.push_back(r);
        break;
      }
  return out;
}

ServiceRecord start_service(std::wstring_view name, const std::vector<std::wstring>& args) {
  auto& c = db();
  std::vector<ServiceRecord> started;
  ServiceRecord result;
  {
    Transaction t(c);
    int64_t now = service_clock_ms();
    auto r = load(c, name);
    if (!r) throw service_error(kErrorServiceDoesNotExist, "no service " + text::to_utf8(name));
    // Settled first so a due STOP_PENDING counts as stopped and a due START_PENDING as running.
    settle_locked(c, *r, now);
    if (r->state == kServiceRunning || r->state == kServiceStartPending)
      throw service_error(kErrorServiceAlreadyRunning, text::to_utf8(r->name) + " is running already");
    if (r->state == kServiceStopPending)
      throw service_error(kErrorServiceCannotAcceptCtrl, text::to_utf8(r->name) + " is stopping");
    if (r->start_type == kDisabled) throw service_error(kErrorServiceDisabled, text::to_utf8(r->name) + " is disabled");
    std::set<std::string> path;
    // The start's arguments go to the named service only; its dependencies start with none.
    start_locked(c, *r, now, path, started, &args);
    result = *r;
    t.commit();
  }
  ChangeFeed::poke();
  std::string file = db_path();
  // Each simulated service started, dependencies included, gets its own completing thread.
  for (const auto& s : started)
    if (s.simulated) complete_later(file, s.name, s.due);
  // Launching after the commit lets the runs begun in the transaction be seen. With no real
  // service launched, the record as committed is returned; otherwise it is read again to report
  // what the launch did.
  if (!detail::launch_service_runs(started, result.name)) return result;
  auto now = query_service(result.name);
  return now ? *now : result;
}

ServiceRecord stop_service(std::wstring_view name) {
  auto& c = db();
  ServiceRecord r;
  {
    Transaction t(c);
    int64_t now = service_clock_ms();
    auto found = load(c, name);
    if (!found) throw service_error(kErrorServiceDoesNotExist, "no service " + text::to_utf8(name));
    r = *found;
    settle_locked(c, r, now);
    if (r.state == kServiceStopped) throw service_error(kErrorServiceNotActive, text::to_utf8(r.name) + " is not running");
    // A real service's own reports say whether it takes the stop now (see below).
    if (r.simulated && pending(r.state))
      throw service_error(kErrorServiceCannotAcceptCtrl, text::to_utf8(r.name) + " is in a pending state");
    if (r.simulated && !r.accepts_stop)
      throw service_error(kErrorInvalidServiceControl, text::to_utf8(r.name) + " cannot be stopped");
    // Any service that names r as a dependency and is not stopped blocks the stop; each is settled
    // first so a stop that is already due counts.
    for (auto& other : all(c)) {
      if (!std::any_of(other.dependencies.begin(), other.dependencies.end(),
                       [&](const std::wstring& d) { return text::iequals(d, r.name); }))
        continue;
      settle_locked(c, other, now);
      if (other.state != kServiceStopped)
        throw service_error(kErrorDependentServicesRunning, text::to_utf8(other.name) + " depends on it");
    }
    // A real service goes to STOP_PENDING by its own report; a death seen on the way is kept.
    if (r.simulated) set_state(c, r, kServiceStopPending, now + r.stop_ms);
    t.commit();
  }
  if (!r.simulated) {
    // Sent after the commit, outside the transaction; a nonzero answer becomes the thrown error
    // code.
    uint32_t answer = send_service_control(r.name, 1 /* SERVICE_CONTROL_STOP */, service_pipe_timeout_ms(), false);
    if (answer != 0) throw service_error(answer, text::to_utf8(r.name) + " refused the stop");
    auto now = query_service(r.name);
    return now ? *now : r;
  }
  ChangeFeed::poke();
  complete_later(db_path(), r.name, r.due);
  return r;
}

void change_service_config(std::wstring_view name, const ServiceConfigChange& ch) {
  auto& c = db();
  Transaction t(c);
  auto found = load(c, name);
  if (!found) throw service_error(kErrorServiceDoesNotExist, "no service " + text::to_utf8(name));
  ServiceRecord r = *found;
  // Only the fields set in ch change; state, run and timing fields keep their stored values.
  if (ch.type) r.type = *ch.type;
  if (ch.start_type) r.start_type = *ch.start_type;
  if (ch.error_control) r.error_control = *ch.error_control;
  if (ch.image_path) r.image_path = *ch.image_path;
  if (ch.load_order_group) r.load_order_group = *ch.load_order_group;
  if (ch.object_name) r.object_name = *ch.object_name;
  if (ch.display_name) r.display_name = *ch.display_name;
  if (ch.dependencies) r.dependencies = *ch.dependencies;
  save(c, r);
  // The empty description makes write_registry skip Description, so the existing value stays.
  write_registry(c, r, {});
  log_change(c, "service.config", text::to_utf8(r.name));
  t.commit();
  ChangeFeed::poke();
}

void populate_services(Connection& c, const Json::Value& image) {
  for (const auto& s : image["services"]) {
    ServiceRecord r;
    r.name = text::from_utf8(s["name"].asString());
    // The name becomes part of a hive path under the Services key, so backslashes and slashes are
    // refused.
    if (r.name.empty() || r.name.find_first_of(L"/\\") != std::wstring::npos)
      throw std::runtime_error("image service needs a name without slashes");
    r.type = s.get("type", 0x10).asUInt();
    r.start_type = s.get("start", 3).asUInt();
    r.error_control = s.get("error_control", 1).asUInt();
    r.image_path = text::from_utf8(s.get("image_path", "").asString());
    // The display name defaults to the service name.
    r.display_name = text::from_utf8(s.get("display_name", s["name"]).asString());
    r.object_name = text::from_utf8(s.get("object_name", r.type & 0x30 ? "LocalSystem" : "").asString());
    r.load_order_group = text::from_utf8(s.get("group", "").asString());
    for (const auto& d : s["depend_on"]) r.dependencies.push_back(text::from_utf8(d.asString()));
    r.accepts_stop = s.get("accepts_stop", true).asBool();
    r.simulated = s.get("simulated", true).asBool();
    r.start_ms = s.get("start_ms", Json::Int64(kDefaultPendingMs)).asInt64();
    r.stop_ms = s.get("stop_ms", Json::Int64(kDefaultPendingMs)).asInt64();
    // A real service has no process before somebody starts it.
    bool running = r.simulated && s.get("state", "stopped").asString() == "running";
    r.state = running ? kServiceRunning : kServiceStopped;
    // A simulated service declared running starts with exit code 0, every other service with 1077.
    r.exit_code = running ? 0 : 1077;
    save(c, r);
    write_registry(c, r, text::from_utf8(s.get("description", "").asString()));
  }
}

}  // namespace kq::machine
