#include "transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/machine/text.h"
#include "rpc_log.h"
#include "tyk/sdk/worker_pool.h"

namespace rpcx {

namespace {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;
using error_code = boost::system::error_code;
using steady = std::chrono::steady_clock;

using strand_type = asio::strand<asio::io_context::executor_type>;

// The process's transport threads; never destroyed (they run until the process ends).
// Every handler of the transport runs in one strand, so its state is touched by one
// thread at a time; a job (a request's handler) runs outside it, on the thread that
// read the request. One thread serves the I/O while no job runs. A job leaves the I/O to
// the other threads; when none serves it, a thread that stands by (on a kernel timer,
// which wakes nobody while it is set and unset again) takes it up once the job has run
// for a moment (10 ms), so a short job costs no hand-over and a long one holds up the
// others briefly.
class io_pool {
 public:
  static io_pool& get() {
    static io_pool* instance = new io_pool;
    return *instance;
  }
  asio::io_context& context() { return context_; }
  const strand_type& strand() const { return strand_; }

  void defer_job(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (jobs_ >= kMaxJobs) {
        waiting_.push_back(std::move(job));
        return;
      }
      ++jobs_;
      if (threads_ < jobs_ + 1) unserved();
    }
    // Deferred from a handler of this pool: run by this thread right after it.
    asio::defer(context_, [this, job = std::move(job)]() mutable { run_jobs(std::move(job)); });
  }

  // From a job: `send` runs once the job has ended (false elsewhere: nothing was done).
  static bool at_job_end(std::function<void()> send) {
    if (!t_at_end) return false;
    t_at_end->push_back(std::move(send));
    return true;
  }

 private:
  static constexpr size_t kMaxJobs = 64;
  static constexpr auto kParkedFor = std::chrono::minutes(1);
  // How long the jobs may keep every thread before one stands up for the I/O. Beyond the
  // scheduler's tick, so that setting and unsetting the timer for each request does not
  // reprogram the processor's timer (a few microseconds each, more in a virtual machine).
  static constexpr long kGraceNs = 10000000;

  io_pool() : guard_(asio::make_work_guard(context_)), strand_(asio::make_strand(context_)) {
    std::lock_guard<std::mutex> hold(lock_);
    if (start_thread(true)) ++threads_;
  }

  // Under the lock: a thread that serves the I/O (counted by the caller) or stands by.
  // False when none could be started.
  bool start_thread(bool serving) {
    try {
      std::thread([this, serving] { run(serving); }).detach();
      return true;
    } catch (const std::exception& e) {
      rpc_log(std::string("cannot start a transport thread: ") + e.what());
      return false;
    }
  }

  // Under the lock: no thread serves the I/O beside the jobs. A standby takes it up
  // after the grace: the one there is, else a parked one, else a new one.
  void unserved() {
    if (!grace_set_) set_grace(true);
    if (standby_ || standby_called_) return;
    standby_called_ = true;
    if (parked_ > called_) {
      ++called_;
      unparked_.notify_one();
    } else if (!start_thread(false)) {
      standby_called_ = false;
    }
  }

  // Under the lock.
  void set_grace(bool on) {
    grace_set_ = on;
    if (!grace_timer_) return;
    itimerspec when{};
    when.it_value.tv_nsec = on ? kGraceNs : 0;
    if (::timerfd_settime(grace_fd_, 0, &when, nullptr) == 0) return;
    // The timer cannot be set: standbys sleep the grace from now on. Fired at once, it
    // sends one reading it there (a descriptor gone for good fails its read).
    rpc_log(std::string("the standby's timer cannot be set: ") + std::strerror(errno));
    grace_timer_ = false;
    when.it_value.tv_nsec = 1;
    (void)::timerfd_settime(grace_fd_, 0, &when, nullptr);
  }

  // A thread's life: it serves the I/O while it is needed there (waiting for it without
  // a time-out: an idle process sleeps), else it stands by, else it parks and ends after
  // a minute parked.
  void run(bool serving) {
    pthread_setname_np(pthread_self(), "kq-rpc");
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (!serving) {
        if (!stand_by(hold)) return;
        serving = true;
      }
      hold.unlock();
      try {
        context_.run_one();
      } catch (const std::exception& e) {
        rpc_log(std::string("transport thread: ") + e.what());
      }
      hold.lock();
      if (threads_ > jobs_ + 1) {
        --threads_;
        serving = false;
      }
    }
  }

  // Under the lock: stands by, or parks when another stands by already; true once this
  // thread serves the I/O again (counted), false when it is to end.
  bool stand_by(std::unique_lock<std::mutex>& hold) {
    for (;;) {
      if (!standby_) {
        standby_ = true;
        standby_called_ = false;
        while (threads_ >= jobs_ + 1) {
          const bool timer = grace_timer_;
          hold.unlock();
          uint64_t expirations = 0;
          // Without a timer (no descriptor was left for it, or it failed) the grace is
          // slept, not spun.
          if (!timer || ::read(grace_fd_, &expirations, sizeof expirations) < 0)
            std::this_thread::sleep_for(std::chrono::nanoseconds(kGraceNs));
          hold.lock();
          grace_set_ = false;  // a kernel timer that fired is unset
        }
        standby_ = false;
        ++threads_;
        // Jobs still keep every other thread: the next one stands by.
        if (threads_ < jobs_ + 1) unserved();
        return true;
      }
      ++parked_;
      bool called = unparked_.wait_for(hold, kParkedFor, [this] { return called_ > 0; });
      --parked_;
      if (!called) return false;
      --called_;
    }
  }

  void run_jobs(std::function<void()> job) {
    for (;;) {
      std::vector<std::function<void()>> at_end;
      t_at_end = &at_end;
      try {
        job();
      } catch (const std::exception& e) {
        rpc_log(std::string("a job failed: ") + e.what());
      } catch (...) {
        rpc_log("a job failed");
      }
      job = nullptr;
      t_at_end = nullptr;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (waiting_.empty()) {
          --jobs_;
          // The I/O has a thread again (this one): the standby need not stand up.
          if (grace_set_ && threads_ >= jobs_ + 1) set_grace(false);
        } else {
          job = std::move(waiting_.front());
          waiting_.pop_front();
        }
      }
      for (auto& send : at_end) send();
      if (!job) return;
    }
  }

  static thread_local std::vector<std::function<void()>>* t_at_end;

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  strand_type strand_;
  const int grace_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  std::mutex lock_;  // guards what follows
  bool grace_timer_ = grace_fd_ >= 0;  // the timer can be set
  std::condition_variable unparked_;
  size_t threads_ = 0;  // serving the I/O or running a job
  size_t jobs_ = 0;     // running
  bool grace_set_ = false;
  bool standby_ = false;         // a thread waits for the grace
  bool standby_called_ = false;  // a thread is on its way to stand by
  size_t parked_ = 0;
  size_t called_ = 0;  // parked threads called to stand by, not yet awake
  std::deque<std::function<void()>> waiting_;
};

thread_local std::vector<std::function<void()>>* io_pool::t_at_end = nullptr;

asio::io_context& io() { return io_pool::get().context(); }
const strand_type& io_strand() { return io_pool::get().strand(); }

