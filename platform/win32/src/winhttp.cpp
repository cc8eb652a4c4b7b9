// WinHTTP's calls over the transfers of winhttp_transfer.cpp: the session, connection and
// request handles, their options and status callbacks, and the calls that hand bytes to a
// request's transfer and wait on its progress. In asynchronous mode the same waits run in
// order on the request's own dispatch thread, which reports each completion to the status
// callback. Names and trust come from the machine through the host hooks.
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
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "kq/machine/proxy.h"
#include "kq/machine/text.h"
#include "winhttp_internal.h"

using kq::text::from_utf8;
using kq::text::to_utf8;

namespace kq::winhttp {

namespace {

// A call holds its object while it runs, so a handle closed meanwhile by another thread
// goes away when that call returns.
std::mutex g_handles_lock;
// Owns every open object, keyed by the raw pointer that callers hold as their HINTERNET. An entry
// lives until WinHttpCloseHandle erases it, and calls in flight keep their own shared_ptr copies.
std::map<Internet*, std::shared_ptr<Internet>> g_handles;

// Looks a handle up under the registry lock and returns a shared copy. An unknown or already
// closed handle sets ERROR_INVALID_HANDLE and yields null.
std::shared_ptr<Internet> lookup_any(HINTERNET handle) {
  std::lock_guard guard(g_handles_lock);
  const auto found = g_handles.find(static_cast<Internet*>(handle));
  if (found == g_handles.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return found->second;
}

// The kind is checked before the cast, so static_pointer_cast only ever sees a matching object. A
// null from lookup_any passes through as null, and the error it set is kept.
template <class T>
std::shared_ptr<T> lookup(HINTERNET handle, Kind kind) {
  std::shared_ptr<Internet> object = lookup_any(handle);
  if (object && object->kind != kind) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return std::static_pointer_cast<T>(object);
}

// Copies the callback and its mask under the lock WinHttpSetStatusCallback writes them with, so a
// child never sees one without the other.
void inherit(Internet& child, const Internet& parent) {
  std::lock_guard guard(g_handles_lock);
  child.callback = parent.callback;
  child.notifications = parent.notifications;
}

// The object's own address becomes the handle, and the map takes ownership until the handle is
// closed.
HINTERNET publish(std::shared_ptr<Internet> object) {
  std::lock_guard guard(g_handles_lock);
  Internet* key = object.get();
  g_handles.emplace(key, std::move(object));
  return key;
}

// Calls the handle's callback when it asked for `status`; never under a lock.
void notify(Internet& object, HINTERNET handle, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  // The pair is read under the lock but the callback runs after the lock is released. A callback
  // may therefore call WinHttpSetStatusCallback or WinHttpCloseHandle without blocking on
  // g_handles_lock.
  WINHTTP_STATUS_CALLBACK callback = nullptr;
  {
    std::lock_guard guard(g_handles_lock);
    if (object.notifications & status) callback = object.callback;
  }
  if (callback) callback(handle, context, status, info, length);
}

// HANDLE_CLOSING carries a pointer to the handle value itself, with the request's current context.
void report_closing(Request& r) {
  HINTERNET handle = r.handle();
  notify(r, handle, r.context, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, &handle, sizeof handle);
}

}  // namespace

// Lets a call write `return fail(code)` while keeping the code readable through GetLastError.
BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// `reporting` counts the callbacks running for this request, and each one is bracketed by the two
// locked blocks. Once a close is due, no report starts. Reports from the transfer stop as soon as
// closing begins.
void notify(Request& r, DWORD status, void* info, DWORD length, From from) {
  {
    std::lock_guard guard(r.lock);
    if (r.closeDue || (from == From::Transfer && r.closing)) return;
    ++r.reporting;
  }
  notify(r, r.handle(), r.context, status, info, length);
  bool last = false;
  {
    std::lock_guard guard(r.lock);
    // Example: a callback closes its own request. At that point reporting is 1, so close_due only
    // sets closeDue. When the callback returns, reporting drops to 0 and this thread sends
    // HANDLE_CLOSING. closeReported keeps it to one report.
    last = --r.reporting == 0 && r.closeDue && !r.closeReported;
    if (last) r.closeReported = true;
  }
  if (last) report_closing(r);
}

namespace {

// HANDLE_CLOSING is due: reported now, or by the report under way when it ends (a callback
// that closes the request itself included).
void close_due(Request& r) {
  // Pairs with the request-side notify: whichever side sees reporting at 0 with closeDue set
  // claims closeReported and sends HANDLE_CLOSING, so it comes after every other report.
  bool now = false;
  {
    std::lock_guard guard(r.lock);
    r.closeDue = true;
    now = r.reporting == 0 && !r.closeReported;
    if (now) r.closeReported = true;
  }
  if (now) report_closing(r);
}

// The value lives on this frame, so a callback may read it only while it runs.
void notify_dword(Request& r, DWORD status, DWORD value) { notify(r, status, &value, sizeof value); }

// A failed asynchronous call: the certificate's flags first when TLS refused it.
void report_error(Request& r, DWORD api, DWORD error) {
  // secureFailure is read under the request lock. SECURE_FAILURE goes out before REQUEST_ERROR
  // only when the error is a secure failure and some flag was recorded.
  DWORD flags = 0;
  {
    std::lock_guard guard(r.lock);
    flags = r.secureFailure;
  }
  if (error == ERROR_WINHTTP_SECURE_FAILURE && flags) notify_dword(r, WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, flags);
  // Fills dwResult with the API that failed and dwError with its code.
  WINHTTP_ASYNC_RESULT result{api, error};
  notify(r, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &result, sizeof result);
}

}  // namespace

}  // namespace kq::winhttp

using namespace kq::winhttp;

namespace {

// The caller's chunk framing taken off, so libcurl frames the data once.
void unframe(Request& r, const char* data, size_t size, std::string& out) {
  // chunkLeft, chunkFrame and lastChunk live on the request, so a frame split across two
  // WinHttpWriteData calls resumes where it stopped. Example "5\r\nhello\r\n0\r\n\r\n": "5\r\n"
  // sets chunkLeft to 5 and "hello" is kept. The next "\r\n" clears the frame, "0\r\n" sets
  // lastChunk, and the final "\r\n" ends the upload.
  for (size_t i = 0; i < size;) {
    if (r.chunkLeft > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(r.chunkLeft, size - i));
      out.append(data + i, n);
      r.chunkLeft -= n;
      i += n;
      continue;
    }
    // Bytes outside chunk data gather into the frame until it ends in CRLF.
    r.chunkFrame.push_back(data[i++]);
    // A frame is "\r\n" after data, then "<hex>\r\n"; the body ends with the "\r\n"
    // after the zero chunk.
    if (r.chunkFrame == "\r\n") {
      r.chunkFrame.clear();
      if (r.lastChunk) r.uploadEnded = true;
      continue;
    }
    if (r.chunkFrame.size() >= 2 && r.chunkFrame.ends_with("\r\n")) {
      // strtoull reads only the leading hex digits, so "1a\r\n" gives 26.
      r.chunkLeft = std::strtoull(r.chunkFrame.c_str(), nullptr, 16);
      if (r.chunkLeft == 0) r.lastChunk = true;
      r.chunkFrame.clear();
    }
  }
}

// The machine's proxy setting, "" for none.
std::string machine_proxy() {
  // The buffer holds 512 wide characters and `size` is in bytes. RRF_SUBKEY_WOW6464KEY reads the
  // 64-bit registry view. A missing, non-string or too long value yields "".
  wchar_t value[512];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kq::machine::proxy::kKey, kq::machine::proxy::kValue,
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value, &size) != ERROR_SUCCESS)
    return {};
  return to_utf8(value);
}

