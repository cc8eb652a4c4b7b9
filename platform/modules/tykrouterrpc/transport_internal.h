// What the transport's sources share and nobody else sees: the I/O threads and their
// strand (io_pool.cpp), the receive budget and the framed connection (connection.cpp),
// the watch of client connections nobody reads (idle_watch.cpp) and the checks of who is
// at the other end (peers.cpp). The listeners with their sessions (server.cpp), the links
// (client.cpp) and the folder watches (folder_watch.cpp) are built on them.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame.h"
#include "kq/checked_mutex.h"
#include "kq/invariant.h"
#include "transport.h"

namespace tyk::sdk {
class worker_pool;
}

namespace rpcx::detail {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;
using error_code = boost::system::error_code;
using steady = std::chrono::steady_clock;

using strand_type = asio::strand<asio::io_context::executor_type>;
using kq::checked_mutex;

// The lock of a link's state or of a connection's writes: a connection's close handler
// may take either, so a connection never closes on a thread that holds one (the handler
// would wait for its own thread). Each thread counts those it holds; close() checks.
class state_mutex {
 public:
  void lock() {
    mutex_.lock();
    ++t_held_;
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    ++t_held_;
    return true;
  }
  void unlock() {
    --t_held_;
    mutex_.unlock();
  }
  void assert_held() const { mutex_.assert_held(); }
  // This thread holds no lock of a link or of a connection's writes.
  static bool none_held() { return t_held_ == 0; }

 private:
  static inline thread_local unsigned t_held_ = 0;
  checked_mutex mutex_;
};

// --- the I/O threads (io_pool.cpp) ------------------------------------------------------

asio::io_context& io();
// Every handler of the transport runs in this strand.
const strand_type& io_strand();

// The caller runs in the strand (checked in every build).
inline void assert_in_strand() { KQ_INVARIANT(io_strand().running_in_this_thread()); }

// From a job: `send` runs once the job has ended (false elsewhere: nothing was done).
bool at_job_end(std::function<void()> send);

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

inline std::string describe(const error_code& error) { return error.message(); }

// --- what peers may make the process hold (connection.cpp) ------------------------------

// False when the bytes would take the process over its receive budget.
bool take_budget(size_t bytes);
void give_budget(size_t bytes);
// Bytes of the receive budget in use.
size_t budget_held();
// Why the budget refused.
std::string budget_spent();

// --- who is at the other end (peers.cpp) ------------------------------------------------

// The machine a listener or link belongs to, as its peers must show it.
struct machine_facts {
  std::string root;  // as hellos carry it
  uid_t owner = 0;   // the Linux user that owns the machine folder
};

machine_facts current_machine();

// The kernel's word on the process at the other end of a connected socket: it must run
// as the machine's owner or as root. Cheap: no machine lookup.
std::optional<pid_t> admitted_pid(int fd, uid_t owner, std::string& why);

// The machine's record of a peer process. Reads the machine's database, which may wait
// for another process's writer: never on the I/O threads.
std::optional<peer_identity> look_up(pid_t pid, std::string& why);

// Threads that look peers up, so that a slow database holds up a new connection, never
// the I/O.
tyk::sdk::worker_pool& lookups();

// --- connections (connection.cpp, idle_watch.cpp) ---------------------------------------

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
  static idle_watch& get();
  // The watch's id; 0 with the reason when the socket cannot be watched.
  uint64_t add(const std::shared_ptr<connection>& c, int fd, std::string& why);
  void remove(uint64_t id, int fd);
  // The end, and room to write when asked; false (errno set) when the socket cannot be
  // watched, so nobody would learn of either.
  bool watch(uint64_t id, int fd, bool room);

 private:
  idle_watch();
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

  connection(stream::socket socket, std::string label);
  ~connection();

  // Strand. Neither start() nor write() closes the connection at once (their caller may
  // hold a lock the close handler takes): what fails there closes it soon.
  void start(frame_handler on_frame, close_handler on_closed);