// A handler of the transport: it runs in the strand.
template <class Handler>
auto in_strand(Handler&& handler) {
  return asio::bind_executor(io_strand(), std::forward<Handler>(handler));
}

template <class F>
void post_to_strand(F&& f) {
  asio::post(io_strand(), std::forward<F>(f));
}

// Runs f in the strand and waits for it (inline when already there).
template <class F>
void run_on_io(F f) {
  if (io_strand().running_in_this_thread()) {
    f();
    return;
  }
  std::promise<void> done;
  post_to_strand([&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

std::string describe(const error_code& error) { return error.message(); }

// --- what peers may make the process hold ---------------------------------------------

std::atomic<size_t> g_held{0};  // bytes of the receive budget in use

bool take_budget(size_t bytes) {
  size_t held = g_held.load(std::memory_order_relaxed);
  do {
    if (bytes > receive_budget - std::min(held, receive_budget)) return false;
  } while (!g_held.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void give_budget(size_t bytes) { g_held.fetch_sub(bytes, std::memory_order_relaxed); }

struct budget_share {
  explicit budget_share(size_t n) : bytes(n) {}
  ~budget_share() { give_budget(bytes); }
  size_t bytes;
};

std::string budget_spent() {
  return "the process holds " + std::to_string(g_held.load()) + " bytes of what arrived (its limit is " +
         std::to_string(receive_budget) + ")";
}

// Accepted connections, in all and per peer process; in the strand only.
class admissions {
 public:
  static admissions& get() {
    static auto* made = new admissions;
    return *made;
  }
  // Empty when the peer may have one more; else why not.
  std::string refuse(pid_t pid) const {
    if (open_ >= max_connections) return std::to_string(open_) + " connections are open (the limit)";
    auto found = per_peer_.find(pid);
    if (found != per_peer_.end() && found->second >= max_connections_per_peer)
      return "peer " + std::to_string(pid) + " holds " + std::to_string(found->second) + " connections (the limit)";
    if (g_held.load() >= receive_budget) return budget_spent();
    return {};
  }
  void opened(pid_t pid) {
    ++open_;
    ++per_peer_[pid];
  }
  void closed(pid_t pid) {
    --open_;
    if (--per_peer_[pid] == 0) per_peer_.erase(pid);
  }

 private:
  size_t open_ = 0;
  std::map<pid_t, size_t> per_peer_;
};

// --- who is at the other end ----------------------------------------------------------

// The machine a listener or link belongs to, as its peers must show it.
struct machine_facts {
  std::string root;  // as hellos carry it
  uid_t owner = 0;   // the Linux user that owns the machine folder
};

machine_facts current_machine() {
  machine_facts facts;
  facts.root = machine_root();
  struct stat st {};
  facts.owner = ::stat(facts.root.c_str(), &st) == 0 ? st.st_uid : ::getuid();
  return facts;
}

// The kernel's word on the process at the other end of a connected socket: it must run
// as the machine's owner or as root. Cheap: no machine lookup.
std::optional<pid_t> admitted_pid(int fd, uid_t owner, std::string& why) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    why = std::string("no peer credentials: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (cred.uid != owner && cred.uid != 0) {
    why = "peer " + std::to_string(cred.pid) + " runs as uid " + std::to_string(cred.uid) +
          ", not as the machine's owner";
    return std::nullopt;
  }
  return cred.pid;
}

// The machine's record of a peer process. Reads the machine's database, which may wait
// for another process's writer: never on the I/O threads.
std::optional<peer_identity> look_up(pid_t pid, std::string& why) {
  std::optional<kq::machine::ProcessInfo> process;
  try {
    process = kq::machine::find_process(pid);
  } catch (const std::exception& e) {
    why = std::string("the machine cannot be read: ") + e.what();
    return std::nullopt;
  }
  if (!process) {
    why = "peer " + std::to_string(pid) + " is not a process of this machine";
    return std::nullopt;
  }
  peer_identity peer;
  peer.pid = process->pid;
  peer.session = process->session;
  peer.user_sid = kq::text::to_utf8(process->user_sid);
  peer.elevated = process->elevated;
  return peer;
}

// Threads that look peers up, so that a slow database holds up a new connection, never
// the I/O.
tyk::sdk::worker_pool& lookups() {
  static auto* pool = new tyk::sdk::worker_pool("tykrouterrpc peers", 4, 1);
  return *pool;
}

// A call whose reply is awaited. Once done (answered, failed or given up) it is never
// written any more. A caller that waits for its turn to read is poked when it comes.
struct pending_call {
  std::mutex lock;
  std::condition_variable changed;
  std::atomic<bool> done{false};
  bool poked = false;
  std::optional<frame> reply;

  void complete(std::optional<frame> value) {
    std::lock_guard<std::mutex> hold(lock);
    if (done) return;
    done = true;
    reply = std::move(value);
    changed.notify_all();
  }
  void poke() {
    std::lock_guard<std::mutex> hold(lock);
    poked = true;
    changed.notify_all();
  }
};

class connection;

// Client connections are watched here for their end (the listener closed or went
// away), which a caller that reads would see too, but nobody else while no call waits,
// and, while bytes wait to go out, for room to write them. One epoll set; a socket is
// reported once (EPOLLONESHOT) and only for these, never for the replies its callers
// read, so a reply wakes no other thread.
class idle_watch {
 public:
  static idle_watch& get() {
    static idle_watch* instance = new idle_watch;
    return *instance;
  }
  // The watch's id; 0 with the reason when the socket cannot be watched.
  uint64_t add(const std::shared_ptr<connection>& c, int fd, std::string& why) {
    std::lock_guard<std::mutex> hold(lock_);
    uint64_t id = ++last_id_;
    epoll_event event{};
    event.events = EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
      why = std::strerror(errno);
      return 0;
    }
    watched_[id] = c;
    return id;
  }
  void remove(uint64_t id, int fd) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard<std::mutex> hold(lock_);
    watched_.erase(id);
  }
  // The end, and room to write when asked; false (errno set) when the socket cannot be
  // watched, so nobody would learn of either.
  bool watch(uint64_t id, int fd, bool room) {
    epoll_event event{};
    event.events = EPOLLRDHUP | EPOLLONESHOT | (room ? uint32_t{EPOLLOUT} : 0u);
    event.data.u64 = id;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) == 0;
  }

 private:
  idle_watch() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)), descriptor_(io(), ::dup(epoll_fd_)) {
    post_to_strand([this] { wait(); });
  }
  void wait();

  int epoll_fd_;
  asio::posix::stream_descriptor descriptor_;
  std::mutex lock_;  // guards what follows
  uint64_t last_id_ = 0;
  std::map<uint64_t, std::weak_ptr<connection>> watched_;
};

// Framed reads of one socket; writes from any thread: bytes go out at once when nothing
// waits before them, else in order from a queue the strand drains. The first frame (the
// peer's hello) must complete within the deadline from the start, and every later frame
// within the deadline from its first byte.
//
// Reads start in the strand. A client connection, once open, is read by its callers
// instead: one at a time, each until its reply is in (what it reads for others goes to
// them); the idle watch reads it when it ends while nobody waits.
class connection : public std::enable_shared_from_this<connection> {
 public:
  using frame_handler = std::function<void(frame&&, budget_hold)>;
  // The reason, and the tags of the writes that never began (the one under way counts
  // as written).
  using close_handler = std::function<void(const std::string& why, std::vector<std::shared_ptr<void>> unsent)>;

