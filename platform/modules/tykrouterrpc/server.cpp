// The server side: a listener at an endpoint's socket (made under a temporary name and
// renamed into place, one process at a time), the connections it accepts within the
// limits, and the session of each once the client's hello is in and the machine has
// vouched for it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "rpc_log.h"
#include "transport_internal.h"
#include "tyk/sdk/worker_pool.h"

namespace rpcx {
namespace detail {

namespace {

// Accepted connections, in all and per peer process; in the strand only.
class admissions {
 public:
  static admissions& get() {
    static auto* made = new admissions;
    return *made;
  }
  // Empty when the peer may have one more; else why not.
  std::string refuse(pid_t pid) const {
    assert_in_strand();
    if (open_ >= max_connections) return std::to_string(open_) + " connections are open (the limit)";
    auto found = per_peer_.find(pid);
    if (found != per_peer_.end() && found->second >= max_connections_per_peer)
      return "peer " + std::to_string(pid) + " holds " + std::to_string(found->second) + " connections (the limit)";
    if (budget_held() >= receive_budget) return budget_spent();
    return {};
  }
  void opened(pid_t pid) {
    assert_in_strand();
    ++open_;
    ++per_peer_[pid];
  }
  void closed(pid_t pid) {
    assert_in_strand();
    --open_;
    if (--per_peer_[pid] == 0) per_peer_.erase(pid);
  }

 private:
  size_t open_ = 0;
  std::map<pid_t, size_t> per_peer_;
};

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
    if (!at_job_end([c = connection_, bytes] { send_bytes(c, bytes); })) send_bytes(connection_, bytes);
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
    // The acceptor and its sessions in one step of the strand: once the endpoint takes no
    // more connections, none of its sessions reads another frame (a peer never reaches an
    // endpoint that has begun to close).
    run_on_io([&] {
      if (closed_) return;
      closed_ = true;
      error_code ignored;
      acceptor_.close(ignored);
      std::set<std::shared_ptr<session_impl>> sessions;
      sessions.swap(sessions_);
      for (auto& s : sessions) s->close();
    });
    // Our socket file goes, unless another process has taken the name meanwhile.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
  }

  const listener_callbacks& callbacks() const { return callbacks_; }
  const std::string& path() const { return path_; }
  const machine_facts& machine() const { return machine_; }
  // Strand.
  void forget(const std::shared_ptr<session_impl>& s) {
    assert_in_strand();
    sessions_.erase(s);
  }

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
  assert_in_strand();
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
  assert_in_strand();
  if (!greeted_ || !identified_ || open_) return;
  auto owner = owner_.lock();
  if (!owner) return;
  open_ = true;
  if (auto bytes = encoded(hello_frame({}, owner->machine().root), owner->path())) connection_->write(bytes);
  if (owner->callbacks().opened) owner->callbacks().opened(shared_from_this());
}

void session_impl::on_frame(frame&& f, budget_hold hold) {
  assert_in_strand();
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
  assert_in_strand();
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

}  // namespace

}  // namespace detail

std::shared_ptr<listener> listen_at(const std::string& path, listener_callbacks callbacks) {
  auto made = std::make_shared<detail::listener_impl>(path, std::move(callbacks));
  made->open();
  return made;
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

}  // namespace rpcx
