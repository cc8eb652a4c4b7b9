#include "kq/machine/change_feed.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kq/machine/machine.h"

namespace kq::machine {

namespace {

struct Subscriber {
  ChangeFeed::Callback cb;
  int64_t start_seq;
};

class Feed {
 public:
  static Feed& get() {
    static Feed* f = new Feed;  // leaked: the feed may run while statics are destroyed
    return *f;
  }

  uint64_t subscribe(ChangeFeed::Callback cb) {
    std::lock_guard lock(mu_);
    start_locked();
    // Read under the lock: a change the feed hands out before the subscription is listed
    // was committed before this read, so every later one reaches the subscriber.
    int64_t start = last_change(db());
    uint64_t id = ++next_id_;
    subs_[id] = Subscriber{std::move(cb), start};
    return id;
  }

  void unsubscribe(uint64_t id) {
    std::unique_lock lock(mu_);
    subs_.erase(id);
    if (std::this_thread::get_id() == thread_id_) return;
    idle_.wait(lock, [&] { return running_ != id; });
  }

  void poke() {
    uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
  }

  void shutdown() {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) return;
      stop_ = true;
      poke();
      t = std::move(thread_);
    }
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
    std::lock_guard lock(mu_);
    thread_id_ = {};
    close(wake_fd_);
    close(inotify_fd_);
    wake_fd_ = inotify_fd_ = -1;
    subs_.clear();
    stop_ = false;
  }

 private:
  void start_locked() {
    if (thread_.joinable()) return;
    static bool hooked = [] { return std::atexit([] { Feed::get().shutdown(); }) == 0; }();
    (void)hooked;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    last_seq_ = last_change(db());  // the connection has made the commit file
    root_ = root();
    commit_file_ = root_ + "/machine.db-commit";
    watch();
    thread_ = std::thread([this] { run(); });
    thread_id_ = thread_.get_id();
  }

  void run() {
    pthread_setname_np(pthread_self(), "kq-changes");
    char buf[4096];
    for (;;) {
      {
        // The drain below may have swallowed the stop's wake-up.
        std::lock_guard lock(mu_);
        if (stop_) break;
      }
      pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int ready = poll(fds, 2, watching_ ? -1 : kUnwatchedReadMs);
      if (ready < 0 && errno != EINTR) break;
      {
        std::lock_guard lock(mu_);
        if (stop_) break;
      }
      // Without a watch nothing wakes the feed for another process's commit: it reads the
      // log on a timer and tries to watch again.
      bool ours = fds[1].revents != 0 || !watching_;
      if (!watching_) watch();
      uint64_t v;
      while (read(wake_fd_, &v, sizeof v) > 0) {
      }
      ssize_t n;
      while (inotify_fd_ >= 0 && (n = read(inotify_fd_, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + n;) {
          auto* e = reinterpret_cast<inotify_event*>(p);
          if (e->mask & (IN_MODIFY | IN_Q_OVERFLOW)) ours = true;  // the commit file, or events lost
          if (e->len && std::strncmp(e->name, "machine.db", 10) == 0) {
            ours = true;
            // A commit file made anew (a machine made again in this folder) is watched.
            if (std::strcmp(e->name, "machine.db-commit") == 0 &&
                inotify_add_watch(inotify_fd_, commit_file_.c_str(), IN_MODIFY) < 0)
              unwatched();
          }
          p += sizeof(inotify_event) + e->len;
        }
      }
      if (ours) dispatch();
    }
  }

  // The commit file's writes are what wakes the feed (db.h): the database's own writes,
  // several per transaction, wake nobody. The folder tells when the file is made anew.
  // Watches are a per-user resource (fs.inotify.max_user_instances, often 128): a machine
  // busy with processes can run out, and then the feed reads the log on a timer instead.
  void watch() {
    if (inotify_fd_ < 0) inotify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_fd_ < 0) return unwatched();
    if (inotify_add_watch(inotify_fd_, root_.c_str(), IN_CREATE | IN_MOVED_TO) < 0 ||
        inotify_add_watch(inotify_fd_, commit_file_.c_str(), IN_MODIFY) < 0)
      return unwatched();
    watching_ = true;
  }

  // Nothing is said: a program's output is its own, and the timer loses no change.
  void unwatched() { watching_ = false; }

  void dispatch() {
    std::vector<Change> batch;
    try {
      auto& s = db().prepare("SELECT seq, kind, path, detail FROM changes WHERE seq > ?1 ORDER BY seq LIMIT 4096");
      s.bind(1, last_seq_);
      while (s.step()) batch.push_back(Change{s.int64(0), s.text(1), s.text(2), s.text(3)});
      s.reset();
    } catch (const std::exception&) {
      return;  // a busy or vanished database; the next wake reads again
    }
    // Rows the log dropped before they were read here: subscribers that wanted them learn
    // that something was lost.
    if (!batch.empty() && batch.front().seq > last_seq_ + 1)
      batch.insert(batch.begin(), Change{batch.front().seq - 1, ChangeFeed::kChangesLost, "", ""});
    for (const auto& ch : batch) {
      last_seq_ = ch.seq;
      std::vector<std::pair<uint64_t, ChangeFeed::Callback>> targets;
      {
        std::lock_guard lock(mu_);
        for (auto& [id, sub] : subs_)
          if (ch.seq > sub.start_seq) targets.emplace_back(id, sub.cb);
      }
      for (auto& [id, cb] : targets) {
        {
          std::lock_guard lock(mu_);
          if (!subs_.count(id)) continue;
          running_ = id;
        }
        try {
          cb(ch);
        } catch (...) {
        }
        {
          std::lock_guard lock(mu_);
          running_ = 0;
        }
        idle_.notify_all();
      }
    }
    if (batch.size() == 4096) poke();
  }

  std::mutex mu_;
  std::condition_variable idle_;
  std::map<uint64_t, Subscriber> subs_;
  uint64_t next_id_ = 0;
  uint64_t running_ = 0;
  std::thread thread_;
  std::thread::id thread_id_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  static constexpr int kUnwatchedReadMs = 50;
  std::string root_;
  std::string commit_file_;
  bool watching_ = false;  // the feed's thread's own, once started
  int64_t last_seq_ = 0;
  bool stop_ = false;
};

}  // namespace

uint64_t ChangeFeed::subscribe(Callback cb) { return Feed::get().subscribe(std::move(cb)); }
void ChangeFeed::unsubscribe(uint64_t id) { Feed::get().unsubscribe(id); }
void ChangeFeed::poke() { Feed::get().poke(); }
void ChangeFeed::shutdown() { Feed::get().shutdown(); }

}  // namespace kq::machine