  connection(stream::socket socket, std::string label)
      : socket_(std::move(socket)), fd_(socket_.native_handle()), label_(std::move(label)), timer_(io()) {}
  ~connection() {
    give_budget(charged_);
    if (released_) ::close(fd_);
  }

  // Strand.
  void start(frame_handler on_frame, close_handler on_closed) {
    on_frame_ = std::move(on_frame);
    on_closed_ = std::move(on_closed);
    began_ = steady::now();
    arm();
    read_more();
  }

  // Any thread: writes the bytes now unless others wait before them (false: nothing was
  // done). `before` runs first, under the write lock, once it is sure the bytes go
  // (what waits for an answer to them is registered before it can come). A socket
  // that is full takes the rest later, in order.
  bool write_now(const std::shared_ptr<const std::string>& bytes, const std::function<void()>& before = {}) {
    std::lock_guard<std::mutex> hold(write_lock_);
    if (write_closed_ || writing_ || !queue_.empty()) return false;
    if (before) before();
    size_t at = 0;
    if (send_from(*bytes, at) == sent::failed) {
      close_soon(std::strerror(errno));
      return true;
    }
    if (at < bytes->size()) {
      queue_.push_back({std::make_shared<const std::string>(bytes->substr(at)), {}, {}});
      writing_ = true;
      auto self = shared_from_this();
      post_to_strand([self] { self->write_next(); });
    }
    return true;
  }

  // Strand: queued behind what waits; the tag comes back when the connection closes
  // before the bytes began to go out. The bytes of a call given up before they began to
  // go out are not written.
  void write(std::shared_ptr<const std::string> bytes, std::shared_ptr<void> tag = {},
             std::shared_ptr<pending_call> call = {}) {
    {
      std::lock_guard<std::mutex> hold(write_lock_);
      if (write_closed_) return;
      queue_.push_back({std::move(bytes), std::move(tag), std::move(call)});
      if (writing_) return;
      writing_ = true;
    }
    write_next();
  }

  // Strand. An empty reason is an orderly end. A connection its callers read keeps its
  // socket (shut down) and buffer until the last of them lets go.
  void close(const std::string& why) {
    if (closed_) return;
    closed_ = true;
    std::vector<std::shared_ptr<void>> unsent;
    {
      std::lock_guard<std::mutex> hold(write_lock_);
      write_closed_ = true;
      for (size_t i = writing_ ? 1 : 0; i < queue_.size(); ++i)
        if (queue_[i].tag && !(queue_[i].call && queue_[i].call->done)) unsent.push_back(std::move(queue_[i].tag));
      queue_.clear();
      if (released_) {
        ::shutdown(fd_, SHUT_RDWR);
      } else {
        error_code ignored;
        socket_.shutdown(stream::socket::shutdown_both, ignored);
        if (!by_callers_) socket_.close(ignored);
      }
    }
    timer_.cancel();
    if (by_callers_) {
      idle_watch::get().remove(watch_id_, fd_);
    } else {
      std::vector<unsigned char>().swap(buffer_);
      give_budget(charged_);
      charged_ = 0;
    }
    if (!why.empty()) rpc_log(label_ + ": connection closed: " + why);
    close_handler handler = std::move(on_closed_);
    on_frame_ = nullptr;
    if (handler) handler(why, std::move(unsent));
  }
  // Any thread.
  void close_soon(const std::string& why) {
    ending_ = true;
    auto self = shared_from_this();
    post_to_strand([self, why] { self->close(why); });
  }

  bool closed() const { return closed_ || ending_; }

  // Strand: the frames after the one being handed on wait, and nothing more is read
  // (the kernel holds what the peer sends), until resume().
  void pause() { paused_ = true; }
  void resume() {
    if (!paused_ || closed_) return;
    paused_ = false;
    if (have_) began_ = steady::now();
    if (!take_frames()) return;
    keep_deadline();
    read_more();
  }

  // Strand, from the frame handler: from now on the callers read (see above).
  // `turn_over` runs after each read and passes the reading on to a caller that waits.
  void hand_reading_to_callers(std::function<void()> turn_over) {
    by_callers_ = true;
    paused_ = false;
    turn_over_ = std::move(turn_over);
    std::string why;
    watch_id_ = idle_watch::get().add(shared_from_this(), fd_, why);
    // Unwatched, its end would go unseen while no caller reads.
    if (!watch_id_) close_soon("the connection cannot be watched: " + why);
    // Out of the I/O threads' own watch, which would wake one of them for every reply
    // (once what is being written through it has gone).
    std::lock_guard<std::mutex> hold(write_lock_);
    if (writing_) release_when_written_ = true;
    else release_socket();
  }

