#include "kq/machine/machine.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kq/machine/change_feed.h"
#include "kq/machine/delete_on_close.h"
#include "kq/machine/hive.h"
#include "kq/machine/image_loader.h"
#include "kq/machine/json_text.h"
#include "kq/machine/processes.h"
#include "kq/machine/stderr_line.h"
#include "kq/machine/text.h"
#include "schema.h"

namespace fs = std::filesystem;

namespace kq::machine {

namespace {

std::atomic<uint64_t> g_generation{1};
constexpr const char* kDetached = "<detached>";
std::mutex g_root_mutex;
std::string g_root;
// The generation g_root was found for. Read without the lock: once the root of the
// current generation is known, asking for it takes no lock (a fault handler asks).
std::atomic<uint64_t> g_root_generation{0};

std::string default_root() {
#ifdef KQ_DEFAULT_MACHINE_ROOT
  return KQ_DEFAULT_MACHINE_ROOT;
#else
  return "var/machine";
#endif
}

void prepare_connection_schema(Connection& c) { c.exec(kSchema); }

// A user's name, or "uid N" where the host has none for it.
std::string user_name(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

// Why this process may not use the machine in `folder`, or empty. A machine is its
// owner's alone, whoever owns its folder: a process of another user, root included, would
// work inside that user's folder, follow that user's links and leave its own files behind
// that the owner cannot change. A folder not there yet is made as this process's own.
std::string foreign_machine(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return {};
  const uid_t me = ::geteuid();
  if (st.st_uid == me) return {};
  const std::string owner = user_name(st.st_uid);
  return "the machine " + folder + " is " + owner + "'s, not " + user_name(me) + "'s: run as " + owner +
         ", or give KILNQUEST_MACHINE a machine of your own";
}

void refuse_foreign_machine(const std::string& folder) {
  const std::string why = foreign_machine(folder);
  if (why.empty()) return;
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) stderr_line("ERROR: %s\n", why.c_str());
  throw machine_refused(why);
}

// The machine folder KILNQUEST_MACHINE (or the default) names, absolute, without a
// trailing slash; empty for a detached process.
std::string named_root() {
  const char* env = std::getenv("KILNQUEST_MACHINE");
  if (env && std::string_view(env) == kDetached) return {};
  std::string r = fs::absolute(fs::path((env && *env) ? env : default_root())).lexically_normal().string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

// The thread's connection. The record is plain thread-local data, valid for the thread's
// whole life; a separate object closes the connection with the thread's destructors, so
// code that runs after them (static destructors and at-exit handlers on the main thread,
// which close handles) opens a new connection, left to the process's end.
struct ThreadConnection {
  uint64_t generation = 0;
  Connection* conn = nullptr;
};
thread_local ThreadConnection t_conn;
struct ThreadConnectionCloser {
  ~ThreadConnectionCloser() {
    delete t_conn.conn;
    t_conn.conn = nullptr;
  }
};
thread_local ThreadConnectionCloser t_conn_closer;

}  // namespace

uint64_t generation() { return g_generation.load(std::memory_order_acquire); }

const std::string& bin_dir() {
  static const std::string dir = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&bin_dir), &info) && info.dli_fname)
      return fs::absolute(fs::path(info.dli_fname)).parent_path().string();
    return fs::current_path().string();
  }();
  return dir;
}

const std::string& root() {
  uint64_t gen = generation();
  if (g_root_generation.load(std::memory_order_acquire) == gen) return g_root;
  std::lock_guard lock(g_root_mutex);
  if (g_root_generation.load(std::memory_order_relaxed) != gen) {
    std::string r = named_root();
    // A detached process (a test between two machines) has no machine to create.
    if (r.empty()) throw db_error(SQLITE_CANTOPEN, "no machine: the process is detached");
    refuse_foreign_machine(r);
    g_root = std::move(r);
    if (!fs::exists(fs::path(g_root) / "machine.db")) create_machine(g_root, load_image("default"));
    // The schema may have grown since the machine was made.
    Connection c(g_root + "/machine.db");
    prepare_connection_schema(c);
    g_root_generation.store(gen, std::memory_order_release);
  }
  return g_root;
}

std::string db_path() { return root() + "/machine.db"; }

void refuse_another_users_machine() {
  if (const std::string r = named_root(); !r.empty()) refuse_foreign_machine(r);
}

std::string existing_root() {
  const std::string r = named_root();
  if (r.empty()) return {};
  std::error_code ec;
  // Another user's machine is none this process may use: root() says why.
  return fs::exists(fs::path(r) / "machine.db", ec) && foreign_machine(r).empty() ? r : std::string();
}

void detach() { use_root(kDetached); }

