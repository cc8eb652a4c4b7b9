// A framed connection over one Unix-domain socket, and the receive budget its buffers
// and messages are charged to: reads in the strand (or by the callers of a client
// connection), writes from any thread, the deadline of a hello or a frame under way.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "rpc_log.h"
#include "transport_internal.h"

namespace rpcx::detail {

// --- what peers may make the process hold ---------------------------------------------

namespace {

// Bytes of the receive budget currently held, shared by every connection in the process:
// take_budget raises it and give_budget lowers it.
std::atomic<size_t> g_held{0};  // bytes of the receive budget in use

}  // namespace

// Reserves `bytes` only if they fit under receive_budget. The min() keeps the subtraction from
// wrapping if the count ever exceeds the budget. For example, with a budget of 1000 and 900 held,
// a request for 200 is refused and a request for 100 succeeds, leaving 1000 held. When another
// thread changes the count first, compare_exchange_weak reloads `held` and the check runs again
// with the fresh value.
bool take_budget(size_t bytes) {
  size_t held = g_held.load(std::memory_order_relaxed);
  do {
    if (bytes > receive_budget - std::min(held, receive_budget)) return false;
  } while (!g_held.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

// Undoes take_budget; callers give back exactly what they took.
void give_budget(size_t bytes) { g_held.fetch_sub(bytes, std::memory_order_relaxed); }

namespace {

// Returns its bytes on destruction, so a delivered frame stays charged for as long as the handler
// keeps its budget_hold alive.
struct budget_share {
  explicit budget_share(size_t n) : bytes(n) {}
  ~budget_share() { give_budget(bytes); }
  size_t bytes;
};

}  // namespace

std::string budget_spent() {
  return "the process holds " + std::to_string(g_held.load()) + " bytes of what arrived (its limit is " +
         std::to_string(receive_budget) + ")";
}

size_t budget_held() { return g_held.load(); }

// The descriptor is kept apart because, once release_socket detaches it from asio, raw send, recv,
// poll and shutdown use it.
connection::connection(stream::socket socket, std::string label)
    : socket_(std::move(socket)), fd_(socket_.native_handle()), label_(std::move(label)), timer_(io()) {}

// Only a released descriptor is closed by hand here; before release, the asio socket owns it.
connection::~connection() {
  give_budget(charged_);
  if (released_) ::close(fd_);
}

// began_ is set here so the hello's deadline counts from the start of the connection, and the
// timer is armed before the first read.
void connection::start(frame_handler on_frame, close_handler on_closed) {
  assert_in_strand();
  on_frame_ = std::move(on_frame);
  on_closed_ = std::move(on_closed);
  began_ = steady::now();
  arm();
  read_more();
}

// A fast path callable from any thread. It returns false, with nothing sent, while anything is
// queued or being written, which keeps messages in order. `before` runs under write_lock_ before
// any byte leaves, so a reply cannot outrun it. A failed send still counts as taken and closes the
// connection. A partial send queues the rest, with no tag, for the strand.
bool connection::write_now(const std::shared_ptr<const std::string>& bytes, const std::function<void()>& before) {
  std::lock_guard<state_mutex> hold(write_lock_);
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

// Only the first entry into an idle queue starts write_next, and it runs outside write_lock_.
// Later entries wait for that chain to reach them.
void connection::write(std::shared_ptr<const std::string> bytes, std::shared_ptr<void> tag,
                       std::shared_ptr<pending_call> call) {
  assert_in_strand();
  {
    std::lock_guard<state_mutex> hold(write_lock_);
    if (write_closed_) return;
    queue_.push_back({std::move(bytes), std::move(tag), std::move(call)});
    if (writing_) return;
    writing_ = true;
  }
  write_next();
}

// This runs in the strand with no state_mutex held, because the close handler takes its owner's
// lock. Only queued entries with a tag are handed back as unsent. The front entry is skipped while
// it is being written, since it may be partly gone, and calls already given up are skipped too.
// Once callers read, the descriptor and the buffer stay until destruction, because a caller may
// still be polling or reading them outside the strand.
void connection::close(const std::string& why) {
  assert_in_strand();
  KQ_INVARIANT(state_mutex::none_held());
  if (closed_) return;
  closed_ = true;
  std::vector<std::shared_ptr<void>> unsent;
  {
    std::lock_guard<state_mutex> hold(write_lock_);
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
    // Swapping with an empty vector frees the buffer's memory, not just its contents.
    std::vector<unsigned char>().swap(buffer_);
    give_budget(charged_);
    charged_ = 0;
  }
  if (!why.empty()) rpc_log(label_ + ": connection closed: " + why);
  // The handler is moved out so it runs once, and on_frame_ is cleared so no frame is delivered
  // after the close.
  close_handler handler = std::move(on_closed_);
  on_frame_ = nullptr;
  if (handler) handler(why, std::move(unsent));
}

// This may be called from any thread or under locks; the close itself runs later in the strand.
void connection::close_soon(const std::string& why) {
  ending_ = true;
  auto self = shared_from_this();
  post_to_strand([self, why] { self->close(why); });
}

// take_frames stops at the next frame and read_more issues no new read until resume.
void connection::pause() {
  assert_in_strand();
  paused_ = true;
}

// The deadline of a partly buffered frame restarts, so time spent paused does not count against
// it. Frames already buffered are handed on before any more bytes are read.
void connection::resume() {
  assert_in_strand();
  if (!paused_ || closed_) return;
  paused_ = false;
  if (have_) began_ = steady::now();
  if (!take_frames()) return;
  keep_deadline();
  read_more();
}

// From here on the strand no longer reads. The idle watch notices the descriptor while no caller
// reads, and the socket leaves asio once its current write is done.
void connection::hand_reading_to_callers(std::function<void()> turn_over) {
  assert_in_strand();
  by_callers_ = true;
  paused_ = false;
  turn_over_ = std::move(turn_over);
  std::string why;
  watch_id_ = idle_watch::get().add(shared_from_this(), fd_, why);
  // Unwatched, its end would go unseen while no caller reads.
  if (!watch_id_) close_soon("the connection cannot be watched: " + why);
  // Out of the I/O threads' own watch, which would wake one of them for every reply
  // (once what is being written through it has gone).
  std::lock_guard<state_mutex> hold(write_lock_);
  // An async_write still in flight needs the asio socket, so the release waits for write_next to
  // drain the queue.
  if (writing_) release_when_written_ = true;
  else release_socket();
}

// try_lock lets only one caller read at a time; the others get busy and wait for their turn. Each
// poll waits until the caller's `until` or, if sooner, the deadline of a frame under way, and at
// most 60000 ms per poll. A poll that times out, fails or is interrupted just loops and checks the
// time again. On leaving, turn_over_ passes the reading to another waiting caller.
connection::read_result connection::read_for_caller(const std::function<bool()>& done, steady::time_point until) {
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
  // This is checked again because the last frames taken may have completed the call even though
  // the loop ended on a close.
  if (done()) result = read_result::done;
  reading.unlock();
  if (turn_over_) turn_over_();
  return result;
}

// first_done_ tells a missing hello apart from a later frame left unfinished.
std::string connection::unfinished_frame() const {
  return first_done_ ? "a frame was not completed within " + std::to_string(frame_deadline.count()) + " s"
                     : "no hello within " + std::to_string(frame_deadline.count()) + " s";
}

// Once callers read, this may run on a caller's thread outside the strand, while close asserts the
// strand, so the close is deferred.
void connection::fail(const std::string& why) {
  if (by_callers_) close_soon(why);
  else close(why);
}

void connection::read_more() {
  assert_in_strand();
  if (closed_ || paused_ || by_callers_) return;
  if (have_ == buffer_.size() && !grow()) {
    close_soon(budget_spent());
    return;
  }
  auto self = shared_from_this();
  socket_.async_read_some(asio::buffer(buffer_.data() + have_, buffer_.size() - have_),
                          in_strand([self](const error_code& error, size_t n) { self->on_read(error, n); }));
}

// The buffer doubles, to at least kBaseBuffer, but never past the current frame's full size once
// its 4-byte length is in. For example, a full buffer of size B whose header says 10 grows to
// min(2B, 14). Only the added bytes are charged.
bool connection::grow() {
  size_t want = std::max(buffer_.size() * 2, kBaseBuffer);
  if (have_ >= 4) want = std::min(want, 4 + size_t{length_at(buffer_.data())});
  if (!take_budget(want - buffer_.size())) return false;
  charged_ += want - buffer_.size();
  buffer_.resize(want);
  return true;
}

// An EOF with bytes buffered means a frame was cut off. read_lock_ keeps a caller from reading
// during the hand-over.
void connection::on_read(const error_code& error, size_t n) {
  assert_in_strand();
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

// This is a non-blocking read for callers and for idle reading. EAGAIN and EINTR mean nothing yet,
// and a return of 0 means the peer closed.
connection::received connection::receive() {
  if (have_ == buffer_.size() && !grow()) {
    fail(budget_spent());
    return received::ended;
  }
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

// This drains what the descriptor holds while no caller reads, then re-arms the deadline if a
// frame is left partial.
void connection::read_idle() {
  assert_in_strand();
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

// Each frame is a 4-byte length followed by that many bytes; a length of 0 or above max_frame is
// fatal. For example, with 10 bytes held and a length of 4, one frame takes 8 bytes and the other
// 2 wait for more. Each decoded frame is charged to the budget separately from the buffer.
bool connection::take_frames() {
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
    // Once reading passes to callers, the loop stops after the opening frame and leaves the rest
    // in the buffer for callers.
    if (by_callers_ && !reading_by_callers_) {
      // The hello opened a client connection: what follows is for its callers.
      reading_by_callers_ = true;
      break;
    }
  }
  // Unconsumed bytes move to the front, so the next frame's length always sits at offset 0.
  if (at) {
    std::memmove(buffer_.data(), buffer_.data() + at, have_ - at);
    have_ -= at;
  }
  // A buffer grown for a large frame goes back to its first size.
  if (buffer_.size() > kBaseBuffer && have_ <= kBaseBuffer) {
    std::vector<unsigned char> smaller(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(have_));
    smaller.resize(kBaseBuffer);
    buffer_.swap(smaller);
    // After the swap, `smaller` holds the old, larger buffer, so its size minus kBaseBuffer is the
    // amount to give back.
    give_budget(smaller.size() - kBaseBuffer);
    charged_ = kBaseBuffer;
  }
  return true;
}

// Each arming gets a new arming_ number, and a handler carrying an older number does nothing.
void connection::arm() {
  assert_in_strand();
  if (armed_ || closed_) return;
  armed_ = true;
  timer_.expires_at(began_ + frame_deadline);
  auto self = shared_from_this();
  timer_.async_wait(
      in_strand([self, armed = ++arming_](const error_code& error) { self->on_deadline(error, armed); }));
}

void connection::disarm() {
  assert_in_strand();
  if (!armed_) return;
  armed_ = false;
  ++arming_;  // its handler, cancelled or already on its way, does nothing
  timer_.cancel();
}

// The timer runs only while a frame is partly in, or before the hello; between frames there is
// none.
void connection::keep_deadline() {
  assert_in_strand();
  if (have_ || !first_done_) arm();
  else disarm();
}

void connection::on_deadline(const error_code& error, uint64_t armed) {
  assert_in_strand();
  if (armed != arming_) return;
  armed_ = false;
  if (closed_ || paused_ || error == asio::error::operation_aborted) return;
  std::unique_lock<std::mutex> reading(read_lock_, std::defer_lock);
  // A caller holding the read lock enforces the frame deadline itself in read_for_caller.
  if (by_callers_ && !reading.try_lock()) return;
  if (first_done_ && have_ == 0) return;  // between frames
  // began_ may have moved forward since the timer was set, so the check is made again here.
  if (steady::now() < began_ + frame_deadline) {
    arm();  // a later frame began meanwhile
    return;
  }
  close(unfinished_frame());
}

// The descriptor leaves asio's control; from here on raw calls use fd_, and the destructor closes
// it.
void connection::release_socket() {
  write_lock_.assert_held();
  error_code ignored;
  socket_.release(ignored);
  released_ = true;
  release_when_written_ = false;
}

// A given-up call at the front is dropped only if none of it has gone yet (front_sent_ is 0). Once
// the queue is empty, a pending release takes place.
void connection::write_next() {
  assert_in_strand();
  std::shared_ptr<const std::string> bytes;
  {
    std::lock_guard<state_mutex> hold(write_lock_);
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
  // The front entry is popped only after async_write reports it fully written.
  asio::async_write(socket_, asio::buffer(*bytes), in_strand([self, bytes](const error_code& error, size_t) {
    if (self->closed_) return;
    if (error) {
      self->close(describe(error));
      return;
    }
    {
      std::lock_guard<state_mutex> hold(self->write_lock_);
      if (!self->queue_.empty()) self->queue_.pop_front();
    }
    self->write_next();
  }));
}

// `at` advances past every byte sent, so a full socket returns full and a later call resumes from
// there. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
connection::sent connection::send_from(const std::string& bytes, size_t& at) {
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

// Used after release. front_sent_ keeps how far the front message got. When the socket is full,
// the idle watch is asked to watch the descriptor with the flag set to true, and write_directly
// returns.
void connection::write_directly(const std::shared_ptr<const std::string>& bytes) {
  assert_in_strand();
  switch (send_from(*bytes, front_sent_)) {
    case sent::all:
      break;
    case sent::full:
      if (!idle_watch::get().watch(watch_id_, fd_, true))
        close_soon(std::string("the connection cannot be watched: ") + std::strerror(errno));
      return;
    case sent::failed:
      close_soon(std::strerror(errno));
      return;
  }
  front_sent_ = 0;
  {
    std::lock_guard<state_mutex> hold(write_lock_);
    if (!queue_.empty()) queue_.pop_front();
  }
  write_next();
}

// On an encoding failure this logs under `label` and returns null, so the caller skips the send.
std::shared_ptr<const std::string> encoded(const frame& f, const std::string& label) {
  auto bytes = std::make_shared<std::string>();
  std::string why;
  if (!encode(f, *bytes, why)) {
    rpc_log(label + ": " + f.name + " not sent: " + why);
    return nullptr;
  }
  return bytes;
}

// The sender travels in `address` and the root in `name`; a client compares the listener's `name`
// with its own machine root.
frame hello_frame(const std::string& sender, const std::string& root) {
  frame hello;
  hello.kind = kind::hello;
  hello.address = sender;
  hello.name = root;
  return hello;
}

}  // namespace rpcx::detail