  enum class read_result { done, timed_out, busy, closed };
  // A caller's read: until `done` holds (what it reads for other calls goes to them) or
  // the time passes; busy when another reads now.
  read_result read_for_caller(const std::function<bool()>& done, steady::time_point until) {
    std::unique_lock<std::mutex> reading(read_lock_, std::try_to_lock);
    if (!reading) return read_result::busy;
    read_result result = read_result::timed_out;
    while (!done()) {
      if (closed()) {
        result = read_result::closed;
        break;
      }
      steady::time_point now = steady::now(), limit = until;
      bool frame_due = have_ && began_ + frame_deadline < until;
      if (frame_due) limit = began_ + frame_deadline;
      if (now >= limit) {
        if (frame_due) {
          close_soon(unfinished_frame());
          result = read_result::closed;
        }
        break;
      }
      pollfd p{fd_, POLLIN, 0};
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(wait, 60000))) <= 0) continue;
      if (receive() == received::ended || !take_frames()) {
        result = read_result::closed;
        break;
      }
    }
    if (done()) result = read_result::done;
    reading.unlock();
    if (turn_over_) turn_over_();
    return result;
  }

 private:
  static constexpr size_t kBaseBuffer = 4096;
  friend class idle_watch;

  static uint32_t length_at(const unsigned char* p) {
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  }

  std::string unfinished_frame() const {
    return first_done_ ? "a frame was not completed within " + std::to_string(frame_deadline.count()) + " s"
                       : "no hello within " + std::to_string(frame_deadline.count()) + " s";
  }

  // Closes in the strand, from wherever the reading is.
  void fail(const std::string& why) {
    if (by_callers_) close_soon(why);
    else close(why);
  }

  void read_more() {
    if (closed_ || paused_ || by_callers_) return;
    if (have_ == buffer_.size() && !grow()) return;
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buffer_.data() + have_, buffer_.size() - have_),
                            in_strand([self](const error_code& error, size_t n) { self->on_read(error, n); }));
  }

  // Room for more of the frame under way: the buffer doubles as its bytes arrive, up to
  // the frame's announced size, never beyond; each step is taken from the budget.
  bool grow() {
    size_t want = std::max(buffer_.size() * 2, kBaseBuffer);
    if (have_ >= 4) want = std::min(want, 4 + size_t{length_at(buffer_.data())});
    if (!take_budget(want - buffer_.size())) {
      fail(budget_spent());
      return false;
    }
    charged_ += want - buffer_.size();
    buffer_.resize(want);
    return true;
  }

  // Strand. Holds the reading while it works: the frame handler may hand the reading to
  // the callers, who must not start before it is done.
  void on_read(const error_code& error, size_t n) {
    if (closed_) return;
    if (error) {
      if (error != asio::error::eof) close(describe(error));
      else close(have_ ? "truncated frame" : std::string());
      return;
    }
    std::lock_guard<std::mutex> reading(read_lock_);
    // A frame begins with these bytes (the hello's time counts from the connection's start).
    if (have_ == 0 && first_done_) began_ = steady::now();
    have_ += n;
    if (!take_frames()) return;
    keep_deadline();
    read_more();
  }

  // What a reader of the callers' finds at the socket now.
  enum class received { bytes, nothing, ended };
  received receive() {
    if (have_ == buffer_.size() && !grow()) return received::ended;
    ssize_t n = ::recv(fd_, buffer_.data() + have_, buffer_.size() - have_, MSG_DONTWAIT);
    if (n > 0) {
      if (have_ == 0) began_ = steady::now();
      have_ += static_cast<size_t>(n);
      return received::bytes;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return received::nothing;
    fail(n == 0 ? (have_ ? "truncated frame" : std::string()) : std::string(std::strerror(errno)));
    return received::ended;
  }

  // Strand, when the connection ended and nobody else reads.
  void read_idle() {
    std::unique_lock<std::mutex> reading(read_lock_, std::try_to_lock);
    if (!reading || closed()) return;  // a caller reads, and turns over after
    received got;
    while ((got = receive()) == received::bytes)
      if (!take_frames()) return;
    if (got == received::ended) return;
    if (have_) arm();
    reading.unlock();
    if (turn_over_) turn_over_();
  }

  // Hands on every complete frame; false when the connection closed meanwhile.
  bool take_frames() {
    size_t at = 0;
    while (!paused_ && have_ - at >= 4) {
      uint32_t length = length_at(buffer_.data() + at);
      if (length == 0 || length > max_frame) {
        fail("malformed frame: length " + std::to_string(length) + (length ? " is oversized" : " is empty"));
        return false;
      }
      if (have_ - at - 4 < length) break;
      frame f;
      std::string why;
      if (!decode(buffer_.data() + at + 4, length, f, why)) {
        fail("malformed frame: " + why);
        return false;
      }
      at += 4 + size_t{length};
      first_done_ = true;
      began_ = steady::now();  // of the next frame, if some of it is here
      if (!take_budget(length)) {
        fail(budget_spent());
        return false;
      }
      budget_hold hold = std::make_shared<budget_share>(length);
      try {
        if (on_frame_) on_frame_(std::move(f), std::move(hold));
      } catch (const std::exception& e) {
        fail(std::string("a frame could not be handled: ") + e.what());
        return false;
      }
      if (closed_) return false;
      if (by_callers_ && !reading_by_callers_) {
        // The hello opened a client connection: what follows is for its callers.
        reading_by_callers_ = true;
        break;
      }
    }
    if (at) {
      std::memmove(buffer_.data(), buffer_.data() + at, have_ - at);
      have_ -= at;
    }
    // A buffer grown for a large frame goes back to its first size.
    if (buffer_.size() > kBaseBuffer && have_ <= kBaseBuffer) {
      std::vector<unsigned char> smaller(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(have_));
      smaller.resize(kBaseBuffer);
      buffer_.swap(smaller);
      give_budget(smaller.size() - kBaseBuffer);
      charged_ = kBaseBuffer;
    }
    return true;
  }

  // Strand: the deadline of the frame under way (the hello's at first); one wait at a
  // time. A caller that reads keeps its frames' deadlines itself.
  void arm() {
    if (armed_ || closed_) return;
    armed_ = true;
    timer_.expires_at(began_ + frame_deadline);
    auto self = shared_from_this();
    timer_.async_wait(
        in_strand([self, armed = ++arming_](const error_code& error) { self->on_deadline(error, armed); }));
  }
  void disarm() {
    if (!armed_) return;
    armed_ = false;
    ++arming_;  // its handler, cancelled or already on its way, does nothing
    timer_.cancel();
  }
  // Strand: the deadline runs while the hello or a frame is under way, and only then, so
  // that an idle connection costs no wake-up.
  void keep_deadline() {
    if (have_ || !first_done_) arm();
    else disarm();
  }

  void on_deadline(const error_code& error, uint64_t armed) {
    if (armed != arming_) return;
    armed_ = false;
    if (closed_ || paused_ || error == asio::error::operation_aborted) return;
    std::unique_lock<std::mutex> reading(read_lock_, std::defer_lock);
    if (by_callers_ && !reading.try_lock()) return;
    if (first_done_ && have_ == 0) return;  // between frames
    if (steady::now() < began_ + frame_deadline) {
      arm();  // a later frame began meanwhile
      return;
    }
    close(unfinished_frame());
  }

  // Under the write lock, with nothing being written through the I/O threads' watch.
  void release_socket() {
    error_code ignored;
    socket_.release(ignored);
    released_ = true;
    release_when_written_ = false;
  }

  // Strand: writes the queue's first entry, passing over calls given up meanwhile.
  void write_next() {
    std::shared_ptr<const std::string> bytes;
    {
      std::lock_guard<std::mutex> hold(write_lock_);
      // Partly written already: it goes on, even for a call given up meanwhile.
      while (!write_closed_ && !queue_.empty() && front_sent_ == 0 && queue_.front().call &&
             queue_.front().call->done) {
        rpc_log(label_ + ": a call given up by its caller was not sent");
        queue_.pop_front();
      }
      if (write_closed_ || queue_.empty()) {
        writing_ = false;
        if (release_when_written_) release_socket();
        return;
      }
      bytes = queue_.front().bytes;
    }
    if (released_) {
      write_directly(bytes);
      return;
    }
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(*bytes), in_strand([self, bytes](const error_code& error, size_t) {
      if (self->closed_) return;
      if (error) {
        self->close(describe(error));
        return;
      }
      {
        std::lock_guard<std::mutex> hold(self->write_lock_);
        if (!self->queue_.empty()) self->queue_.pop_front();
      }
      self->write_next();
    }));
  }

  // Sends the bytes from `at` on, without waiting; `at` moves past what went. On failure
  // errno tells why.
  enum class sent { all, full, failed };
  sent send_from(const std::string& bytes, size_t& at) {
    while (at < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return sent::full;
      return sent::failed;
    }
    return sent::all;
  }

  // Strand, once the socket left the I/O threads' watch: what does not fit now goes when
  // the idle watch reports room.
  void write_directly(const std::shared_ptr<const std::string>& bytes) {
    switch (send_from(*bytes, front_sent_)) {
      case sent::all:
        break;
      case sent::full:
        if (!idle_watch::get().watch(watch_id_, fd_, true))
          close(std::string("the connection cannot be watched: ") + std::strerror(errno));
        return;
      case sent::failed:
        close(std::strerror(errno));
        return;
    }
    front_sent_ = 0;
    {
      std::lock_guard<std::mutex> hold(write_lock_);
      if (!queue_.empty()) queue_.pop_front();
    }
    write_next();
  }

  struct pending_write {
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<void> tag;
    std::shared_ptr<pending_call> call;
  };

  stream::socket socket_;
  const int fd_;  // the socket's, also once it has left the I/O threads' watch
  std::string label_;
  // Reading: in the strand, or by whoever holds read_lock_ once the callers read.
  std::mutex read_lock_;
  std::vector<unsigned char> buffer_;  // [0, have_): bytes of frames not yet handed on
  size_t have_ = 0;
  size_t charged_ = 0;       // budget taken for the buffer
  bool first_done_ = false;  // the first frame (the hello) is in
  steady::time_point began_;  // of the frame under way, or of the connection
  // Strand.
  asio::steady_timer timer_;
  bool armed_ = false;
  uint64_t arming_ = 0;  // the wait that counts
  bool paused_ = false;
  bool by_callers_ = false;          // a client connection its callers read
  bool reading_by_callers_ = false;  // ... and the strand has stopped reading it
  uint64_t watch_id_ = 0;
  std::function<void()> turn_over_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> ending_{false};  // a close is on its way to the strand
  frame_handler on_frame_;
  close_handler on_closed_;
  std::mutex write_lock_;  // guards what follows
  std::deque<pending_write> queue_;
  bool writing_ = false;
  bool write_closed_ = false;
  bool released_ = false;  // the socket left the I/O threads' watch: written directly
  bool release_when_written_ = false;
  size_t front_sent_ = 0;  // strand: bytes of the queue's first entry written directly
};