void use_root(const std::string& r) {
  ChangeFeed::shutdown();
  setenv("KILNQUEST_MACHINE", r.c_str(), 1);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

Connection& db() {
  uint64_t gen = generation();
  if (!t_conn.conn || t_conn.generation != gen) {
    delete t_conn.conn;
    t_conn.conn = nullptr;
    std::string path = db_path();
    (void)&t_conn_closer;  // registers the closer with this thread's destructors
    t_conn.conn = new Connection(path);
    t_conn.generation = gen;
    // A process becomes a process of the machine when it first opens its database.
    register_self();
    // That opens the database again when another thread has changed the machine (a
    // test's machine going) meanwhile, dropping this connection: no machine to return.
    if (!t_conn.conn) throw db_error(SQLITE_CANTOPEN, "no machine: it changed while being opened");
    // Files that processes which ended unseen (killed) had open for deletion go now, once
    // a process and machine: its later threads' openings find the same. In this
    // connection: db() again would drop it under the sweep when another thread changes
    // the machine meanwhile.
    static std::atomic<uint64_t> swept_generation{0};
    if (swept_generation.exchange(gen, std::memory_order_acq_rel) != gen) {
      try {
        remove_orphaned_delete_on_close(*t_conn.conn);
      } catch (const std::exception&) {
        swept_generation.store(0, std::memory_order_release);  // the next opening tries again
      }
      // Rows and ends noted beside the database while it could not be had: written now
      // if that takes no wait, else left to the next one.
      try {
        NoWait later;
        settle_notes(*t_conn.conn, path);
        // Then the ends of processes nobody of the machine waited for (a terminal's
        // hang-up, a kill after their parent had gone).
        record_unseen_ends(*t_conn.conn, path);
      } catch (const std::exception&) {
      }
    }
  }
  return *t_conn.conn;
}

void merge_json(Json::Value& into, const Json::Value& from, bool append_arrays) {
  if (into.isObject() && from.isObject()) {
    for (const auto& name : from.getMemberNames()) merge_json(into[name], from[name], append_arrays);
  } else if (append_arrays && into.isArray() && from.isArray()) {
    for (const auto& v : from) into.append(v);
  } else {
    into = from;
  }
}

Json::Value load_image(const std::string& name_or_path) {
  fs::path p = name_or_path;
  if (name_or_path.find('/') == std::string::npos && p.extension() != ".json")
    p = fs::path(bin_dir()) / "images" / (name_or_path + ".json");
  std::ifstream in(p);
  if (!in) throw std::runtime_error("machine image not found: " + p.string());
  Json::CharReaderBuilder b;
  Json::Value image;
  std::string errs;
  if (!Json::parseFromStream(b, in, &image, &errs))
    throw std::runtime_error("machine image " + p.string() + ": " + errs);
  Json::Value result(Json::objectValue);
  for (const auto& inc : image["include"]) merge_json(result, load_image((p.parent_path() / inc.asString()).string()), true);
  image.removeMember("include");
  merge_json(result, image, true);
  result["image_dir"] = p.parent_path().string();
  return result;
}

bool create_machine(const std::string& r, const Json::Value& image) {
  // Another user's folder is left as it is (creating an existing folder changes nothing).
  fs::create_directories(r);
  refuse_foreign_machine(r);
  std::string lock_path = r + "/.create.lock";
  int lock_fd = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock_fd < 0) throw std::runtime_error("cannot lock machine root " + r);
  flock(lock_fd, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock_fd};

  if (fs::exists(fs::path(r) / "machine.db")) return false;
  std::string tmp = r + "/machine.db.new";
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(tmp + suffix);
  {
    Connection c(tmp, true);
    c.exec("PRAGMA journal_mode=WAL");
    prepare_connection_schema(c);
    Transaction t(c);
    populate_machine(c, r, image);
    t.commit();
  }
  for (const char* suffix : {"-wal", "-shm", "-commit"}) fs::remove(tmp + suffix);
  fs::rename(tmp, fs::path(r) / "machine.db");
  fs::create_directories(fs::path(r) / "run");
  fs::permissions(fs::path(r) / "run", fs::perms::owner_all, fs::perm_options::replace);
  return true;
}

std::string meta(const std::string& key, const std::string& fallback) {
  auto& s = db().prepare("SELECT value FROM meta WHERE key=?1");
  s.bind(1, key);
  std::string v = s.step() ? s.text(0) : fallback;
  s.reset();
  return v;
}

std::string json_text(const Json::Value& value) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, value);
}

Json::Value parse_json_text(const std::string& text) {
  Json::Value v;
  if (text.empty()) return v;
  Json::CharReaderBuilder b;
  std::string errs;
  std::istringstream in(text);
  if (!Json::parseFromStream(b, in, &v, &errs)) return Json::Value();
  return v;
}

Json::Value meta_json(const std::string& key) { return parse_json_text(meta(key)); }

void set_meta(Connection& c, const std::string& key, const std::string& value) {
  c.prepare("INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value")
      .bind(1, key)
      .bind(2, value)
      .exec();
}

namespace {

std::mutex g_failing_mutex;
std::string g_failing_kind;
std::atomic<int> g_failing{0};

// Takes one of the failures asked for kind, if any.
bool failing(std::string_view kind) {
  std::lock_guard lock(g_failing_mutex);
  if (g_failing.load() <= 0 || kind != g_failing_kind) return false;
  --g_failing;
  return true;
}

}  // namespace

void fail_change_logs(std::string_view kind, int count) {
  std::lock_guard lock(g_failing_mutex);
  g_failing_kind = kind;
  g_failing = count;
}

int64_t log_change(Connection& c, std::string_view kind, std::string_view path, std::string_view detail) {
  if (g_failing.load(std::memory_order_relaxed) > 0 && failing(kind))
    throw db_error(SQLITE_IOERR, "change log: injected failure");
  c.prepare("INSERT INTO changes(kind, path, detail) VALUES(?1, ?2, ?3)").bind(1, kind).bind(2, path).bind(3, detail).exec();
  c.note_change();
  int64_t seq = c.last_insert_rowid();
  // Keep the log short; watchers read it within milliseconds of a write.
  if (seq % 1024 == 0) c.prepare("DELETE FROM changes WHERE seq < ?1").bind(1, seq - 16384).exec();
  return seq;
}

int64_t last_change(Connection& c) {
  auto& s = c.prepare("SELECT seq FROM sqlite_sequence WHERE name='changes'");
  int64_t v = s.step() ? s.int64(0) : 0;
  s.reset();
  return v;
}

}  // namespace kq::machine
