// WinHTTP sessions, connections and requests over libcurl: each request runs its transfer
// in a multi handle on a thread of its own, and the WinHTTP calls hand bytes to it and
// wait on its progress. In asynchronous mode the same waits run in order on the request's
// own dispatch thread, which reports each completion to the status callback. Names and
// trust come from the machine through the host hooks.
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <sspi.h>
#include <schannel.h>
#include <winhttp.h>
// After Winsock's declarations: the host's socket header that libcurl brings takes the
// AF_* names over, so Windows's families are spelled out where they are written. Before
// ws2tcpip.h, whose socket calls give way to the host's header.
#include <curl/curl.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "kq/machine/proxy.h"
#include "kq/machine/text.h"

using kq::text::from_utf8;
using kq::text::to_utf8;

namespace {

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

// A call holds its object while it runs, so a handle closed meanwhile by another thread
// goes away when that call returns.
std::mutex g_handles_lock;
std::map<Internet*, std::shared_ptr<Internet>> g_handles;

std::shared_ptr<Internet> lookup_any(HINTERNET handle) {
  std::lock_guard guard(g_handles_lock);
  const auto found = g_handles.find(static_cast<Internet*>(handle));
  if (found == g_handles.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return found->second;
}

template <class T>
std::shared_ptr<T> lookup(HINTERNET handle, Kind kind) {
  std::shared_ptr<Internet> object = lookup_any(handle);
  if (object && object->kind != kind) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return std::static_pointer_cast<T>(object);
}

void inherit(Internet& child, const Internet& parent) {
  std::lock_guard guard(g_handles_lock);
  child.callback = parent.callback;
  child.notifications = parent.notifications;
}

HINTERNET publish(std::shared_ptr<Internet> object) {
  std::lock_guard guard(g_handles_lock);
  Internet* key = object.get();
  g_handles.emplace(key, std::move(object));
  return key;
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

DWORD error_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_WINHTTP_TIMEOUT;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return ERROR_WINHTTP_SECURE_FAILURE;
    default:
      return ERROR_WINHTTP_CONNECTION_ERROR;
  }
}

// What TLS verification refused, from the verification's result: an X.509 error, or the
// 1 ("unspecified") that libcurl's own name check leaves when the chain was accepted.
DWORD secure_failure_of(long verifyResult) {
  constexpr long kNameCheck = 1, kNotYetValid = 9, kExpired = 10, kHostMismatch = 62, kAddressMismatch = 64;
  if (verifyResult == kNameCheck || verifyResult == kHostMismatch || verifyResult == kAddressMismatch)
    return WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
  if (verifyResult == kNotYetValid || verifyResult == kExpired) return WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
  return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
}

// Calls the handle's callback when it asked for `status`; never under a lock.
void notify(Internet& object, HINTERNET handle, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  WINHTTP_STATUS_CALLBACK callback = nullptr;
  {
    std::lock_guard guard(g_handles_lock);
    if (object.notifications & status) callback = object.callback;
  }
  if (callback) callback(handle, context, status, info, length);
}

void report_closing(Request& r) {
  HINTERNET handle = r.handle();
  notify(r, handle, r.context, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, &handle, sizeof handle);
}

// Who reports: the transfer thread (SENDING_REQUEST, REDIRECT), whose reports end with the
// close, or a call's completion, reported until HANDLE_CLOSING.
enum class From { Transfer, Calls };

// A request's report: checked against the close under the lock the close takes, and
// counted while the callback runs, so HANDLE_CLOSING waits for it.
void notify(Request& r, DWORD status, void* info = nullptr, DWORD length = 0, From from = From::Calls) {
  {
    std::lock_guard guard(r.lock);
    if (r.closeDue || (from == From::Transfer && r.closing)) return;
    ++r.reporting;
  }
  notify(r, r.handle(), r.context, status, info, length);
  bool last = false;
  {
    std::lock_guard guard(r.lock);
    last = --r.reporting == 0 && r.closeDue && !r.closeReported;
    if (last) r.closeReported = true;
  }
  if (last) report_closing(r);
}

// HANDLE_CLOSING is due: reported now, or by the report under way when it ends (a callback
// that closes the request itself included).
void close_due(Request& r) {
  bool now = false;
  {
    std::lock_guard guard(r.lock);
    r.closeDue = true;
    now = r.reporting == 0 && !r.closeReported;
    if (now) r.closeReported = true;
  }
  if (now) report_closing(r);
}

void notify_dword(Request& r, DWORD status, DWORD value) { notify(r, status, &value, sizeof value); }

// A failed asynchronous call: the certificate's flags first when TLS refused it.
void report_error(Request& r, DWORD api, DWORD error) {
  DWORD flags = 0;
  {
    std::lock_guard guard(r.lock);
    flags = r.secureFailure;
  }
  if (error == ERROR_WINHTTP_SECURE_FAILURE && flags) notify_dword(r, WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, flags);
  WINHTTP_ASYNC_RESULT result{api, error};
  notify(r, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &result, sizeof result);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  size_t start = 0;
  while (start < s.size() && s[start] == ' ') ++start;
  return s.substr(start);
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Header lines of a CRLF block; a line "Name:" with no value goes to libcurl as "Name;",
// which it sends as an empty header (a bare "Name:" would remove it).
std::vector<std::string> header_lines(const std::wstring& block) {
  std::vector<std::string> lines;
  const std::string text = to_utf8(block);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line = trimmed(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.find(':') == std::string::npos) continue;
    if (line.back() == ':') line.back() = ';';
    lines.push_back(line);
  }
  return lines;
}

std::string header_name(const std::string& line) {
  return trimmed(line.substr(0, line.find_first_of(":;")));
}

std::string header_value(const std::string& line) {
  const size_t colon = line.find(':');
  return colon == std::string::npos ? std::string() : trimmed(line.substr(colon + 1));
}

void touch(Request& r) { r.lastActivity = std::chrono::steady_clock::now(); }

// The caller's chunk framing taken off, so libcurl frames the data once.
void unframe(Request& r, const char* data, size_t size, std::string& out) {
  for (size_t i = 0; i < size;) {
    if (r.chunkLeft > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(r.chunkLeft, size - i));
      out.append(data + i, n);
      r.chunkLeft -= n;
      i += n;
      continue;
    }
    r.chunkFrame.push_back(data[i++]);
    // A frame is "\r\n" after data, then "<hex>\r\n"; the body ends with the "\r\n"
    // after the zero chunk.
    if (r.chunkFrame == "\r\n") {
      r.chunkFrame.clear();
      if (r.lastChunk) r.uploadEnded = true;
      continue;
    }
    if (r.chunkFrame.size() >= 2 && r.chunkFrame.ends_with("\r\n")) {
      r.chunkLeft = std::strtoull(r.chunkFrame.c_str(), nullptr, 16);
      if (r.chunkLeft == 0) r.lastChunk = true;
      r.chunkFrame.clear();
    }
  }
}