void idle_watch::wait() {
  descriptor_.async_wait(asio::posix::stream_descriptor::wait_read, in_strand([this](const error_code& error) {
    if (error) return;
    std::array<epoll_event, 64> events;
    int n;
    do {
      n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 0);
      for (int i = 0; i < n; ++i) {
        std::shared_ptr<connection> c;
        {
          std::lock_guard<std::mutex> hold(lock_);
          auto found = watched_.find(events[i].data.u64);
          if (found != watched_.end()) c = found->second.lock();
        }
        if (!c) continue;
        if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          c->read_idle();
        } else if (watch(events[i].data.u64, c->fd_, false)) {
          c->write_next();
        } else {
          c->close(std::string("the connection cannot be watched: ") + std::strerror(errno));
        }
      }
    } while (n == static_cast<int>(events.size()));
    wait();
  }));
}

std::shared_ptr<const std::string> encoded(const frame& f, const std::string& label) {
  auto bytes = std::make_shared<std::string>();
  std::string why;
  if (!encode(f, *bytes, why)) {
    rpc_log(label + ": " + f.name + " not sent: " + why);
    return nullptr;
  }
  return bytes;
}

frame hello_frame(const std::string& sender, const std::string& root) {
  frame hello;
  hello.kind = kind::hello;
  hello.address = sender;
  hello.name = root;
  return hello;
}

// --- server side -------------------------------------------------------------------

class listener_impl;

// A connection a listener accepted: it opens once the client's hello is in and the
// machine has vouched for the client (off the I/O threads); a client of ours sends
// nothing else before the server's hello, and what another sends meanwhile waits.
class session_impl final : public server_session, public std::enable_shared_from_this<session_impl> {
 public:
  session_impl(std::shared_ptr<connection> c, pid_t pid, std::weak_ptr<listener_impl> owner)
      : connection_(std::move(c)), pid_(pid), owner_(std::move(owner)) {}

  const peer_identity& peer() const override { return peer_; }
  const std::string& peer_endpoint() const override { return peer_endpoint_; }
  void send(frame&& f) override { send_bytes(connection_, bytes_of(f)); }
  void answer(frame&& f) override {
    auto bytes = bytes_of(f);
    if (!io_pool::at_job_end([c = connection_, bytes] { send_bytes(c, bytes); })) send_bytes(connection_, bytes);
  }

  void start();
  void close() { connection_->close({}); }

 private:
  static std::shared_ptr<const std::string> bytes_of(const frame& f) {
    auto bytes = encoded(f, "reply");
    if (!bytes) {
      // Too large to send: the caller still gets an answer.
      frame failure;
      failure.kind = f.kind;
      failure.status = status::failed;
      failure.id = f.id;
      failure.name = "the reply is larger than the frame limit";
      bytes = encoded(failure, "reply");
    }
    return bytes;
  }
  // From the thread that made them, at once when the connection is idle.
  static void send_bytes(const std::shared_ptr<connection>& c, const std::shared_ptr<const std::string>& bytes) {
    if (!bytes || c->write_now(bytes)) return;
    post_to_strand([c, bytes] { c->write(bytes); });
  }

  void on_frame(frame&& f, budget_hold hold);
  void identified(std::optional<peer_identity> peer, const std::string& why);
  void open_when_ready();

  std::shared_ptr<connection> connection_;
  pid_t pid_;
  std::weak_ptr<listener_impl> owner_;
  peer_identity peer_;
  std::string peer_endpoint_;
  // Strand.
  bool greeted_ = false;     // the client's hello is in
  bool identified_ = false;  // the machine vouched for the client
  bool open_ = false;
};

class listener_impl final : public listener, public std::enable_shared_from_this<listener_impl> {
 public:
  listener_impl(std::string path, listener_callbacks callbacks)
      : path_(std::move(path)), callbacks_(std::move(callbacks)), machine_(current_machine()), acceptor_(io()) {}

