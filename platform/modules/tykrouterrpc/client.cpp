// The client side: a link towards one socket path, which connects when it has something
// to send and again after the connection closed, and whose callers read their own
// replies from the socket.
#include <set>
#include <stdexcept>

#include "kq/machine/processes.h"
#include "rpc_log.h"
#include "transport_internal.h"
#include "tyk/sdk/worker_pool.h"

namespace rpcx {
namespace detail {

namespace {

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
      std::lock_guard<state_mutex> state(lock_);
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
    std::lock_guard<state_mutex> hold(lock_);
    return open_ ? connection_ : nullptr;
  }

  // Who reads next on the open connection: a caller still waiting, if any. `c`: the
  // connection a read ended on (null: the open one).
  void turn_over(const std::shared_ptr<connection>& c) {
    std::shared_ptr<pending_call> next;
    {
      std::lock_guard<state_mutex> hold(lock_);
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
    std::lock_guard<state_mutex> hold(lock_);
    if (!open_ || !waiting_.empty() || handed_ != 0) return false;
    return connection_->write_now(bytes, [&] {
      if (call) calls_[id] = call;
    });
  }

  void hand_to_io(entry e) {
    {
      std::lock_guard<state_mutex> hold(lock_);
      ++handed_;
      if (e.call) {
        calls_[e.id] = e.call;
        handed_calls_.insert(e.id);
      }
    }
    auto self = shared_from_this();
    post_to_strand([self, e = std::move(e)]() mutable {
      std::lock_guard<state_mutex> hold(self->lock_);
      --self->handed_;
      self->handed_calls_.erase(e.id);
      self->enqueue(std::move(e));
    });
  }

  // All below in the strand, under the lock.
  void enqueue(entry e) {
    assert_in_strand();
    lock_.assert_held();
    if (e.call && e.call->done) return;
    if (open_) {
      write(std::move(e));
      return;
    }
    waiting_.push_back(std::move(e));
    if (!connecting_ && !connection_) connect();
  }

  void write(entry e) {
    assert_in_strand();
    lock_.assert_held();
    auto bytes = e.bytes;
    auto call = e.call;
    connection_->write(std::move(bytes), std::make_shared<entry>(std::move(e)), std::move(call));
  }

  void connect() {
    assert_in_strand();
    lock_.assert_held();
    connecting_ = true;
    if (path_.size() > max_socket_path) {
      connecting_ = false;
      fail_waiting("the socket path is too long");
      return;
    }
    auto self = shared_from_this();
    auto socket = std::make_shared<stream::socket>(io());
    socket->async_connect(stream::endpoint(path_), in_strand([self, socket](const error_code& error) {
      std::lock_guard<state_mutex> hold(self->lock_);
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
    assert_in_strand();
    lock_.assert_held();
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
    assert_in_strand();
    bool opened = false;
    {
      std::lock_guard<state_mutex> hold(lock_);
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
    assert_in_strand();
    lock_.assert_held();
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
    assert_in_strand();
    turn_over(c);
    if (callbacks_.connected) callbacks_.connected();
  }

  // In the strand until the connection opens, then on the thread of whoever reads.
  void on_frame(const std::shared_ptr<connection>& c, frame&& f) {
    std::shared_ptr<pending_call> call;
    std::string out_of_place;
    bool opened = false;
    {
      std::lock_guard<state_mutex> hold(lock_);
      KQ_INVARIANT(open_ || io_strand().running_in_this_thread());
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
    assert_in_strand();
    std::vector<std::shared_ptr<pending_call>> lost;
    {
      std::lock_guard<state_mutex> hold(lock_);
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
    assert_in_strand();
    lock_.assert_held();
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
  state_mutex lock_;  // guards what follows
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

}  // namespace

}  // namespace detail

std::shared_ptr<link> open_link(const std::string& path, const std::string& sender_name, link_callbacks callbacks) {
  // The listener looks us up in the machine: our row is there before we connect.
  kq::machine::register_self();
  return std::make_shared<detail::link_impl>(path, sender_name, std::move(callbacks));
}

}  // namespace rpcx