size_t on_read(char* buffer, size_t size, size_t count, void* data) {
  auto& r = *static_cast<Request*>(data);
  std::lock_guard guard(r.lock);
  if (r.closing) return CURL_READFUNC_ABORT;
  if (r.upload.empty()) {
    if (r.uploadEnded) return 0;
    r.paused = true;
    return CURL_READFUNC_PAUSE;
  }
  const size_t n = std::min(size * count, r.upload.size());
  std::memcpy(buffer, r.upload.data(), n);
  r.upload.erase(0, n);
  touch(r);
  r.changed.notify_all();
  return n;
}

long status_of(const std::string& statusLine) {
  const size_t space = statusLine.find(' ');
  return space == std::string::npos ? 0 : std::atol(statusLine.c_str() + space + 1);
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequal(text.substr(0, prefix.size()), prefix);
}

// `location` taken against `base`: the absolute URL, empty when it is none.
std::string resolve_url(const std::string& base, const std::string& location) {
  std::string out;
  CURLU* url = curl_url();
  char* text = nullptr;
  if (url && curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK)
    out = text;
  curl_free(text);
  curl_url_cleanup(url);
  return out;
}

// Whether a final answer is a hop to follow, as WinHTTP's default policy decides: 301, 302,
// 303, 307 or 308 with a Location, unless following is off (the answer is then the
// caller's). 0, or the failure that ends the request: a target that is no http or https
// URL, a hop from https to http (which the default policy does not follow), or one hop
// more than are followed.
DWORD take_redirect(Request& r, long status) {
  r.hop = false;
  if (r.disabled & WINHTTP_DISABLE_REDIRECTS) return 0;
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return 0;
  std::string location;
  for (const auto& line : r.responseHeaders)
    if (iequal(header_name(line), "Location")) location = header_value(line);
  if (location.empty()) return 0;
  const std::string target = resolve_url(r.currentUrl, location);
  const bool toHttp = starts_with_nocase(target, "http://");
  if (!toHttp && !starts_with_nocase(target, "https://")) return ERROR_WINHTTP_REDIRECT_FAILED;
  if (toHttp && starts_with_nocase(r.currentUrl, "https://")) return ERROR_WINHTTP_REDIRECT_FAILED;
  if (r.hops >= kMostRedirects) return ERROR_WINHTTP_REDIRECT_FAILED;
  r.hop = true;
  r.hopStatus = status;
  r.nextUrl = target;
  return 0;
}

size_t on_header(char* buffer, size_t size, size_t count, void* data) {
  auto& r = *static_cast<Request*>(data);
  const std::string line = trimmed(std::string(buffer, size * count));
  std::lock_guard guard(r.lock);
  touch(r);
  // What comes before the request went out is the proxy's answer to CONNECT.
  std::string& status = r.requestOut ? r.statusLine : r.proxyStatusLine;
  std::vector<std::string>& headers = r.requestOut ? r.responseHeaders : r.proxyHeaders;
  if (line.starts_with("HTTP/")) {
    status = line;
    headers.clear();
  } else if (!line.empty()) {
    headers.push_back(line);
  } else if (r.requestOut && status_of(r.statusLine) >= 200) {
    if (const DWORD failure = take_redirect(r, status_of(r.statusLine))) {
      r.error = failure;
      return 0;  // ends the transfer
    }
    if (!r.hop) {
      r.headersDone = true;
      r.changed.notify_all();
    }
  }
  return size * count;
}