  void open();
  void close() override {
    std::set<std::shared_ptr<session_impl>> sessions;
    run_on_io([&] {
      if (closed_) return;
      closed_ = true;
      error_code ignored;
      acceptor_.close(ignored);
      sessions.swap(sessions_);
    });
    for (auto& s : sessions) run_on_io([&] { s->close(); });
    // Our socket file goes, unless another process has taken the name meanwhile.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  }

  const listener_callbacks& callbacks() const { return callbacks_; }
  const std::string& path() const { return path_; }
  const machine_facts& machine() const { return machine_; }
  // Strand.
  void forget(const std::shared_ptr<session_impl>& s) { sessions_.erase(s); }

 private:
  void accept_next();

  std::string path_;
  listener_callbacks callbacks_;
  machine_facts machine_;
  stream::acceptor acceptor_;
  ino_t inode_ = 0;
  bool closed_ = false;                                 // strand
  std::set<std::shared_ptr<session_impl>> sessions_;  // strand
};

void session_impl::start() {
  auto self = shared_from_this();
  connection_->start([self](frame&& f, budget_hold hold) { self->on_frame(std::move(f), std::move(hold)); },
                     [self](const std::string&, std::vector<std::shared_ptr<void>>) {
                       admissions::get().closed(self->pid_);
                       auto owner = self->owner_.lock();
                       if (owner) owner->forget(self);
                       if (self->open_ && owner && owner->callbacks().closed) owner->callbacks().closed(self);
                     });
  auto owner = owner_.lock();
  if (!owner) return;
  std::weak_ptr<session_impl> weak = self;
  auto accept = owner->callbacks().accept;
  lookups().post([weak, pid = pid_, accept] {
    std::string why;
    std::optional<peer_identity> peer = look_up(pid, why);
    if (peer && accept && !accept(*peer)) {
      why = "the endpoint turned away peer " + std::to_string(pid);
      peer.reset();
    }
    if (weak.expired()) return;
    post_to_strand([weak, peer, why] {
      if (auto s = weak.lock()) s->identified(peer, why);
    });
  });
}

void session_impl::identified(std::optional<peer_identity> peer, const std::string& why) {
  if (connection_->closed()) return;
  if (!peer) {
    connection_->close("refused: " + why);
    return;
  }
  peer_ = std::move(*peer);
  identified_ = true;
  open_when_ready();
  connection_->resume();
}

void session_impl::open_when_ready() {
  if (!greeted_ || !identified_ || open_) return;
  auto owner = owner_.lock();
  if (!owner) return;
  open_ = true;
  if (auto bytes = encoded(hello_frame({}, owner->machine().root), owner->path())) connection_->write(bytes);
  if (owner->callbacks().opened) owner->callbacks().opened(shared_from_this());
}

void session_impl::on_frame(frame&& f, budget_hold hold) {
  auto owner = owner_.lock();
  if (!owner) return;
  if (!greeted_) {
    if (f.kind != kind::hello) {
      connection_->close("peer " + std::to_string(pid_) + " sent a message before its hello");
      return;
    }
    if (f.name != owner->machine().root) {
      connection_->close("peer " + std::to_string(pid_) + " belongs to another machine (" + f.name + ")");
      return;
    }
    greeted_ = true;
    peer_endpoint_ = f.address;
    // What the client sends behind its hello waits until the machine has vouched for it.
    if (!identified_) connection_->pause();
    open_when_ready();
    return;
  }
  if (f.kind == kind::hello || f.kind == kind::reply || f.kind == kind::snowball_reply) {
    connection_->close("peer " + std::to_string(pid_) + " sent a frame out of place");
    return;
  }
  if (owner->callbacks().message) owner->callbacks().message(shared_from_this(), std::move(f), std::move(hold));
}

// One process at a time makes or replaces an endpoint's socket.
class folder_lock {
 public:
  explicit folder_lock(const std::string& folder) {
    fd_ = ::open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~folder_lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  folder_lock(const folder_lock&) = delete;
  folder_lock& operator=(const folder_lock&) = delete;

 private:
  int fd_ = -1;
};

void check_length(const std::string& path) {
  if (path.size() > max_socket_path)
    throw std::runtime_error("the socket path " + path + " is longer than " + std::to_string(max_socket_path) +
                             " bytes (a shorter machine root or endpoint name is needed)");
}

void listener_impl::open() {
  check_length(path_);
  std::string folder = std::filesystem::path(path_).parent_path().string();
  static std::atomic<unsigned> counter{0};
  std::string temporary = folder + "/.t" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  check_length(temporary);
  folder_lock lock(folder);
  if (can_connect(path_)) throw std::runtime_error("the endpoint " + path_ + " is in use by another process");
  ::unlink(temporary.c_str());
  error_code error;
  acceptor_.open(stream(), error);
  if (!error) acceptor_.bind(stream::endpoint(temporary), error);
  if (!error && ::chmod(temporary.c_str(), 0600) != 0) error = error_code(errno, boost::system::system_category());
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  struct stat st {};
  if (!error && ::stat(temporary.c_str(), &st) != 0) error = error_code(errno, boost::system::system_category());
  // A stale socket of a process that ended is replaced.
  if (!error && ::rename(temporary.c_str(), path_.c_str()) != 0) error = error_code(errno, boost::system::system_category());
  if (error) {
    ::unlink(temporary.c_str());
    error_code ignored;
    acceptor_.close(ignored);
    throw std::runtime_error("cannot listen at " + path_ + ": " + error.message());
  }
  inode_ = st.st_ino;
  auto self = shared_from_this();
  post_to_strand([self] { self->accept_next(); });
}

void listener_impl::accept_next() {
  if (closed_) return;
  auto self = shared_from_this();
  acceptor_.async_accept(in_strand([self](const error_code& error, stream::socket socket) {
    if (self->closed_) return;
    if (error) {
      if (error == asio::error::operation_aborted) return;
      rpc_log(self->path_ + ": accept failed: " + error.message());
      self->accept_next();
      return;
    }
    std::string why;
    std::optional<pid_t> pid = admitted_pid(socket.native_handle(), self->machine_.owner, why);
    if (pid) why = admissions::get().refuse(*pid);
    if (!pid || !why.empty()) {
      rpc_log(self->path_ + ": refused a connection: " + why);
    } else {
      admissions::get().opened(*pid);
      auto c = std::make_shared<connection>(std::move(socket), self->path_);
      auto s = std::make_shared<session_impl>(c, *pid, self);
      self->sessions_.insert(s);
      s->start();
    }
    self->accept_next();
  }));
}

// --- client side -------------------------------------------------------------------

class link_impl final : public link, public std::enable_shared_from_this<link_impl> {
 public:
  link_impl(std::string path, std::string sender, link_callbacks callbacks)
      : path_(std::move(path)), sender_(std::move(sender)), callbacks_(std::move(callbacks)),
        machine_(current_machine()) {}

  void post(frame&& f) override {
    auto bytes = encoded(f, path_);
    if (!bytes) return;
    if (send_now(bytes, 0, nullptr)) return;
    hand_to_io(entry{bytes, 0, nullptr});
  }

  // The caller reads its reply itself once the connection is open, unless another
  // caller reads (that one hands it on); it waits for its turn or its reply otherwise.
  std::optional<frame> call(frame&& f, std::chrono::milliseconds timeout) override {
    f.id = next_id_.fetch_add(1) + 1;
    auto bytes = encoded(f, path_);
    if (!bytes) throw std::runtime_error(f.name + ": the message is larger than the frame limit");
    auto pending = std::make_shared<pending_call>();
    uint32_t id = f.id;
    if (!send_now(bytes, id, pending)) hand_to_io(entry{bytes, id, pending});
    const steady::time_point until = steady::now() + timeout;
    auto answered = [&] { return pending->done.load(); };
    bool my_turn = false;  // poked: if it does not read, the next caller must be
    while (!answered() && steady::now() < until) {
      if (std::shared_ptr<connection> c = open_connection()) {
        my_turn = false;
        connection::read_result r = c->read_for_caller(answered, until);
        if (r == connection::read_result::done || r == connection::read_result::timed_out) continue;
      }
      std::unique_lock<std::mutex> hold(pending->lock);
      pending->changed.wait_until(hold, until, [&] { return pending->done || pending->poked; });
      my_turn = my_turn || pending->poked;
      pending->poked = false;
    }
    std::optional<frame> reply;
    bool answered_in_time;
    {
      std::lock_guard<std::mutex> hold(pending->lock);
      my_turn = my_turn || pending->poked;
      answered_in_time = pending->done;
      if (answered_in_time) reply = std::move(pending->reply);
      // Given up: from now on it is never written, and its reply is dropped.
      pending->done = true;
    }
    if (!answered_in_time) {
      rpc_log(path_ + ": no reply to " + f.name + " in time");
      std::lock_guard<std::mutex> state(lock_);
      calls_.erase(id);
    }
    if (my_turn) turn_over(nullptr);
    return reply;
  }

