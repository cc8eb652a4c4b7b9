// What the WinHTTP stand-in's files share: the handles' objects (a session, a connection,
// a request with the state its transfer thread and the calls share) and the calls between
// the handles and notifications (winhttp.cpp) and the transfers (winhttp_transfer.cpp).
#pragma once
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>
// After Winsock's declarations: the host's socket header that libcurl brings takes the
// AF_* names over, so Windows's families are spelled out where they are written.
#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kq::winhttp {

constexpr size_t kReceiveWindow = 1 << 20;  // bytes read ahead of the caller at most
constexpr int kMostRedirects = 10;           // WinHTTP's default for automatic redirects
// A body is kept to be sent again to a redirect's target that keeps the method (307, 308)
// up to this size; a larger one is ERROR_WINHTTP_RESEND_REQUEST there.
constexpr size_t kKeptBody = 4 << 20;

enum class Kind { Session, Connect, Request };

struct Internet {
  explicit Internet(Kind k) : kind(k) {}
  virtual ~Internet() = default;
  Kind kind;
  // Under g_handles_lock; copied into the handles opened from this one.
  WINHTTP_STATUS_CALLBACK callback = nullptr;
  DWORD notifications = 0;
};

struct Session : Internet {
  Session() : Internet(Kind::Session) {}
  std::string agent;
  DWORD access = WINHTTP_ACCESS_TYPE_NO_PROXY;
  std::string proxy;
  bool async = false;
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  int connectTimeout = 60000, sendTimeout = 30000, receiveTimeout = 30000;
};

struct Connect : Internet {
  Connect() : Internet(Kind::Connect) {}
  Session settings;  // the session's, as they stood when the connection was made
  std::string host;
  INTERNET_PORT port = 0;
};

// Runs a request's asynchronous calls one after another on a thread of its own. The jobs
// hold the request, so the thread outlives every handle and ends when the queue is
// closed and empty.
class Dispatcher {
 public:
  void post(std::function<void()> job) {
    std::lock_guard guard(lock_);
    jobs_.push_back(std::move(job));
    if (!started_) {
      started_ = true;
      std::thread([self = self_.lock()] { self->run(); }).detach();
    }
    ready_.notify_one();
  }
  void close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    ready_.notify_one();
  }
  static std::shared_ptr<Dispatcher> make() {
    auto made = std::make_shared<Dispatcher>();
    made->self_ = made;
    return made;
  }

 private:
  void run() {
    std::unique_lock guard(lock_);
    for (;;) {
      ready_.wait(guard, [&] { return closed_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      guard.unlock();
      job();
      job = nullptr;  // may release the request, which closes this queue
      guard.lock();
    }
  }
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false, closed_ = false;
  std::weak_ptr<Dispatcher> self_;
};

struct Request : Internet {
  Request() : Internet(Kind::Request) {}
  ~Request() override;

  HINTERNET handle() { return this; }
  std::shared_ptr<Dispatcher> dispatcher = Dispatcher::make();

  // Set up before the transfer starts.
  Session session;
  std::string url, verb;
  bool secure = false;
  DWORD proxyAccess = 0;
  std::string proxy;
  bool proxySet = false;
  std::string proxyUser, proxyPassword, serverUser, serverPassword;
  long proxyAuth = 0, serverAuth = 0;
  long httpVersion = CURL_HTTP_VERSION_1_1;
  DWORD disabled = 0, enabled = 0, security = 0;
  DWORD_PTR context = 0;
  std::vector<std::string> headers;

  // Shared with the transfer thread, under `lock`.
  std::vector<std::string> requestHeaders;  // the lines the transfer sends
  std::mutex lock;
  std::condition_variable changed;
  std::thread worker;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool started = false, sending = false, headersDone = false, finished = false, closing = false;
  DWORD error = 0;  // the transfer's failure
  // The body the caller writes: declared length (UINT64_MAX chunked by the caller).
  bool hasBody = false, chunkedByCaller = false;
  uint64_t bodyLength = 0, bodyWritten = 0;
  std::string upload;  // written, not yet taken by the transfer
  bool uploadEnded = false;
  std::string chunkFrame;  // the caller's chunk framing being undone
  uint64_t chunkLeft = 0;
  bool lastChunk = false;
  bool paused = false, wake = false;
  std::string statusLine;
  std::vector<std::string> responseHeaders;  // of the final response
  // Redirects are followed here, hop by hop (libcurl follows none): the URL asked now,
  // the hops taken, and whether the answer now arriving is a hop to `nextUrl` (its body
  // is not the caller's).
  std::string currentUrl;
  int hops = 0;
  bool hop = false;
  long hopStatus = 0;
  std::string nextUrl;
  std::string keptBody;  // what the caller wrote, while it is at most kKeptBody
  bool bodyKept = true;
  // Whether this hop's request went out: answers before it are the proxy's to CONNECT,
  // of which the last is kept in case the proxy refuses the tunnel.
  bool requestOut = false;
  std::string proxyStatusLine;
  std::vector<std::string> proxyHeaders;
  std::string received;
  std::chrono::steady_clock::time_point lastActivity;
  PCCERT_CONTEXT certificate = nullptr;
  DWORD secureFailure = 0;  // WINHTTP_CALLBACK_STATUS_FLAG_* of a refused certificate
  std::string localIp, remoteIp;
  long localPort = 0, remotePort = 0;
  // Status reports under way, and HANDLE_CLOSING: due once the close has its turn, and
  // reported once no other report runs (by the last one to end), so it is always last.
  int reporting = 0;
  bool closeDue = false, closeReported = false;
};

// --- handles and notifications (winhttp.cpp) ----------------------------------------------

// FALSE with `error` as the thread's last error.
BOOL fail(DWORD error);

// Who reports: the transfer thread (SENDING_REQUEST, REDIRECT), whose reports end with the
// close, or a call's completion, reported until HANDLE_CLOSING.
enum class From { Transfer, Calls };

// A request's report: checked against the close under the lock the close takes, and
// counted while the callback runs, so HANDLE_CLOSING waits for it.
void notify(Request& r, DWORD status, void* info = nullptr, DWORD length = 0, From from = From::Calls);

// --- transfers (winhttp_transfer.cpp) -----------------------------------------------------

// Header text: names compared without case, a block cut into lines, a line's name and value.
bool iequal(std::string_view a, std::string_view b);
std::vector<std::string> header_lines(const std::wstring& block);
std::string header_name(const std::string& line);
std::string header_value(const std::string& line);

// Starts the request's transfer on a thread of its own, with the caller's extra header
// lines and a body of `total` bytes.
bool start(const std::shared_ptr<Request>& request, const std::vector<std::string>& extra, uint64_t total);
// Ends the transfer; calls waiting on it fail.
void close_request(Request& r);
// Under the request's lock: the transfer looks at what changed.
void wake(Request& r);

// Waits until `ready` holds; FALSE with the error when the request was closed or failed.
template <class Ready>
bool wait_for(Request& r, std::unique_lock<std::mutex>& guard, Ready ready) {
  r.changed.wait(guard, [&] { return r.closing || ready() || r.finished; });
  if (r.closing) return fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (ready()) return true;
  return fail(r.error ? r.error : ERROR_WINHTTP_CONNECTION_ERROR);
}

// Until bytes are there or the transfer ended; FALSE with the error when it failed
// before any were.
bool wait_for_data(Request& r, std::unique_lock<std::mutex>& guard);

}  // namespace kq::winhttp
