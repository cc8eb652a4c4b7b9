// A WinHTTP request's transfer over libcurl: a multi handle on a thread of its own that
// takes the caller's body as it is written, follows redirects hop by hop, keeps the final
// response's headers and reads its body ahead of the caller within a window.
#include <windows.h>
#define SECURITY_WIN32
#include <sspi.h>
#include <schannel.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kq/machine/text.h"
#include "winhttp_internal.h"

using kq::text::from_utf8;
using kq::text::to_utf8;

namespace kq::winhttp {

namespace {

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

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  size_t start = 0;
  while (start < s.size() && s[start] == ' ') ++start;
  return s.substr(start);
}

}  // namespace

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

namespace {

void touch(Request& r) { r.lastActivity = std::chrono::steady_clock::now(); }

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

}  // namespace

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

// Until bytes are there or the transfer ended; FALSE with the error when it failed
// before any were.
bool wait_for_data(Request& r, std::unique_lock<std::mutex>& guard) {
  r.changed.wait(guard, [&] { return r.closing || !r.received.empty() || r.finished; });
  if (r.closing) return fail(ERROR_WINHTTP_OPERATION_CANCELLED);
  if (r.received.empty() && r.error) return fail(r.error);
  return true;
}

namespace {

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

}  // namespace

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
  // A body goes out whatever the verb (HEAD takes none: WinHttpSendRequest refuses it).
  if (r.verb == "GET" && !r.hasBody) {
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

}  // namespace kq::winhttp