 private:
  struct entry {
    std::shared_ptr<const std::string> bytes;
    uint32_t id;  // 0: an event
    std::shared_ptr<pending_call> call;
    int attempts = 0;
  };

  std::shared_ptr<connection> open_connection() {
    std::lock_guard<std::mutex> hold(lock_);
    return open_ ? connection_ : nullptr;
  }

  // Who reads next on the open connection: a caller still waiting, if any. `c`: the
  // connection a read ended on (null: the open one).
  void turn_over(const std::shared_ptr<connection>& c) {
    std::shared_ptr<pending_call> next;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!open_ || (c && connection_ != c)) return;
      for (const auto& [id, call] : calls_)
        if (!call->done) {
          next = call;
          break;
        }
    }
    if (next) next->poke();
  }

  // On the calling thread when the connection is open and nothing waits before this
  // message; a call is registered before its bytes can be answered.
  bool send_now(const std::shared_ptr<const std::string>& bytes, uint32_t id, const std::shared_ptr<pending_call>& call) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!open_ || !waiting_.empty() || handed_ != 0) return false;
    return connection_->write_now(bytes, [&] {
      if (call) calls_[id] = call;
    });
  }

  void hand_to_io(entry e) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++handed_;
      if (e.call) {
        calls_[e.id] = e.call;
        handed_calls_.insert(e.id);
      }
    }
    auto self = shared_from_this();
    post_to_strand([self, e = std::move(e)]() mutable {
      std::lock_guard<std::mutex> hold(self->lock_);
      --self->handed_;
      self->handed_calls_.erase(e.id);
      self->enqueue(std::move(e));
    });
  }

  // All below in the strand, under the lock.
  void enqueue(entry e) {
    if (e.call && e.call->done) return;
    if (open_) {
      write(std::move(e));
      return;
    }
    waiting_.push_back(std::move(e));
    if (!connecting_ && !connection_) connect();
  }

  void write(entry e) {
    auto bytes = e.bytes;
    auto call = e.call;
    connection_->write(std::move(bytes), std::make_shared<entry>(std::move(e)), std::move(call));
  }

  void connect() {
    connecting_ = true;
    if (path_.size() > max_socket_path) {
      connecting_ = false;
      fail_waiting("the socket path is too long");
      return;
    }
    auto self = shared_from_this();
    auto socket = std::make_shared<stream::socket>(io());
    socket->async_connect(stream::endpoint(path_), in_strand([self, socket](const error_code& error) {
      std::lock_guard<std::mutex> hold(self->lock_);
      self->connecting_ = false;
      std::string why;
      std::optional<pid_t> pid;
      if (error) {
        why = error.message();
      } else if (!(pid = admitted_pid(socket->native_handle(), self->machine_.owner, why))) {
        rpc_log(self->path_ + ": refused the listener: " + why);
        error_code ignored;
        socket->close(ignored);
      }
      if (pid) self->connected(std::move(*socket), *pid);
      else self->fail_waiting(why);
    }));
  }

  // The socket is connected: our hello goes at once; what waits goes once the listener
  // has let us in (its hello) and the machine has vouched for it.
  void connected(stream::socket socket, pid_t pid) {
    auto c = std::make_shared<connection>(std::move(socket), path_);
    connection_ = c;
    greeted_ = identified_ = false;
    auto self = shared_from_this();
    c->start([self, c](frame&& f, budget_hold) { self->on_frame(c, std::move(f)); },
             [self, c](const std::string& why, std::vector<std::shared_ptr<void>> unsent) {
               self->on_closed(c, why, std::move(unsent));
             });
    if (auto bytes = encoded(hello_frame(sender_, machine_.root), path_)) c->write(bytes);
    std::weak_ptr<link_impl> weak = self;
    lookups().post([weak, c, pid] {
      std::string why;
      std::optional<peer_identity> listener = look_up(pid, why);
      post_to_strand([weak, c, ok = listener.has_value(), why] {
        if (auto self = weak.lock()) self->identified(c, ok, why);
      });
    });
  }

  // Strand.
  void identified(const std::shared_ptr<connection>& c, bool ok, const std::string& why) {
    bool opened = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (connection_ != c) return;
      if (ok) {
        identified_ = true;
        opened = open_when_ready();
      }
    }
    if (!ok) c->close("refused the listener: " + why);
    if (opened) just_opened(c);
  }

  // Strand, under the lock: true when the connection has just opened. Its callers read
  // it from now on.
  bool open_when_ready() {
    if (!greeted_ || !identified_ || open_) return false;
    open_ = true;
    dropping_ = false;
    std::weak_ptr<link_impl> weak = shared_from_this();
    std::weak_ptr<connection> weak_c = connection_;
    connection_->hand_reading_to_callers([weak, weak_c] {
      auto self = weak.lock();
      auto c = weak_c.lock();
      if (self && c) self->turn_over(c);
    });
    std::deque<entry> waiting;
    waiting.swap(waiting_);
    for (auto& e : waiting)
      if (!e.call || !e.call->done) write(std::move(e));
    return true;
  }

  // Strand, once the connection's handler that opened it has returned (a caller may
  // read from then on).
  void just_opened(const std::shared_ptr<connection>& c) {
    turn_over(c);
    if (callbacks_.connected) callbacks_.connected();
  }

  // In the strand until the connection opens, then on the thread of whoever reads.
  void on_frame(const std::shared_ptr<connection>& c, frame&& f) {
    std::shared_ptr<pending_call> call;
    std::string out_of_place;
    bool opened = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (connection_ != c) return;
      if (!greeted_) {
        if (f.kind != kind::hello) {
          out_of_place = "the listener sent a frame out of place";
        } else if (f.name != machine_.root) {
          out_of_place = "the listener belongs to another machine (" + f.name + ")";
        } else {
          greeted_ = true;
          opened = open_when_ready();
          // Nothing more is read until the machine has vouched for the listener.
          if (!opened) c->pause();
        }
      } else if (f.kind != kind::reply && f.kind != kind::snowball_reply) {
        out_of_place = "the listener sent a frame out of place";
      } else if (auto found = calls_.find(f.id); found != calls_.end()) {
        call = found->second;
        calls_.erase(found);
      } else {
        rpc_log(path_ + ": a reply to message " + std::to_string(f.id) +
                " came after its caller stopped waiting; dropped");
      }
    }
    if (!out_of_place.empty()) c->close_soon(out_of_place);
    if (opened) {
      auto self = shared_from_this();
      post_to_strand([self, c] { self->just_opened(c); });
    }
    if (call) call->complete(std::move(f));
  }

  // Strand. What never left goes once more on a new connection; a call that left is
  // lost. A connection that closed before it opened (the listener turned us away, or it
  // is no listener of ours) fails what waits for it.
  void on_closed(const std::shared_ptr<connection>& c, const std::string& why,
                 std::vector<std::shared_ptr<void>> never_sent) {
    std::vector<std::shared_ptr<pending_call>> lost;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (connection_ != c) return;
      connection_.reset();
      bool was_open = open_;
      open_ = false;
      if (!was_open) {
        fail_waiting(why.empty() ? "the listener closed the connection" : why);
        return;
      }
      std::set<uint32_t> unsent;
      for (const auto& tag : never_sent) {
        entry again = *std::static_pointer_cast<entry>(tag);
        if (again.attempts >= 1) continue;
        ++again.attempts;
        if (again.id) unsent.insert(again.id);
        waiting_.push_back(std::move(again));
      }
      for (auto it = calls_.begin(); it != calls_.end();) {
        // Nor is a call still on its way to the strand.
        if (unsent.count(it->first) || handed_calls_.count(it->first)) {
          ++it;
          continue;
        }
        lost.push_back(it->second);
        it = calls_.erase(it);
      }
      if (!waiting_.empty() && !connecting_) connect();
    }
    for (auto& call : lost) call->complete(std::nullopt);
    if (callbacks_.disconnected) callbacks_.disconnected();
  }

  void fail_waiting(const std::string& why) {
    std::deque<entry> waiting;
    waiting.swap(waiting_);
    size_t events = 0;
    for (auto& e : waiting) {
      if (!e.call) {
        ++events;
        continue;
      }
      calls_.erase(e.id);
      e.call->complete(std::nullopt);
    }
    // Once until the peer is reached again: a peer that is away is no news each time.
    if (events && !dropping_) rpc_log(path_ + ": event(s) dropped, the peer cannot be reached: " + why);
    if (events) dropping_ = true;
  }

  std::string path_;
  std::string sender_;
  link_callbacks callbacks_;
  machine_facts machine_;
  std::atomic<uint32_t> next_id_{0};
  std::mutex lock_;  // guards what follows
  std::shared_ptr<connection> connection_;
  bool connecting_ = false;
  bool greeted_ = false;     // the listener's hello is in
  bool identified_ = false;  // the machine vouched for the listener
  bool open_ = false;        // both: messages may go, and callers read
  bool dropping_ = false;    // events were dropped since the last connection
  size_t handed_ = 0;        // messages handed to the strand, not yet taken
  std::set<uint32_t> handed_calls_;
  std::deque<entry> waiting_;
  std::map<uint32_t, std::shared_ptr<pending_call>> calls_;
};