  // Any thread: writes the bytes now unless others wait before them (false: nothing was
  // done). `before` runs first, under the write lock, once it is sure the bytes go
  // (what waits for an answer to them is registered before it can come). A socket
  // that is full takes the rest later, in order.
  bool write_now(const std::shared_ptr<const std::string>& bytes, const std::function<void()>& before = {});

  // Strand: queued behind what waits; the tag comes back when the connection closes
  // before the bytes began to go out. The bytes of a call given up before they began to
  // go out are not written.
  void write(std::shared_ptr<const std::string> bytes, std::shared_ptr<void> tag = {},
             std::shared_ptr<pending_call> call = {});

  // Strand, holding no lock of a link or of a connection's writes (checked): the close
  // handler may take them. An empty reason is an orderly end. A connection its callers
  // read keeps its socket (shut down) and buffer until the last of them lets go.
  void close(const std::string& why);
  // Any thread.
  void close_soon(const std::string& why);

  bool closed() const { return closed_ || ending_; }

  // Strand: the frames after the one being handed on wait, and nothing more is read
  // (the kernel holds what the peer sends), until resume().
  void pause();
  void resume();

  // Strand, from the frame handler: from now on the callers read (see above).
  // `turn_over` runs after each read and passes the reading on to a caller that waits.
  void hand_reading_to_callers(std::function<void()> turn_over);

  enum class read_result { done, timed_out, busy, closed };
  // A caller's read: until `done` holds (what it reads for other calls goes to them) or
  // the time passes; busy when another reads now.
  read_result read_for_caller(const std::function<bool()>& done, steady::time_point until);

 private:
  static constexpr size_t kBaseBuffer = 4096;
  friend class idle_watch;

  static uint32_t length_at(const unsigned char* p) {
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  }

  std::string unfinished_frame() const;

  // Closes in the strand, from wherever the reading is.
  void fail(const std::string& why);

  void read_more();

  // Room for more of the frame under way: the buffer doubles as its bytes arrive, up to
  // the frame's announced size, never beyond; each step is taken from the budget (false
  // when it refuses: budget_spent() says why).
  bool grow();

  // Strand. Holds the reading while it works: the frame handler may hand the reading to
  // the callers, who must not start before it is done.
  void on_read(const error_code& error, size_t n);

  // What a reader of the callers' finds at the socket now.
  enum class received { bytes, nothing, ended };
  received receive();

  // Strand, when the connection ended and nobody else reads.
  void read_idle();

  // Hands on every complete frame; false when the connection closed meanwhile.
  bool take_frames();

  // Strand: the deadline of the frame under way (the hello's at first); one wait at a
  // time. A caller that reads keeps its frames' deadlines itself.
  void arm();
  void disarm();
  // Strand: the deadline runs while the hello or a frame is under way, and only then, so
  // that an idle connection costs no wake-up.
  void keep_deadline();

  void on_deadline(const error_code& error, uint64_t armed);

  // Under the write lock, with nothing being written through the I/O threads' watch.
  void release_socket();

  // Strand: writes the queue's first entry, passing over calls given up meanwhile.
  void write_next();

  // Sends the bytes from `at` on, without waiting; `at` moves past what went. On failure
  // errno tells why.
  enum class sent { all, full, failed };
  sent send_from(const std::string& bytes, size_t& at);

  // Strand, once the socket left the I/O threads' watch: what does not fit now goes when
  // the idle watch reports room. A failure closes the connection soon.
  void write_directly(const std::shared_ptr<const std::string>& bytes);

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
  state_mutex write_lock_;  // guards what follows
  std::deque<pending_write> queue_;
  bool writing_ = false;
  bool write_closed_ = false;
  bool released_ = false;  // the socket left the I/O threads' watch: written directly
  bool release_when_written_ = false;
  size_t front_sent_ = 0;  // strand: bytes of the queue's first entry written directly
};

// The frame's bytes; null (and logged under the label) when it cannot be encoded.
std::shared_ptr<const std::string> encoded(const frame& f, const std::string& label);

frame hello_frame(const std::string& sender, const std::string& root);

}  // namespace rpcx::detail