size_t on_write(char* buffer, size_t size, size_t count, void* data) {
  auto& r = *static_cast<Request*>(data);
  std::lock_guard guard(r.lock);
  if (r.closing) return 0;
  if (r.hop || !r.requestOut) return size * count;  // a hop's body or the proxy's: not the caller's
  if (r.received.size() >= kReceiveWindow) {
    r.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  r.received.append(buffer, size * count);
  touch(r);
  r.changed.notify_all();
  return size * count;
}

// The connection stands and the request is about to go out: the callback hears of it
// first and may close the request, which then never goes out.
int on_prerequest(void* data, char*, char*, int, int) {
  auto& r = *static_cast<Request*>(data);
  PCCERT_CONTEXT certificate = nullptr;
  struct curl_tlssessioninfo* session = nullptr;
  if (r.secure && curl_easy_getinfo(r.easy, CURLINFO_TLS_SSL_PTR, &session) == CURLE_OK && session &&
      session->internals) {
    QueryContextAttributesW(reinterpret_cast<PCtxtHandle>(session->internals), SECPKG_ATTR_REMOTE_CERT_CONTEXT,
                            &certificate);
  }
  char* local = nullptr;
  char* remote = nullptr;
  long localPort = 0, remotePort = 0;
  curl_easy_getinfo(r.easy, CURLINFO_LOCAL_IP, &local);
  curl_easy_getinfo(r.easy, CURLINFO_PRIMARY_IP, &remote);
  curl_easy_getinfo(r.easy, CURLINFO_LOCAL_PORT, &localPort);
  curl_easy_getinfo(r.easy, CURLINFO_PRIMARY_PORT, &remotePort);
  {
    std::lock_guard guard(r.lock);
    if (r.certificate) CertFreeCertificateContext(r.certificate);
    r.certificate = certificate;
    r.localIp = local ? local : "";
    r.remoteIp = remote ? remote : "";
    r.localPort = localPort;
    r.remotePort = remotePort;
  }
  notify(r, WINHTTP_CALLBACK_STATUS_SENDING_REQUEST, nullptr, 0, From::Transfer);
  std::lock_guard guard(r.lock);
  if (r.closing) return CURL_PREREQFUNC_ABORT;
  r.sending = true;
  r.requestOut = true;
  touch(r);
  r.changed.notify_all();
  return CURL_PREREQFUNC_OK;
}

// Runs the transfer of one hop until it ends; its result.
CURLcode perform(Request& r) {
  int running = 1;
  while (running) {
    {
      std::unique_lock guard(r.lock);
      if (r.closing) break;
      // Paused for the caller: resume once it wrote or read.
      if (r.paused && r.wake) {
        r.paused = r.wake = false;
        guard.unlock();
        curl_easy_pause(r.easy, CURLPAUSE_CONT);
        guard.lock();
      }
      const auto idle = std::chrono::steady_clock::now() - r.lastActivity;
      const int limit = r.sending && !r.paused ? r.session.receiveTimeout : 0;
      if (limit > 0 && idle > std::chrono::milliseconds(limit)) {
        r.error = ERROR_WINHTTP_TIMEOUT;
        break;
      }
    }
    if (curl_multi_perform(r.multi, &running) != CURLM_OK) break;
    if (!running) break;
    curl_multi_poll(r.multi, nullptr, 0, 50, nullptr);
  }
  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(r.multi, &left))
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  return result;
}