// A numeric address and port as Windows lays out SOCKADDR_IN and SOCKADDR_IN6.
bool socket_address(const std::string& ip, long port, SOCKADDR_STORAGE& out) {
  out = {};
  auto* bytes = reinterpret_cast<unsigned char*>(&out);
  // The port is stored big-endian at bytes 2 and 3. Example: 443 is 0x01BB, so bytes[2] is 0x01
  // and bytes[3] is 0xBB.
  bytes[2] = static_cast<unsigned char>(port >> 8);
  bytes[3] = static_cast<unsigned char>(port);
  const std::wstring text = from_utf8(ip);
  constexpr ADDRESS_FAMILY kInet = 2, kInet6 = 23;
  // An IPv4 address goes at offset 4 and an IPv6 address at offset 8, after the flow info. IPv4 is
  // tried first, and the family is written only after a parse succeeds.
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

// A null text becomes an empty string.
std::string narrow(LPCWSTR text) { return text ? to_utf8(text) : std::string(); }

// The caller's header text; `length` ~0 means terminated.
std::wstring block_of(LPCWSTR text, DWORD length) {
  if (!text) return {};
  // With any other length, exactly that many wide characters are taken, embedded NULs included.
  return length == static_cast<DWORD>(-1) ? std::wstring(text) : std::wstring(text, length);
}

// Writes a wide text and its terminator into the caller's buffer; sizes in bytes.
BOOL hand_text(const std::wstring& text, LPVOID buffer, LPDWORD length) {
  // The terminator counts toward the size needed, but not toward the length reported on success.
  // Example "200": 8 bytes are needed and *length becomes 6. With a null or short buffer, *length
  // reports the 8.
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
  // Only the text after the comma is parsed. The weekday is recomputed from the date through
  // timegm and gmtime_r, so a wrong weekday name is ignored. Month names match case-sensitively;
  // an unknown one returns false. Example "Sun, 06 Nov 1994 08:49:37 GMT" gives month 11 (index
  // 10), day 6, 08:49:37 and 0 milliseconds.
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
  // Rejects any flag but WINHTTP_FLAG_ASYNC, unknown access types, and a named proxy without a
  // name. The bypass list is not read.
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
  // Fixes the session's mode, which decides whether later calls block or post their waits to the
  // dispatcher.
  session->async = flags & WINHTTP_FLAG_ASYNC;
  return publish(session);
}

HINTERNET WINAPI WinHttpConnect(HINTERNET handle, LPCWSTR server, INTERNET_PORT port, DWORD) {
  // Only a session handle is accepted, and an empty server name is refused. The new handle
  // inherits the session's callback and mask as they stand now.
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
  // A null or empty verb becomes GET.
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
    // Erasing under the lock first means no later lookup finds the handle. The object lives on
    // through this local pointer and the copies held by calls still running.
    std::lock_guard guard(g_handles_lock);
    const auto found = g_handles.find(static_cast<Internet*>(handle));
    if (found == g_handles.end()) return fail(ERROR_INVALID_HANDLE);
    object = std::move(found->second);
    g_handles.erase(found);
  }
  if (object->kind != Kind::Request) {
    // Sessions and connections report HANDLE_CLOSING at once, with context 0, through their own
    // callback.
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
  // An unknown handle returns WINHTTP_INVALID_STATUS_CALLBACK. The change touches only this
  // handle: children opened later inherit it, while existing ones keep theirs.
  const std::shared_ptr<Internet> object = lookup_any(handle);
  if (!object) return WINHTTP_INVALID_STATUS_CALLBACK;
  std::lock_guard guard(g_handles_lock);
  const WINHTTP_STATUS_CALLBACK previous = object->callback;
  object->callback = callback;
  // Clearing the callback also clears the mask.
  object->notifications = callback ? notifications : 0;
  return previous;
}

BOOL WINAPI WinHttpSetTimeouts(HINTERNET handle, int, int connect, int send, int receive) {
  // Applies to a session, or to a request's own session settings; a connection handle is refused.
  // The resolve timeout is not read, and values below -1 are invalid.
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
  // A buffer is always required, and the four DWORD options need at least four bytes.
  if (!buffer || (dword && length < sizeof(DWORD))) return fail(ERROR_INVALID_PARAMETER);
  const DWORD value = dword ? *static_cast<DWORD*>(buffer) : 0;
  if (option == WINHTTP_OPTION_SECURE_PROTOCOLS) {
    if (object->kind != Kind::Session) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    constexpr DWORD kKnown = WINHTTP_FLAG_SECURE_PROTOCOL_SSL2 | WINHTTP_FLAG_SECURE_PROTOCOL_SSL3 |
                             WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1 |
                             WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    // SSL 2 and 3 are not offered by the machine's TLS.
    constexpr DWORD kOffered = kKnown & ~(WINHTTP_FLAG_SECURE_PROTOCOL_SSL2 | WINHTTP_FLAG_SECURE_PROTOCOL_SSL3);
    // Example: SSL3|TLS1_2 stores only TLS1_2. SSL3 alone has no offered bit and fails, as does
    // any unknown bit.
    if (value & ~kKnown || !(value & kOffered)) return fail(ERROR_INVALID_PARAMETER);
    static_cast<Session&>(*object).protocols = value & kOffered;
    return TRUE;
  }
  if (object->kind != Kind::Request) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  auto& r = static_cast<Request&>(*object);
  // Every option below is refused on a request that has started.
  if (r.started) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  switch (option) {
    case WINHTTP_OPTION_PROXY: {
      if (length < sizeof(WINHTTP_PROXY_INFO)) return fail(ERROR_INVALID_PARAMETER);
      const auto* info = static_cast<WINHTTP_PROXY_INFO*>(buffer);
      r.proxySet = true;
      r.proxyAccess = info->dwAccessType;
      // Any access type other than named re-reads the machine's proxy at this call.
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
      // Packs the version for matching. Example: 1.1 is 0x101, mapped to CURL_HTTP_VERSION_1_1,
      // and 2.0 is 0x200, mapped to CURL_HTTP_VERSION_2TLS. Other versions fail.
      const DWORD v = version->dwMajorVersion << 8 | version->dwMinorVersion;
      if (v == 0x100) r.httpVersion = CURL_HTTP_VERSION_1_0;
      else if (v == 0x101) r.httpVersion = CURL_HTTP_VERSION_1_1;
      else if (v == 0x200) r.httpVersion = CURL_HTTP_VERSION_2TLS;
      else return fail(ERROR_INVALID_PARAMETER);
      return TRUE;
    }
    case WINHTTP_OPTION_DISABLE_FEATURE:
      // Feature bits accumulate with OR, so a later call never clears a bit. Security flags, by
      // contrast, replace the whole value.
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
  // Each option is read under the request lock. A null or short buffer reports the size needed
  // along with ERROR_INSUFFICIENT_BUFFER.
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
      // Fails until a remote address is recorded for the request.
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
      // The duplicate holds its own reference, which the caller frees with
      // CertFreeCertificateContext.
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
  // Each scheme maps to one libcurl auth bit. The scheme is checked before the target, so a bad
  // target still fails after a valid scheme.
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
  // Each line matches the last stored header of the same name, compared without case. Coalescing
  // takes precedence over replacing. Example: "Accept: a" plus "Accept: b" with the comma flag
  // gives "Accept: a, b". With neither flag, or no match, the line is appended, duplicates
  // included.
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
  // The body can only come through WinHttpWriteData.
  if (optional && optionalLength) return fail(ERROR_NOT_SUPPORTED);
  std::vector<std::string> extra = header_lines(block_of(headers, length));
  uint64_t declared = total;
  bool chunked = false;
  for (const auto& line : extra) {
    const std::string name = header_name(line);
    if (iequal(name, "Transfer-Encoding") && iequal(header_value(line), "chunked")) chunked = true;
    // A Content-Length header overrides `total`. The last such header wins.
    if (iequal(name, "Content-Length")) declared = std::strtoull(header_value(line).c_str(), nullptr, 10);
  }
  // The transfer could not tell the end of an answer to HEAD, which has no body, once a
  // body of its own went out: such a body is refused, never dropped.
  if (r->verb == "HEAD" && (chunked || declared > 0)) return fail(ERROR_INVALID_PARAMETER);
  r->chunkedByCaller = chunked;
  // A context of 0 keeps the one set earlier.
  if (context) r->context = context;
  {
    std::lock_guard guard(r->lock);
    // A chunked body gets an unlimited length, so the room check in WinHttpWriteData never clips
    // it. With no body, the upload counts as ended at once, and WinHttpReceiveResponse may follow
    // directly.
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
  // Synchronous callers block here until the request goes out. Asynchronous callers get TRUE at
  // once, and the dispatcher later reports REQUEST_SENT and SENDREQUEST_COMPLETE, or
  // REQUEST_ERROR.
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
  // Writing needs a started request that declared a body not yet complete.
  if (!r->started || !r->hasBody || r->uploadEnded) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  const auto* bytes = static_cast<const char*>(buffer);
  std::string piece;
  if (r->chunkedByCaller) {
    unframe(*r, bytes, size, piece);
  } else {
    // Bytes beyond the declared length are dropped. Example: length 10, 8 written, 5 offered: 2
    // are taken and the upload ends. The reported count is still 5.
    const uint64_t room = r->bodyLength - r->bodyWritten;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(room, size));
    piece.assign(bytes, n);
    r->bodyWritten += n;
    if (r->bodyWritten == r->bodyLength) r->uploadEnded = true;
  }
  r->upload += piece;
  // Kept for a redirect that sends the body again, while it is small enough.
  if (r->bodyKept && r->keptBody.size() + piece.size() > kKeptBody) {
    // Once the kept copy would pass kKeptBody, it is freed and stays off for the rest of the body.
    r->bodyKept = false;
    std::string().swap(r->keptBody);
  }
  if (r->bodyKept) r->keptBody += piece;
  // Both wake-ups run under the lock, after the bytes are queued, so the transfer sees them.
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
  // In asynchronous mode nothing counts as written yet; WRITE_COMPLETE later carries the full
  // size.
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
  // Both checks need the lock because `uploadEnded` is set by WinHttpWriteData under it.
  if (!r->started) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  if (!r->uploadEnded) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  guard.unlock();
  const auto received = [r] {
    std::unique_lock guard(r->lock);
    return wait_for(*r, guard, [&] { return r->headersDone; });
  };
  // The asynchronous completion sends RESPONSE_RECEIVED with 0, then HEADERS_AVAILABLE.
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
  // Only the first occurrence can be asked for: the index must be null or zero.
  if (!length || (index && *index != 0)) return fail(ERROR_INVALID_PARAMETER);
  std::lock_guard guard(r->lock);
  if (!r->headersDone) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // The top four bits hold modifiers and the low 16 bits hold the query.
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
      // Example: "HTTP/1.1 404 Not Found" yields "404" here and "Not Found" as the status text. A
      // line too short for the text yields "".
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
    // The date is parsed before the buffer is checked. A bad date therefore fails with
    // ERROR_INVALID_DATA even on a sizing call.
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
    // Body calls need the headers first.
    if (!r->headersDone) return fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  }
  const auto query = [r](DWORD& count) {
    std::unique_lock guard(r->lock);
    if (!wait_for_data(*r, guard)) return false;
    // The count is capped at 0x7FFFFFFF.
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
  // Copies up to `size` bytes from the front of the received data. Freeing room wakes a transfer
  // that paused while the data queued up.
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
  // The asynchronous read writes into the caller's buffer later, so that buffer must stay valid
  // until READ_COMPLETE. That report passes the same buffer and the count taken.
  if (read) *read = 0;
  r->dispatcher->post([r, take, buffer] {
    DWORD count = 0;
    if (!take(count)) return report_error(*r, API_READ_DATA, GetLastError());
    notify(*r, WINHTTP_CALLBACK_STATUS_READ_COMPLETE, buffer, count);
  });
  return TRUE;
}

}  // extern "C"
