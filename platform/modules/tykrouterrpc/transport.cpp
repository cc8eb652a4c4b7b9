#include "transport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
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

namespace rpcx {

namespace {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;
using error_code = boost::system::error_code;

// The process's I/O thread; never destroyed (it runs until the process ends).
class io_thread {
 public:
  static io_thread& get() {
    static io_thread* instance = new io_thread;
    return *instance;
  }
  asio::io_context& context() { return context_; }
  bool on_it() const { return std::this_thread::get_id() == id_; }

 private:
  io_thread() : guard_(asio::make_work_guard(context_)) {
    std::thread runner([this] {
      for (;;) {
        try {
          context_.run();
          return;
        } catch (const std::exception& e) {
          rpc_log(std::string("I/O thread: ") + e.what());
        }
      }
    });
    id_ = runner.get_id();
    runner.detach();
  }
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread::id id_;
};

asio::io_context& io() { return io_thread::get().context(); }

// Runs f on the I/O thread and waits for it (inline when already there).
template <class F>
void run_on_io(F f) {
  if (io_thread::get().on_it()) {
    f();
    return;
  }
  std::promise<void> done;
  asio::post(io(), [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// Who is at the other end of a connected socket: a process of this user, running on
// this machine.
std::optional<peer_identity> identify(int fd, std::string& why) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    why = std::string("no peer credentials: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (cred.uid != getuid()) {
    why = "peer " + std::to_string(cred.pid) + " runs as another user";
    return std::nullopt;
  }
  std::optional<kq::machine::ProcessInfo> process;
  try {
    process = kq::machine::find_process(cred.pid);
  } catch (const std::exception& e) {
    why = std::string("the machine cannot be read: ") + e.what();
    return std::nullopt;
  }
  if (!process) {
    why = "peer " + std::to_string(cred.pid) + " is not a process of this machine";
    return std::nullopt;
  }
  peer_identity peer;
  peer.pid = process->pid;
  peer.session = process->session;
  peer.user_sid = kq::text::to_utf8(process->user_sid);
  peer.elevated = process->elevated;
  return peer;
}

std::string describe(const error_code& error) { return error.message(); }

// Framed reads of one socket on the I/O thread; writes from any thread: bytes go out at
// once when nothing waits before them, else in order from a queue the I/O thread drains.
class connection : public std::enable_shared_from_this<connection> {
 public:
  using frame_handler = std::function<void(frame&&)>;
  // The reason, and the tags of the writes that never began (the one under way counts
  // as written).
  using close_handler = std::function<void(const std::string& why, std::vector<std::shared_ptr<void>> unsent)>;

  connection(stream::socket socket, std::string label) : socket_(std::move(socket)), label_(std::move(label)) {}

  // I/O thread.
  void start(frame_handler on_frame, close_handler on_closed) {
    on_frame_ = std::move(on_frame);
    on_closed_ = std::move(on_closed);
    read_header();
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
    while (at < bytes->size()) {
      ssize_t n = ::send(socket_.native_handle(), bytes->data() + at, bytes->size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      std::string why = std::strerror(errno);
      auto self = shared_from_this();
      asio::post(io(), [self, why] { self->close(why); });
      return true;
    }
    if (at < bytes->size()) {
      queue_.push_back({std::make_shared<const std::string>(bytes->substr(at)), {}});
      writing_ = true;
      auto self = shared_from_this();
      asio::post(io(), [self] { self->write_next(); });
    }
    return true;
  }

  // I/O thread: queued behind what waits; the tag comes back when the connection closes
  // before the bytes began to go out.
  void write(std::shared_ptr<const std::string> bytes, std::shared_ptr<void> tag = {}) {
    {
      std::lock_guard<std::mutex> hold(write_lock_);
      if (write_closed_) return;
      queue_.push_back({std::move(bytes), std::move(tag)});
      if (writing_) return;
      writing_ = true;
    }
    write_next();
  }

  // I/O thread. An empty reason is an orderly end.
  void close(const std::string& why) {
    if (closed_) return;
    closed_ = true;
    std::vector<std::shared_ptr<void>> unsent;
    {
      std::lock_guard<std::mutex> hold(write_lock_);
      write_closed_ = true;
      for (size_t i = writing_ ? 1 : 0; i < queue_.size(); ++i)
        if (queue_[i].tag) unsent.push_back(std::move(queue_[i].tag));
      queue_.clear();
      error_code ignored;
      socket_.shutdown(stream::socket::shutdown_both, ignored);
      socket_.close(ignored);
    }
    if (!why.empty()) rpc_log(label_ + ": connection closed: " + why);
    close_handler handler = std::move(on_closed_);
    on_frame_ = nullptr;
    if (handler) handler(why, std::move(unsent));
  }

  bool closed() const { return closed_; }

 private:
  void read_header() {
    auto self = shared_from_this();
    asio::async_read(socket_, asio::buffer(header_), [self](const error_code& error, size_t) {
      if (self->closed_) return;
      if (error) {
        self->close(error == asio::error::eof ? std::string() : describe(error));
        return;
      }
      uint32_t length = self->header_[0] | (uint32_t(self->header_[1]) << 8) | (uint32_t(self->header_[2]) << 16) |
                        (uint32_t(self->header_[3]) << 24);
      if (length == 0 || length > max_frame) {
        self->close("malformed frame: length " + std::to_string(length) + (length ? " is oversized" : " is empty"));
        return;
      }
      self->read_body(length);
    });
  }

  void read_body(uint32_t length) {
    body_.resize(length);
    auto self = shared_from_this();
    asio::async_read(socket_, asio::buffer(body_), [self](const error_code& error, size_t) {
      if (self->closed_) return;
      if (error) {
        self->close(error == asio::error::eof ? "truncated frame" : describe(error));
        return;
      }
      frame f;
      std::string why;
      if (!decode(self->body_.data(), self->body_.size(), f, why)) {
        self->close("malformed frame: " + why);
        return;
      }
      std::vector<unsigned char>().swap(self->body_);
      try {
        if (self->on_frame_) self->on_frame_(std::move(f));
      } catch (const std::exception& e) {
        self->close(std::string("a frame could not be handled: ") + e.what());
        return;
      }
      if (!self->closed_) self->read_header();
    });
  }

  // I/O thread: writes the queue's first entry.
  void write_next() {
    std::shared_ptr<const std::string> bytes;
    {
      std::lock_guard<std::mutex> hold(write_lock_);
      if (write_closed_ || queue_.empty()) {
        writing_ = false;
        return;
      }
      bytes = queue_.front().bytes;
    }
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(*bytes), [self, bytes](const error_code& error, size_t) {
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
    });
  }

  struct pending_write {
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<void> tag;
  };

  stream::socket socket_;
  std::string label_;
  std::array<unsigned char, 4> header_{};
  std::vector<unsigned char> body_;
  bool closed_ = false;
  frame_handler on_frame_;
  close_handler on_closed_;
  std::mutex write_lock_;  // guards what follows
  std::deque<pending_write> queue_;
  bool writing_ = false;
  bool write_closed_ = false;
};

std::shared_ptr<const std::string> encoded(const frame& f, const std::string& label) {
  auto bytes = std::make_shared<std::string>();
  std::string why;
  if (!encode(f, *bytes, why)) {
    rpc_log(label + ": " + f.name + " not sent: " + why);
    return nullptr;
  }
  return bytes;
}

// --- server side -------------------------------------------------------------------

class listener_impl;

class session_impl final : public server_session, public std::enable_shared_from_this<session_impl> {
 public:
  session_impl(std::shared_ptr<connection> c, peer_identity peer, std::weak_ptr<listener_impl> owner)
      : connection_(std::move(c)), peer_(std::move(peer)), owner_(std::move(owner)) {}

  const peer_identity& peer() const override { return peer_; }
  const std::string& peer_endpoint() const override { return peer_endpoint_; }
  void send(frame&& f) override {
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
    // From the worker that made it, at once when the connection is idle.
    if (connection_->write_now(bytes)) return;
    auto c = connection_;
    asio::post(io(), [c, bytes] { c->write(bytes); });
  }

  void start();
  void close() {
    connection_->close({});
  }

 private:
  void on_frame(frame&& f);

  std::shared_ptr<connection> connection_;
  peer_identity peer_;
  std::weak_ptr<listener_impl> owner_;
  std::string peer_endpoint_;
  bool greeted_ = false;
};

class listener_impl final : public listener, public std::enable_shared_from_this<listener_impl> {
 public:
  listener_impl(std::string path, listener_callbacks callbacks)
      : path_(std::move(path)), callbacks_(std::move(callbacks)), acceptor_(io()) {}

  void open();
  void close() override {
    run_on_io([this] {
      if (closed_) return;
      closed_ = true;
      error_code ignored;
      acceptor_.close(ignored);
      std::set<std::shared_ptr<session_impl>> sessions;
      sessions.swap(sessions_);
      for (const auto& s : sessions) s->close();
      struct stat st {};
      if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
    });
  }

  const listener_callbacks& callbacks() const { return callbacks_; }
  void forget(const std::shared_ptr<session_impl>& s) { sessions_.erase(s); }
  const std::string& path() const { return path_; }

 private:
  void accept_next();
  // The endpoint's own decision; one that fails turns the peer away.
  bool accepts(const peer_identity& peer) {
    try {
      return !callbacks_.accept || callbacks_.accept(peer);
    } catch (const std::exception& e) {
      rpc_log(path_ + ": the accept callback failed: " + e.what());
      return false;
    } catch (...) {
      return false;
    }
  }

  std::string path_;
  listener_callbacks callbacks_;
  stream::acceptor acceptor_;
  ino_t inode_ = 0;
  bool closed_ = false;
  std::set<std::shared_ptr<session_impl>> sessions_;
};

void session_impl::start() {
  auto self = shared_from_this();
  connection_->start([self](frame&& f) { self->on_frame(std::move(f)); },
                     [self](const std::string&, std::vector<std::shared_ptr<void>>) {
                       auto owner = self->owner_.lock();
                       if (!owner) return;
                       owner->forget(self);
                       if (self->greeted_ && owner->callbacks().closed) owner->callbacks().closed(self);
                     });
}

void session_impl::on_frame(frame&& f) {
  auto owner = owner_.lock();
  if (!owner) return;
  if (!greeted_) {
    if (f.kind != kind::hello) {
      connection_->close("peer " + std::to_string(peer_.pid) + " sent a message before its hello");
      return;
    }
    if (f.name != machine_root()) {
      connection_->close("peer " + std::to_string(peer_.pid) + " belongs to another machine (" + f.name + ")");
      return;
    }
    greeted_ = true;
    peer_endpoint_ = f.address;
    if (owner->callbacks().opened) owner->callbacks().opened(shared_from_this());
    return;
  }
  if (f.kind == kind::hello || f.kind == kind::reply || f.kind == kind::snowball_reply) {
    connection_->close("peer " + std::to_string(peer_.pid) + " sent a frame out of place");
    return;
  }
  if (owner->callbacks().message) owner->callbacks().message(shared_from_this(), std::move(f));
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
  asio::post(io(), [self] { self->accept_next(); });
}

void listener_impl::accept_next() {
  if (closed_) return;
  auto self = shared_from_this();
  acceptor_.async_accept([self](const error_code& error, stream::socket socket) {
    if (self->closed_) return;
    if (error) {
      if (error == asio::error::operation_aborted) return;
      rpc_log(self->path_ + ": accept failed: " + error.message());
      self->accept_next();
      return;
    }
    std::string why;
    std::optional<peer_identity> peer = identify(socket.native_handle(), why);
    if (!peer) {
      rpc_log(self->path_ + ": refused a connection: " + why);
    } else if (!self->accepts(*peer)) {
      rpc_log(self->path_ + ": the endpoint turned away peer " + std::to_string(peer->pid));
    } else {
      auto c = std::make_shared<connection>(std::move(socket), self->path_);
      auto s = std::make_shared<session_impl>(c, *peer, self);
      self->sessions_.insert(s);
      s->start();
    }
    self->accept_next();
  });
}

// --- client side -------------------------------------------------------------------

struct pending_call {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  std::optional<frame> reply;

  void complete(std::optional<frame> value) {
    std::lock_guard<std::mutex> hold(lock);
    if (done) return;
    done = true;
    reply = std::move(value);
    changed.notify_all();
  }
};

class link_impl final : public link, public std::enable_shared_from_this<link_impl> {
 public:
  link_impl(std::string path, std::string sender, link_callbacks callbacks)
      : path_(std::move(path)), sender_(std::move(sender)), callbacks_(std::move(callbacks)) {}

  void post(frame&& f) override {
    auto bytes = encoded(f, path_);
    if (!bytes) return;
    if (send_now(bytes, 0, nullptr)) return;
    hand_to_io(entry{bytes, 0, nullptr});
  }

  std::optional<frame> call(frame&& f, std::chrono::milliseconds timeout) override {
    f.id = next_id_.fetch_add(1) + 1;
    auto bytes = encoded(f, path_);
    if (!bytes) throw std::runtime_error(f.name + ": the message is larger than the frame limit");
    auto pending = std::make_shared<pending_call>();
    uint32_t id = f.id;
    if (!send_now(bytes, id, pending)) hand_to_io(entry{bytes, id, pending});
    std::unique_lock<std::mutex> hold(pending->lock);
    if (!pending->changed.wait_for(hold, timeout, [&] { return pending->done; })) {
      hold.unlock();
      rpc_log(path_ + ": no reply to " + f.name + " in time");
      std::lock_guard<std::mutex> state(lock_);
      calls_.erase(id);
      return std::nullopt;
    }
    return std::move(pending->reply);
  }

 private:
  struct entry {
    std::shared_ptr<const std::string> bytes;
    uint32_t id;  // 0: an event
    std::shared_ptr<pending_call> call;
    int attempts = 0;
  };

  // On the calling thread when the connection is open and nothing waits before this
  // message; a call is registered before its bytes can be answered.
  bool send_now(const std::shared_ptr<const std::string>& bytes, uint32_t id, const std::shared_ptr<pending_call>& call) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!connection_ || !waiting_.empty() || handed_ != 0) return false;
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
    asio::post(io(), [self, e = std::move(e)]() mutable {
      std::lock_guard<std::mutex> hold(self->lock_);
      --self->handed_;
      self->handed_calls_.erase(e.id);
      self->enqueue(std::move(e));
    });
  }

  // All below on the I/O thread, under the lock.
  void enqueue(entry e) {
    if (e.call && e.call->done) return;
    if (connection_) {
      write(std::move(e));
      return;
    }
    waiting_.push_back(std::move(e));
    if (!connecting_) connect();
  }

  void write(entry e) {
    auto bytes = e.bytes;
    connection_->write(std::move(bytes), std::make_shared<entry>(std::move(e)));
  }

  void connect() {
    connecting_ = true;
    try {
      kq::machine::register_self();
    } catch (...) {
    }
    if (path_.size() > max_socket_path) {
      connecting_ = false;
      fail_waiting("the socket path is too long");
      return;
    }
    auto self = shared_from_this();
    auto socket = std::make_shared<stream::socket>(io());
    socket->async_connect(stream::endpoint(path_), [self, socket](const error_code& error) {
      bool opened = false;
      {
        std::lock_guard<std::mutex> hold(self->lock_);
        self->connecting_ = false;
        std::string why;
        if (error) {
          why = error.message();
        } else if (!identify(socket->native_handle(), why)) {
          rpc_log(self->path_ + ": refused the listener: " + why);
          error_code ignored;
          socket->close(ignored);
        } else {
          self->connected(std::move(*socket));
          opened = true;
        }
        if (!opened) self->fail_waiting(why);
      }
      if (opened && self->callbacks_.connected) self->callbacks_.connected();
    });
  }

  void connected(stream::socket socket) {
    auto c = std::make_shared<connection>(std::move(socket), path_);
    connection_ = c;
    dropping_ = false;
    auto self = shared_from_this();
    c->start([self](frame&& f) { self->on_frame(std::move(f)); },
             [self, c](const std::string&, std::vector<std::shared_ptr<void>> unsent) {
               self->on_closed(c, std::move(unsent));
             });
    frame hello;
    hello.kind = kind::hello;
    hello.address = sender_;
    hello.name = machine_root();
    if (auto bytes = encoded(hello, path_)) c->write(bytes);
    std::deque<entry> waiting;
    waiting.swap(waiting_);
    for (auto& e : waiting)
      if (!e.call || !e.call->done) write(std::move(e));
  }

  void on_frame(frame&& f) {
    std::shared_ptr<pending_call> call;
    if (f.kind != kind::reply && f.kind != kind::snowball_reply) {
      std::shared_ptr<connection> c;
      {
        std::lock_guard<std::mutex> hold(lock_);
        c = connection_;
      }
      // Closed outside the lock: its end comes back into on_closed.
      if (c) c->close("the listener sent a frame out of place");
      return;
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto found = calls_.find(f.id);
      if (found == calls_.end()) return;  // its caller stopped waiting
      call = found->second;
      calls_.erase(found);
    }
    call->complete(std::move(f));
  }

  // What never left goes once more on a new connection; a call that left is lost.
  void on_closed(const std::shared_ptr<connection>& c, std::vector<std::shared_ptr<void>> never_sent) {
    std::vector<std::shared_ptr<pending_call>> lost;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (connection_ != c) return;
      connection_.reset();
      std::set<uint32_t> unsent;
      for (const auto& tag : never_sent) {
        entry again = *std::static_pointer_cast<entry>(tag);
        if (again.attempts >= 1) continue;
        ++again.attempts;
        if (again.id) unsent.insert(again.id);
        waiting_.push_back(std::move(again));
      }
      for (auto it = calls_.begin(); it != calls_.end();) {
        // Nor is a call still on its way to the I/O thread.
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
  std::atomic<uint32_t> next_id_{0};
  std::mutex lock_;  // guards what follows
  std::shared_ptr<connection> connection_;
  bool connecting_ = false;
  bool dropping_ = false;  // events were dropped since the last connection
  size_t handed_ = 0;  // messages handed to the I/O thread, not yet taken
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
    descriptor_.async_read_some(asio::buffer(buffer_), [weak](const error_code& error, size_t size) {
      auto self = weak.lock();
      if (!self || error) return;
      for (size_t at = 0; at + sizeof(inotify_event) <= size;) {
        auto* event = reinterpret_cast<const inotify_event*>(self->buffer_.data() + at);
        if (event->len && event->name[0] != '.') self->appeared_(event->name);
        at += sizeof(inotify_event) + event->len;
      }
      self->start();
    });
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

// Ends the watch when the caller lets go (the I/O thread may still hold the watch).
class folder_watch_handle final : public folder_watch {
 public:
  explicit folder_watch_handle(std::shared_ptr<folder_watch_impl> watch) : watch_(std::move(watch)) {}
  ~folder_watch_handle() override { watch_->stop(); }

 private:
  std::shared_ptr<folder_watch_impl> watch_;
};

}  // namespace

std::shared_ptr<listener> listen_at(const std::string& path, listener_callbacks callbacks) {
  auto made = std::make_shared<listener_impl>(path, std::move(callbacks));
  made->open();
  return made;
}

std::shared_ptr<link> open_link(const std::string& path, const std::string& sender_name, link_callbacks callbacks) {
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
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  if (inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CREATE) < 0) {
    ::close(fd);
    return nullptr;
  }
  auto watch = std::make_shared<folder_watch_impl>(fd, std::move(appeared));
  asio::post(io(), [watch] { watch->start(); });
  return std::make_shared<folder_watch_handle>(watch);
}

std::string machine_root() {
  std::error_code error;
  std::filesystem::path root = std::filesystem::weakly_canonical(kq::machine::root(), error);
  return error ? kq::machine::root() : root.string();
}

}  // namespace rpcx