// "scheme://host:port" of a URL, to tell whether a hop leaves the server.
std::string origin_of(const std::string& text) {
  std::string out;
  CURLU* url = curl_url();
  char* part = nullptr;
  if (url && curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    for (CURLUPart which : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      if (curl_url_get(url, which, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) out += std::string(part) + "|";
      curl_free(part);
      part = nullptr;
    }
  }
  curl_url_cleanup(url);
  return out;
}

// The transfer's header list of `lines` (the slist lives as long as the easy handle). The
// headers libcurl would add of its own that WinHTTP does not send go unless the caller set
// them: a form's Content-Type on a POST, "Accept: */*" and "Expect: 100-continue".
void set_header_list(CURL* easy, const std::vector<std::string>& lines) {
  curl_slist* previous = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &previous);
  curl_slist* list = nullptr;
  for (const auto& line : lines) list = curl_slist_append(list, line.c_str());
  for (const char* name : {"Content-Type", "Accept", "Expect"}) {
    const auto named = [&](const std::string& line) { return iequal(header_name(line), name); };
    if (std::none_of(lines.begin(), lines.end(), named)) list = curl_slist_append(list, (std::string(name) + ":").c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, list);
  curl_slist_free_all(previous);
}

// After an answer that is a hop, the next request on the same handle: 303 (and 301 or
// 302 after a POST) becomes a GET without a body, the others keep the method and send
// the body again. A hop to another server takes no credentials of this one with it.
// False when there is no hop to take (or it cannot be: the body is no longer kept).
bool next_hop(Request& r) {
  std::wstring announced;
  bool toGet = false, elsewhere = false;
  {
    std::lock_guard guard(r.lock);
    if (!r.hop || r.closing || r.error) return false;
    toGet = r.verb != "HEAD" && (r.hopStatus == 303 || ((r.hopStatus == 301 || r.hopStatus == 302) && r.verb == "POST"));
    if (!toGet && r.hasBody && !r.bodyKept) {
      r.error = ERROR_WINHTTP_RESEND_REQUEST;
      return false;
    }
    elsewhere = origin_of(r.currentUrl) != origin_of(r.nextUrl);
    ++r.hops;
    r.hop = r.requestOut = r.paused = r.wake = false;
    r.statusLine.clear();
    r.responseHeaders.clear();
    r.proxyStatusLine.clear();
    r.proxyHeaders.clear();
    r.currentUrl = r.nextUrl;
    if (toGet) {
      r.verb = "GET";
      r.hasBody = false;
      r.upload.clear();
      r.uploadEnded = true;
    } else if (r.hasBody) {
      r.upload = r.keptBody;
    }
    std::erase_if(r.requestHeaders, [&](const std::string& line) {
      const std::string name = header_name(line);
      return (toGet && (iequal(name, "Transfer-Encoding") || iequal(name, "Content-Type"))) ||
             (elsewhere && (iequal(name, "Authorization") || iequal(name, "Cookie")));
    });
    announced = from_utf8(r.currentUrl);
  }
  curl_multi_remove_handle(r.multi, r.easy);
  curl_easy_setopt(r.easy, CURLOPT_URL, r.currentUrl.c_str());
  if (toGet) {
    curl_easy_setopt(r.easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(r.easy, CURLOPT_HTTPGET, 1L);
  }
  if (elsewhere) {
    curl_easy_setopt(r.easy, CURLOPT_HTTPAUTH, CURLAUTH_NONE);
    curl_easy_setopt(r.easy, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(r.easy, CURLOPT_PASSWORD, nullptr);
  }
  set_header_list(r.easy, r.requestHeaders);
  curl_multi_add_handle(r.multi, r.easy);
  notify(r, WINHTTP_CALLBACK_STATUS_REDIRECT, announced.data(), static_cast<DWORD>(announced.size()), From::Transfer);
  return true;
}

// Holds the request while it runs: the last reference may go on this thread (a callback
// that closed the request), never while libcurl is inside a call.
void run_transfer(std::shared_ptr<Request> held) {
  Request* r = held.get();
  CURLcode result = perform(*r);
  while (result == CURLE_OK && next_hop(*r)) result = perform(*r);
  long verifyResult = 0;
  if (result == CURLE_PEER_FAILED_VERIFICATION) curl_easy_getinfo(r->easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
  std::lock_guard guard(r->lock);
  if (result == CURLE_PEER_FAILED_VERIFICATION) r->secureFailure = secure_failure_of(verifyResult);
  // A proxy that refused the tunnel answered in the server's place, as WinHTTP shows it:
  // its status and headers are the response's (the body stays with the proxy).
  if (result != CURLE_OK && !r->error && !r->requestOut && status_of(r->proxyStatusLine) >= 300) {
    r->statusLine = r->proxyStatusLine;
    r->responseHeaders = r->proxyHeaders;
    r->headersDone = true;
    result = CURLE_OK;
  }
  if (!r->error && result != CURLE_OK) r->error = error_of(result);
  if (!r->error && !r->headersDone && !r->closing) r->error = ERROR_WINHTTP_CONNECTION_ERROR;
  r->finished = true;
  r->changed.notify_all();
}

// Ends the transfer; calls waiting on it fail.
void close_request(Request& r) {
  {
    std::lock_guard guard(r.lock);
    r.closing = true;
    r.changed.notify_all();
  }
  if (r.multi) curl_multi_wakeup(r.multi);
}

Request::~Request() {
  close_request(*this);
  dispatcher->close();
  // The last reference can go on the transfer thread itself, once its transfer ended.
  if (worker.joinable()) {
    if (worker.get_id() == std::this_thread::get_id()) worker.detach();
    else worker.join();
  }
  if (easy) {
    curl_slist* headerList = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &headerList);
    if (multi) curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
  }
  if (multi) curl_multi_cleanup(multi);
  if (certificate) CertFreeCertificateContext(certificate);
}

void wake(Request& r) {
  r.wake = true;
  if (r.multi) curl_multi_wakeup(r.multi);
}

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
bool wait_for_data(Request& r, std::unique_lock<std::mutex>& guard) {
  r.changed.wait(guard, [&] { return r.closing || !r.received.empty() || r.finished; });
  if (r.closing) return fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (r.received.empty() && r.error) return fail(r.error);
  return true;
}

long min_tls(DWORD protocols) {
  if (protocols & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1) return CURL_SSLVERSION_TLSv1_0;
  if (protocols & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1) return CURL_SSLVERSION_TLSv1_1;
  if (protocols & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2) return CURL_SSLVERSION_TLSv1_2;
  return CURL_SSLVERSION_TLSv1_3;
}

long max_tls(DWORD protocols) {
  if (protocols & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3) return CURL_SSLVERSION_MAX_TLSv1_3;
  if (protocols & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2) return CURL_SSLVERSION_MAX_TLSv1_2;
  if (protocols & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1) return CURL_SSLVERSION_MAX_TLSv1_1;
  return CURL_SSLVERSION_MAX_TLSv1_0;
}

// The proxy text as libcurl takes it: "" for none.
std::string proxy_of(DWORD access, const std::string& text) {
  return access == WINHTTP_ACCESS_TYPE_NO_PROXY ? std::string() : text;
}

// The machine's proxy setting, "" for none.
std::string machine_proxy() {
  wchar_t value[512];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kq::machine::proxy::kKey, kq::machine::proxy::kValue,
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value, &size) != ERROR_SUCCESS)
    return {};
  return to_utf8(value);
}

bool start(const std::shared_ptr<Request>& request, const std::vector<std::string>& extra, uint64_t total) {
  Request& r = *request;
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  r.easy = easy;
  r.multi = multi;
  r.requestHeaders = r.headers;
  r.requestHeaders.insert(r.requestHeaders.end(), extra.begin(), extra.end());
  set_header_list(easy, r.requestHeaders);
  r.currentUrl = r.url;
  curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, r.session.agent.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed hop by hop here (next_hop), as WinHTTP decides them.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, r.httpVersion);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(r.session.connectTimeout, 0)));
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, min_tls(r.session.protocols) | max_tls(r.session.protocols));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER,
                   (r.security & (SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                                  SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE))
                       ? 0L
                       : 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, (r.security & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) ? 0L : 2L);
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS,
                   (r.enabled & WINHTTP_ENABLE_SSL_REVOCATION) ? 0L : long(CURLSSLOPT_NO_REVOKE));
  const DWORD access = r.proxySet ? r.proxyAccess : r.session.access;
  const std::string proxy = proxy_of(access, r.proxySet ? r.proxy : r.session.proxy);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  // The proxy's answers to CONNECT reach on_header before the request goes out: a
  // refusal among them becomes the response when the tunnel fails.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 0L);
  if (!proxy.empty() && r.proxyAuth) {
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, r.proxyAuth);
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, r.proxyUser.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, r.proxyPassword.c_str());
  }
  if (r.serverAuth) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, r.serverAuth);
    curl_easy_setopt(easy, CURLOPT_USERNAME, r.serverUser.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, r.serverPassword.c_str());
  }
  if (r.verb == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (r.verb == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (!r.hasBody && r.verb != "POST" && r.verb != "PUT") {
    // No body, and none announced: DELETE, OPTIONS, PATCH and others go without a length.
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.verb.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (r.verb != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.verb.c_str());
    if (r.hasBody) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       r.chunkedByCaller ? curl_off_t(-1) : static_cast<curl_off_t>(total));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_read);
      curl_easy_setopt(easy, CURLOPT_READDATA, &r);
    } else {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    }
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_prerequest);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &r);
  curl_multi_add_handle(multi, easy);
  touch(r);
  r.started = true;
  r.worker = std::thread(run_transfer, request);
  return true;
}