// --- folder watch ------------------------------------------------------------------

class folder_watch_impl final : public folder_watch, public std::enable_shared_from_this<folder_watch_impl> {
 public:
  folder_watch_impl(int fd, std::function<void(const std::string&)> appeared)
      : descriptor_(io(), fd), appeared_(std::move(appeared)) {}
  ~folder_watch_impl() override {}

  void start() {
    std::weak_ptr<folder_watch_impl> weak = shared_from_this();
    descriptor_.async_read_some(asio::buffer(buffer_), in_strand([weak](const error_code& error, size_t size) {
      auto self = weak.lock();
      if (!self || error) return;
      for (size_t at = 0; at + sizeof(inotify_event) <= size;) {
        auto* event = reinterpret_cast<const inotify_event*>(self->buffer_.data() + at);
        if (event->len && event->name[0] != '.') self->appeared_(event->name);
        at += sizeof(inotify_event) + event->len;
      }
      self->start();
    }));
  }
  void stop() {
    run_on_io([this] {
      error_code ignored;
      descriptor_.close(ignored);
    });
  }

 private:
  asio::posix::stream_descriptor descriptor_;
  std::function<void(const std::string&)> appeared_;
  alignas(inotify_event) std::array<char, 4096> buffer_{};
};

// The folder listed on a timer, for a process that gets no inotify instance (they are
// a per-user resource, and a host running many machines' processes can use them up): a
// name new since the last listing, or a file made anew under an old name, has appeared.
class folder_scan_impl final : public std::enable_shared_from_this<folder_scan_impl> {
 public:
  static constexpr auto kInterval = std::chrono::milliseconds(50);

  folder_scan_impl(std::string folder, std::function<void(const std::string&)> appeared)
      : folder_(std::move(folder)), appeared_(std::move(appeared)), timer_(io()), seen_(list()) {}

  void start() {
    timer_.expires_after(kInterval);
    std::weak_ptr<folder_scan_impl> weak = shared_from_this();
    timer_.async_wait(in_strand([weak](const error_code& error) {
      auto self = weak.lock();
      if (!self || error || self->stopped_) return;
      std::map<std::string, ino_t> now = self->list();
      for (const auto& [name, inode] : now) {
        auto was = self->seen_.find(name);
        if (was == self->seen_.end() || was->second != inode) self->appeared_(name);
      }
      self->seen_ = std::move(now);
      self->start();
    }));
  }
  void stop() {
    run_on_io([this] {
      stopped_ = true;
      timer_.cancel();
    });
  }

 private:
  std::map<std::string, ino_t> list() const {
    std::map<std::string, ino_t> names;
    if (DIR* dir = ::opendir(folder_.c_str())) {
      while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') names.emplace(entry->d_name, entry->d_ino);
      ::closedir(dir);
    }
    return names;
  }

  const std::string folder_;
  std::function<void(const std::string&)> appeared_;
  asio::steady_timer timer_;
  std::map<std::string, ino_t> seen_;
  bool stopped_ = false;
};

// Ends the watch when the caller lets go (the strand may still hold the watch).
template <class Watch>
class folder_watch_handle final : public folder_watch {
 public:
  explicit folder_watch_handle(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}
  ~folder_watch_handle() override { watch_->stop(); }

 private:
  std::shared_ptr<Watch> watch_;
};

}  // namespace

void run_job(std::function<void()> job) { io_pool::get().defer_job(std::move(job)); }

std::shared_ptr<listener> listen_at(const std::string& path, listener_callbacks callbacks) {
  auto made = std::make_shared<listener_impl>(path, std::move(callbacks));
  made->open();
  return made;
}

std::shared_ptr<link> open_link(const std::string& path, const std::string& sender_name, link_callbacks callbacks) {
  // The listener looks us up in the machine: our row is there before we connect.
  kq::machine::register_self();
  return std::make_shared<link_impl>(path, sender_name, std::move(callbacks));
}

bool can_connect(const std::string& path) {
  if (path.size() > max_socket_path) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::shared_ptr<folder_watch> watch_folder(const std::string& folder, std::function<void(const std::string&)> appeared) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return nullptr;
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd >= 0 && inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CREATE) >= 0) {
    auto watch = std::make_shared<folder_watch_impl>(fd, std::move(appeared));
    post_to_strand([watch] { watch->start(); });
    return std::make_shared<folder_watch_handle<folder_watch_impl>>(watch);
  }
  if (fd >= 0) ::close(fd);
  auto scan = std::make_shared<folder_scan_impl>(folder, std::move(appeared));
  post_to_strand([scan] { scan->start(); });
  return std::make_shared<folder_watch_handle<folder_scan_impl>>(scan);
}

std::string machine_root() {
  std::error_code error;
  std::filesystem::path root = std::filesystem::weakly_canonical(kq::machine::root(), error);
  return error ? kq::machine::root() : root.string();
}

}  // namespace rpcx