// A numeric address and port as Windows lays out SOCKADDR_IN and SOCKADDR_IN6.
bool socket_address(const std::string& ip, long port, SOCKADDR_STORAGE& out) {
  out = {};
  auto* bytes = reinterpret_cast<unsigned char*>(&out);
  bytes[2] = static_cast<unsigned char>(port >> 8);
  bytes[3] = static_cast<unsigned char>(port);
  const std::wstring text = from_utf8(ip);
  constexpr ADDRESS_FAMILY kInet = 2, kInet6 = 23;
  if (InetPtonW(kInet, text.c_str(), bytes + 4) == 1) {
    out.ss_family = kInet;
    return true;
  }
  if (InetPtonW(kInet6, text.c_str(), bytes + 8) == 1) {
    out.ss_family = kInet6;
    return true;
  }
  return false;
}

std::string narrow(LPCWSTR text) { return text ? to_utf8(text) : std::string(); }

// The caller's header text; `length` ~0 means terminated.
std::wstring block_of(LPCWSTR text, DWORD length) {
  if (!text) return {};
  return length == static_cast<DWORD>(-1) ? std::wstring(text) : std::wstring(text, length);
}

// Writes a wide text and its terminator into the caller's buffer; sizes in bytes.
BOOL hand_text(const std::wstring& text, LPVOID buffer, LPDWORD length) {
  const DWORD needed = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  if (!buffer || *length < needed) {
    *length = needed;
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, text.c_str(), needed);
  *length = needed - sizeof(wchar_t);
  return TRUE;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" as a system time.
bool parse_http_date(const std::string& text, SYSTEMTIME& out) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  const size_t comma = text.find(',');
  if (comma == std::string::npos ||
      std::sscanf(text.c_str() + comma + 1, " %d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6)
    return false;
  for (WORD m = 0; m < 12; ++m) {
    if (std::strcmp(month, kMonths[m]) != 0) continue;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = m;
    tm.tm_mday = day;
    const time_t t = timegm(&tm);
    std::tm check{};
    gmtime_r(&t, &check);
    out = SYSTEMTIME{static_cast<WORD>(year), static_cast<WORD>(m + 1), static_cast<WORD>(check.tm_wday),
                     static_cast<WORD>(day),  static_cast<WORD>(hour),  static_cast<WORD>(minute),
                     static_cast<WORD>(second), 0};
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

HINTERNET WINAPI WinHttpOpen(LPCWSTR agent, DWORD access, LPCWSTR proxy, LPCWSTR, DWORD flags) {
  if ((flags & ~WINHTTP_FLAG_ASYNC) ||
      (access != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY && access != WINHTTP_ACCESS_TYPE_NO_PROXY &&
       access != WINHTTP_ACCESS_TYPE_NAMED_PROXY && access != WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) ||
      (access == WINHTTP_ACCESS_TYPE_NAMED_PROXY && (!proxy || !*proxy))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto session = std::make_shared<Session>();
  session->agent = narrow(agent);
  session->access = access;
  // The default and the automatic proxy are the machine's, as it stands at the open.
  session->proxy = access == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? narrow(proxy) : machine_proxy();
  session->async = flags & WINHTTP_FLAG_ASYNC;
  return publish(session);
}

HINTERNET WINAPI WinHttpConnect(HINTERNET handle, LPCWSTR server, INTERNET_PORT port, DWORD) {
  const auto session = lookup<Session>(handle, Kind::Session);
  if (!session) return nullptr;
  if (!server || !*server) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto connect = std::make_shared<Connect>();
  connect->settings = *session;
  inherit(*connect, *session);
  connect->host = narrow(server);
  connect->port = port;
  return publish(connect);
}

HINTERNET WINAPI WinHttpOpenRequest(HINTERNET handle, LPCWSTR verb, LPCWSTR object, LPCWSTR, LPCWSTR, LPCWSTR*,
                                    DWORD flags) {
  const auto connect = lookup<Connect>(handle, Kind::Connect);
  if (!connect) return nullptr;
  auto request = std::make_shared<Request>();
  request->session = connect->settings;
  inherit(*request, *connect);
  request->secure = flags & WINHTTP_FLAG_SECURE;
  request->verb = verb && *verb ? narrow(verb) : "GET";
  const INTERNET_PORT port =
      connect->port ? connect->port : (request->secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
  std::string path = narrow(object);
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  const bool literal6 = connect->host.find(':') != std::string::npos;
  request->url = std::string(request->secure ? "https://" : "http://") + (literal6 ? "[" : "") + connect->host +
                 (literal6 ? "]" : "") + ":" + std::to_string(port) + path;
  return publish(request);
}

BOOL WINAPI WinHttpCloseHandle(HINTERNET handle) {
  std::shared_ptr<Internet> object;
  {
    std::lock_guard guard(g_handles_lock);
    const auto found = g_handles.find(static_cast<Internet*>(handle));
    if (found == g_handles.end()) return fail(ERROR_INVALID_HANDLE);
    object = std::move(found->second);
    g_handles.erase(found);
  }
  if (object->kind != Kind::Request) {
    notify(*object, handle, 0, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, &handle, sizeof handle);
    return TRUE;
  }
  auto request = std::static_pointer_cast<Request>(object);
  close_request(*request);
  // After whatever the request still reports: the completions queued before the close,
  // and a report the transfer thread is making.
  if (request->session.async) request->dispatcher->post([request] { close_due(*request); });
  else close_due(*request);
  return TRUE;
}

WINHTTP_STATUS_CALLBACK WINAPI WinHttpSetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback,
                                                        DWORD notifications, DWORD_PTR) {
  const std::shared_ptr<Internet> object = lookup_any(handle);
  if (!object) return WINHTTP_INVALID_STATUS_CALLBACK;
  std::lock_guard guard(g_handles_lock);
  const WINHTTP_STATUS_CALLBACK previous = object->callback;
  object->callback = callback;
  object->notifications = callback ? notifications : 0;
  return previous;
}

BOOL WINAPI WinHttpSetTimeouts(HINTERNET handle, int, int connect, int send, int receive) {
  const std::shared_ptr<Internet> object = lookup_any(handle);
  if (!object) return FALSE;
  Session* session = nullptr;
  if (object->kind == Kind::Session) session = static_cast<Session*>(object.get());
  else if (object->kind == Kind::Request) session = &static_cast<Request&>(*object).session;
  else return fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  if (connect < -1 || send < -1 || receive < -1) return fail(ERROR_INVALID_PARAMETER);
  // -1 is no limit, as 0 is to libcurl and to the transfer's own watch.
  session->connectTimeout = connect < 0 ? 0 : connect;
  session->sendTimeout = send < 0 ? 0 : send;
  session->receiveTimeout = receive < 0 ? 0 : receive;
  return TRUE;
}

BOOL WINAPI WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
  const std::shared_ptr<Internet> object = lookup_any(handle);
  if (!object) return FALSE;
  const bool dword = option == WINHTTP_OPTION_SECURE_PROTOCOLS || option == WINHTTP_OPTION_DISABLE_FEATURE ||
                     option == WINHTTP_OPTION_ENABLE_FEATURE || option == WINHTTP_OPTION_SECURITY_FLAGS;
  if (!buffer || (dword && length < sizeof(DWORD))) return fail(ERROR_INVALID_PARAMETER);
  const DWORD value = dword ? *static_cast<DWORD*>(buffer) : 0;
  if (option == WINHTTP_OPTION_SECURE_PROTOCOLS) {
    if (object->kind != Kind::Session) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    constexpr DWORD kKnown = WINHTTP_FLAG_SECURE_PROTOCOL_SSL2 | WINHTTP_FLAG_SECURE_PROTOCOL_SSL3 |
                             WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1 |
                             WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    // SSL 2 and 3 are not offered by the machine's TLS.
    constexpr DWORD kOffered = kKnown & ~(WINHTTP_FLAG_SECURE_PROTOCOL_SSL2 | WINHTTP_FLAG_SECURE_PROTOCOL_SSL3);
    if (value & ~kKnown || !(value & kOffered)) return fail(ERROR_INVALID_PARAMETER);
    static_cast<Session&>(*object).protocols = value & kOffered;
    return TRUE;
  }
  if (object->kind != Kind::Request) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  auto& r = static_cast<Request&>(*object);
  if (r.started) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  switch (option) {
    case WINHTTP_OPTION_PROXY: {
      if (length < sizeof(WINHTTP_PROXY_INFO)) return fail(ERROR_INVALID_PARAMETER);
      const auto* info = static_cast<WINHTTP_PROXY_INFO*>(buffer);
      r.proxySet = true;
      r.proxyAccess = info->dwAccessType;
      r.proxy = info->dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? narrow(info->lpszProxy) : machine_proxy();
      return TRUE;
    }
    case WINHTTP_OPTION_CONTEXT_VALUE:
      if (length < sizeof(DWORD_PTR)) return fail(ERROR_INVALID_PARAMETER);
      r.context = *static_cast<DWORD_PTR*>(buffer);
      return TRUE;
    case WINHTTP_OPTION_HTTP_VERSION: {
      if (length < sizeof(HTTP_VERSION_INFO)) return fail(ERROR_INVALID_PARAMETER);
      const auto* version = static_cast<HTTP_VERSION_INFO*>(buffer);
      const DWORD v = version->dwMajorVersion << 8 | version->dwMinorVersion;
      if (v == 0x100) r.httpVersion = CURL_HTTP_VERSION_1_0;
      else if (v == 0x101) r.httpVersion = CURL_HTTP_VERSION_1_1;
      else if (v == 0x200) r.httpVersion = CURL_HTTP_VERSION_2TLS;
      else return fail(ERROR_INVALID_PARAMETER);
      return TRUE;
    }
    case WINHTTP_OPTION_DISABLE_FEATURE:
      r.disabled |= value;
      return TRUE;
    case WINHTTP_OPTION_ENABLE_FEATURE:
      r.enabled |= value;
      return TRUE;
    case WINHTTP_OPTION_SECURITY_FLAGS:
      r.security = value;
      return TRUE;
    default:
      return fail(ERROR_WINHTTP_INVALID_OPTION);
  }
}

BOOL WINAPI WinHttpQueryOption(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD length) {
  const auto r = lookup<Request>(handle, Kind::Request);
  if (!r) return FALSE;
  if (!length) return fail(ERROR_INVALID_PARAMETER);
  std::lock_guard guard(r->lock);
  switch (option) {
    case WINHTTP_OPTION_SECURITY_FLAGS:
      if (!buffer || *length < sizeof(DWORD)) {
        *length = sizeof(DWORD);
        return fail(ERROR_INSUFFICIENT_BUFFER);
      }
      *static_cast<DWORD*>(buffer) = r->security;
      *length = sizeof(DWORD);
      return TRUE;
    case WINHTTP_OPTION_CONNECTION_INFO: {
      if (!buffer || *length < sizeof(WINHTTP_CONNECTION_INFO)) {
        *length = sizeof(WINHTTP_CONNECTION_INFO);
        return fail(ERROR_INSUFFICIENT_BUFFER);
      }
      if (r->remoteIp.empty()) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
      WINHTTP_CONNECTION_INFO info{};
      info.cbSize = sizeof info;
      if (!socket_address(r->localIp, r->localPort, info.LocalAddress) ||
          !socket_address(r->remoteIp, r->remotePort, info.RemoteAddress))
        return fail(ERROR_INVALID_DATA);
      std::memcpy(buffer, &info, sizeof info);
      *length = sizeof info;
      return TRUE;
    }
    case WINHTTP_OPTION_SERVER_CERT_CONTEXT:
      if (!buffer || *length < sizeof(PCCERT_CONTEXT)) {
        *length = sizeof(PCCERT_CONTEXT);
        return fail(ERROR_INSUFFICIENT_BUFFER);
      }
      if (!r->certificate) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
      *static_cast<PCCERT_CONTEXT*>(buffer) = CertDuplicateCertificateContext(r->certificate);
      *length = sizeof(PCCERT_CONTEXT);
      return TRUE;
    default:
      return fail(ERROR_WINHTTP_INVALID_OPTION);
  }
}

BOOL WINAPI WinHttpSetCredentials(HINTERNET handle, DWORD target, DWORD scheme, LPCWSTR user, LPCWSTR password,
                                  LPVOID) {
  const auto r = lookup<Request>(handle, Kind::Request);
  if (!r) return FALSE;
  long method = 0;
  switch (scheme) {
    case WINHTTP_AUTH_SCHEME_BASIC: method = CURLAUTH_BASIC; break;
    case WINHTTP_AUTH_SCHEME_NTLM: method = CURLAUTH_NTLM; break;
    case WINHTTP_AUTH_SCHEME_DIGEST: method = CURLAUTH_DIGEST; break;
    case WINHTTP_AUTH_SCHEME_NEGOTIATE: method = CURLAUTH_NEGOTIATE; break;
    default: return fail(ERROR_INVALID_PARAMETER);
  }
  if (target == WINHTTP_AUTH_TARGET_PROXY) {
    r->proxyAuth = method;
    r->proxyUser = narrow(user);
    r->proxyPassword = narrow(password);
  } else if (target == WINHTTP_AUTH_TARGET_SERVER) {
    r->serverAuth = method;
    r->serverUser = narrow(user);
    r->serverPassword = narrow(password);
  } else {
    return fail(ERROR_INVALID_PARAMETER);
  }
  return TRUE;
}

BOOL WINAPI WinHttpAddRequestHeaders(HINTERNET handle, LPCWSTR headers, DWORD length, DWORD modifiers) {
  const auto r = lookup<Request>(handle, Kind::Request);
  if (!r) return FALSE;
  if (!headers) return fail(ERROR_INVALID_PARAMETER);
  for (std::string& line : header_lines(block_of(headers, length))) {
    const std::string name = header_name(line);
    auto same = r->headers.end();
    for (auto it = r->headers.begin(); it != r->headers.end(); ++it)
      if (iequal(header_name(*it), name)) same = it;
    if (same != r->headers.end() && (modifiers & WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA)) {
      *same = name + ": " + header_value(*same) + ", " + header_value(line);
    } else if (same != r->headers.end() && (modifiers & WINHTTP_ADDREQ_FLAG_REPLACE)) {
      *same = line;
    } else {
      r->headers.push_back(line);
    }
  }
  return TRUE;
}

BOOL WINAPI WinHttpSendRequest(HINTERNET handle, LPCWSTR headers, DWORD length, LPVOID optional,
                               DWORD optionalLength, DWORD total, DWORD_PTR context) {
  const auto r = lookup<Request>(handle, Kind::Request);
  if (!r) return FALSE;
  if (r->started) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (optional && optionalLength) return fail(ERROR_NOT_SUPPORTED);
  std::vector<std::string> extra = header_lines(block_of(headers, length));
  uint64_t declared = total;
  for (const auto& line : extra) {
    const std::string name = header_name(line);
    if (iequal(name, "Transfer-Encoding") && iequal(header_value(line), "chunked")) r->chunkedByCaller = true;
    if (iequal(name, "Content-Length")) declared = std::strtoull(header_value(line).c_str(), nullptr, 10);
  }
  if (context) r->context = context;
  {
    std::lock_guard guard(r->lock);
    r->hasBody = r->chunkedByCaller || declared > 0;
    r->bodyLength = r->chunkedByCaller ? UINT64_MAX : declared;
    r->uploadEnded = !r->hasBody;
  }
  // libcurl sets the length itself from what it is told.
  std::erase_if(extra, [](const std::string& line) { return iequal(header_name(line), "Content-Length"); });
  if (!start(r, extra, declared)) return FALSE;
  // Sent once the request goes out, or once an answer came in its place (a proxy's).
  const auto sent = [r] {
    std::unique_lock guard(r->lock);
    return wait_for(*r, guard, [&] { return r->sending || r->headersDone; });
  };
  if (!r->session.async) return sent();
  r->dispatcher->post([r, sent] {
    if (!sent()) return report_error(*r, API_SEND_REQUEST, GetLastError());
    notify(*r, WINHTTP_CALLBACK_STATUS_REQUEST_SENT);
    notify(*r, WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
  });
  return TRUE;
}

BOOL WINAPI WinHttpWriteData(HINTERNET handle, LPCVOID buffer, DWORD size, LPDWORD written) {
  const auto r = lookup<Request>(handle, Kind::Request);
  if (!r) return FALSE;
  if (!buffer && size) return fail(ERROR_INVALID_PARAMETER);
  std::unique_lock guard(r->lock);
  if (!r->started || !r->hasBody || r->uploadEnded) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  const auto* bytes = static_cast<const char*>(buffer);
  std::string piece;
  if (r->chunkedByCaller) {
    unframe(*r, bytes, size, piece);
  } else {
    const uint64_t room = r->bodyLength - r->bodyWritten;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(room, size));
    piece.assign(bytes, n);
    r->bodyWritten += n;
    if (r->bodyWritten == r->bodyLength) r->uploadEnded = true;
  }
  r->upload += piece;
  // Kept for a redirect that sends the body again, while it is small enough.
  if (r->bodyKept && r->keptBody.size() + piece.size() > kKeptBody) {
    r->bodyKept = false;
    std::string().swap(r->keptBody);
  }
  if (r->bodyKept) r->keptBody += piece;
  wake(*r);
  r->changed.notify_all();
  guard.unlock();
  // Done once the transfer took it all (or the whole response came without it): the
  // caller's buffer stays its own.
  const auto taken = [r] {
    std::unique_lock guard(r->lock);
    return wait_for(*r, guard, [&] { return r->upload.empty() || (r->finished && r->headersDone); });
  };
  if (!r->session.async) {
    if (!taken()) return FALSE;
    if (written) *written = size;
    return TRUE;
  }
  if (written) *written = 0;
  r->dispatcher->post([r, taken, size] {
    if (!taken()) return report_error(*r, API_WRITE_DATA, GetLastError());
    notify_dword(*r, WINHTTP_CALLBACK_STATUS_REQUEST_SENT, size);
    notify_dword(*r, WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE, size);
  });
  return TRUE;
}

BOOL WINAPI WinHttpReceiveResponse(HINTERNET handle, LPVOID) {
  const auto r = lookup<Request>(handle, Kind::Request);
  if (!r) return FALSE;
  std::unique_lock guard(r->lock);
  if (!r->started) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (!r->uploadEnded) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  guard.unlock();
  const auto received = [r] {
    std::unique_lock guard(r->lock);
    return wait_for(*r, guard, [&] { return r->headersDone; });
  };
  if (!r->session.async) return received();
  r->dispatcher->post([r, received] {
    if (!received()) return report_error(*r, API_RECEIVE_RESPONSE, GetLastError());
    notify_dword(*r, WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED, 0);
    notify(*r, WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
  });
  return TRUE;
}

BOOL WINAPI WinHttpQueryHeaders(HINTERNET handle, DWORD level, LPCWSTR name, LPVOID buffer, LPDWORD length,
                                LPDWORD index) {
  const auto r = lookup<Request>(handle, Kind::Request);
  if (!r) return FALSE;
  if (!length || (index && *index != 0)) return fail(ERROR_INVALID_PARAMETER);
  std::lock_guard guard(r->lock);
  if (!r->headersDone) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  const DWORD modifiers = level & 0xF0000000;
  const DWORD info = level & 0x0000FFFF;
  std::string value;
  bool found = true;
  const auto header = [&](std::string_view wanted) {
    for (const auto& line : r->responseHeaders)
      if (iequal(header_name(line), wanted)) return value = header_value(line), true;
    return false;
  };
  switch (info) {
    case WINHTTP_QUERY_STATUS_CODE: {
      const size_t space = r->statusLine.find(' ');
      value = space == std::string::npos ? "" : r->statusLine.substr(space + 1, 3);
      break;
    }
    case WINHTTP_QUERY_STATUS_TEXT: {
      const size_t space = r->statusLine.find(' ');
      value = space == std::string::npos || space + 4 >= r->statusLine.size() ? "" : r->statusLine.substr(space + 5);
      break;
    }
    case WINHTTP_QUERY_RAW_HEADERS_CRLF:
      value = r->statusLine + "\r\n";
      for (const auto& line : r->responseHeaders) value += line + "\r\n";
      value += "\r\n";
      break;
    case WINHTTP_QUERY_CONTENT_LENGTH: found = header("Content-Length"); break;
    case WINHTTP_QUERY_LAST_MODIFIED: found = header("Last-Modified"); break;
    case WINHTTP_QUERY_CUSTOM: found = name && header(narrow(name)); break;
    default: return fail(ERROR_INVALID_PARAMETER);
  }
  if (!found) return fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
  if (modifiers & WINHTTP_QUERY_FLAG_NUMBER) {
    if (!buffer || *length < sizeof(DWORD)) {
      *length = sizeof(DWORD);
      return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    *static_cast<DWORD*>(buffer) = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
    *length = sizeof(DWORD);
    return TRUE;
  }
  if (modifiers & WINHTTP_QUERY_FLAG_SYSTEMTIME) {
    SYSTEMTIME time{};
    if (!parse_http_date(value, time)) return fail(ERROR_INVALID_DATA);
    if (!buffer || *length < sizeof(SYSTEMTIME)) {
      *length = sizeof(SYSTEMTIME);
      return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    *static_cast<SYSTEMTIME*>(buffer) = time;
    *length = sizeof(SYSTEMTIME);
    return TRUE;
  }
  return hand_text(from_utf8(value), buffer, length);
}

BOOL WINAPI WinHttpQueryDataAvailable(HINTERNET handle, LPDWORD available) {
  const auto r = lookup<Request>(handle, Kind::Request);
  if (!r) return FALSE;
  {
    std::lock_guard guard(r->lock);
    if (!r->headersDone) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  }
  const auto query = [r](DWORD& count) {
    std::unique_lock guard(r->lock);
    if (!wait_for_data(*r, guard)) return false;
    count = static_cast<DWORD>(std::min<size_t>(r->received.size(), 0x7FFFFFFF));
    return true;
  };
  if (!r->session.async) {
    DWORD count = 0;
    if (!query(count)) return FALSE;
    if (available) *available = count;
    return TRUE;
  }
  r->dispatcher->post([r, query] {
    DWORD count = 0;
    if (!query(count)) return report_error(*r, API_QUERY_DATA_AVAILABLE, GetLastError());
    notify_dword(*r, WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE, count);
  });
  return TRUE;
}

BOOL WINAPI WinHttpReadData(HINTERNET handle, LPVOID buffer, DWORD size, LPDWORD read) {
  const auto r = lookup<Request>(handle, Kind::Request);
  if (!r) return FALSE;
  if (!buffer && size) return fail(ERROR_INVALID_PARAMETER);
  {
    std::lock_guard guard(r->lock);
    if (!r->headersDone) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  }
  const auto take = [r, buffer, size](DWORD& count) {
    std::unique_lock guard(r->lock);
    if (!wait_for_data(*r, guard)) return false;
    const size_t n = std::min<size_t>(size, r->received.size());
    std::memcpy(buffer, r->received.data(), n);
    r->received.erase(0, n);
    if (r->paused) wake(*r);
    count = static_cast<DWORD>(n);
    return true;
  };
  if (!r->session.async) {
    DWORD count = 0;
    if (!take(count)) return FALSE;
    if (read) *read = count;
    return TRUE;
  }
  if (read) *read = 0;
  r->dispatcher->post([r, take, buffer] {
    DWORD count = 0;
    if (!take(count)) return report_error(*r, API_READ_DATA, GetLastError());
    notify(*r, WINHTTP_CALLBACK_STATUS_READ_COMPLETE, buffer, count);
  });
  return TRUE;
}

}  // extern "C"
