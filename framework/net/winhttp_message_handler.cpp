// Winsock ahead of windows.h: the connection's addresses are Winsock records.
#include <winsock2.h>
#include <ws2ipdef.h>

#include "net/winhttp_message_handler.h"

#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/http_date.h"
#include "net/proxy_fallback.h"
#include "tasklib/cancellation.h"
#include "utils/os_version.h"
#include "utils/string_conv.h"

namespace tyk::net {

namespace {

constexpr size_t kBufferSize = 65536;
constexpr DWORD kHeaderBufferStart = 4096;
// Header queries never grow their buffer beyond this many bytes (16 MiB); they throw instead.
constexpr DWORD kHeaderBufferMost = 0x1000000;
// A body size of this value means the length is unknown, and the body is then sent chunked.
constexpr uint64_t kUnknownSize = UINT64_MAX;
// The bit in HttpSettings::flags that turns on certificate revocation checks in
// SetRequestSettings.
constexpr uint64_t kFlagRevocationChecks = 2;
constexpr DWORD kConnectTimeoutMs = 30000;
constexpr DWORD kInvalidCa = 12045;  // ERROR_WINHTTP_SECURE_INVALID_CA
// Waits wake at least this often, so a cancellation is seen even when WinHTTP sends no callback.
constexpr DWORD kWaitStepMs = 500;

// Reads GetLastError at the throw, so it must be called straight after the failing call, before
// anything else can change the thread's last error.
[[noreturn]] void ThrowLastError(const std::wstring& text) { throw WinHttpException(text, GetLastError()); }

bool IsCancelled(tyk::tasklib::cancellation_ifc* cancellation) {
  // Either the explicit token or the running task's own cancellation counts; a null token leaves
  // only the task's check.
  return (cancellation && cancellation->is_canceled()) || tyk::tasklib::this_task::is_cancellation_requested();
}

void CheckCancelled(tyk::tasklib::cancellation_ifc* cancellation) {
  if (IsCancelled(cancellation)) throw tyk::tasklib::canceled_exception();
}

// A handle variable that a cancellation or a status callback may empty from another
// thread: whoever takes the handle out closes it, so it is closed exactly once.
class SharedHandle {
 public:
  SharedHandle() = default;
  ~SharedHandle() { Close(); }
  SharedHandle(const SharedHandle&) = delete;
  SharedHandle& operator=(const SharedHandle&) = delete;

  HINTERNET get() const { return handle_.load(); }
  // The new handle in, the previous one closed.
  void Replace(HINTERNET handle) {
    // exchange swaps atomically: when Close races with Replace on another thread, only the caller
    // that got the old handle back closes it.
    if (HINTERNET previous = handle_.exchange(handle)) WinHttpCloseHandle(previous);
  }
  void Close() { Replace(nullptr); }

 private:
  std::atomic<HINTERNET> handle_{nullptr};
};

// What one Perform works with: the handler's members as they were when it began.
struct Session {
  // Declared before connect. Members are destroyed in reverse order, so the connection handle
  // closes before the session handle it was opened from.
  SharedHandle session;
  // Taken once in OpenSession; every attempt of the proxy fallback reads these same objects.
  std::shared_ptr<ProxySettings> proxy;
  std::shared_ptr<HttpSettings> settings;
  std::shared_ptr<CertificatePinningCallback> pinning;
  SharedHandle connect;
  // Methods 2 and 3: the condition sent with every attempt, and the server's time back.
  int64_t conditionalTime = 0;
  // The response's Last-Modified time in Unix seconds, reset to 0 before each attempt.
  int64_t modifiedTime = 0;
};

// One request as the method table makes it.
struct Call {
  HttpRequest& request;
  const wchar_t* verb;
  // Null unless the method sends a body (POST or PUT).
  IInputStream* body;
  HttpHeaders* responseHeaders;
  // Null for HEAD, so that method's response body is never read.
  IOutputStream* responseBody;
  // True for GET and HEAD: only these send If-Modified-Since and get the Last-Modified time back.
  bool conditional;
};

// "http://name[:port]" for type 2, the name itself for type 3, else nothing.
std::wstring ProxyText(const ProxySettings& proxy) {
  if (proxy.name.empty()) return {};
  if (proxy.type == 2) return L"http://" + proxy.name + (proxy.port ? L":" + std::to_wstring(proxy.port) : L"");
  if (proxy.type == 3) return proxy.name;
  return {};
}

DWORD AccessType(const ProxySettings& proxy) {
  // Type 0 never uses a proxy. Type 1 uses automatic detection on Windows 8.1 and later and the
  // default proxy before that. Any other type is a named proxy, or no proxy when no name is set.
  if (proxy.type == 0) return WINHTTP_ACCESS_TYPE_NO_PROXY;
  if (proxy.type == 1)
    return tyk::environment::os_version::is_windows8_1_or_greater() ? WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
                                                                     : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
  return proxy.name.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
}

void SetOption(HINTERNET handle, DWORD option, void* value, DWORD size) {
  if (!WinHttpSetOption(handle, option, value, size)) ThrowLastError(L"WinHttpSetOption failed.");
}

void SetDwordOption(HINTERNET handle, DWORD option, DWORD value) { SetOption(handle, option, &value, sizeof value); }

// Step Open: the members, the session and its options.
void OpenSession(const HttpMessageHandler& handler, Session& session, bool async) {
  session.pinning = handler.GetPinningCallback();
  session.settings = handler.GetSettings();
  session.proxy = handler.GetProxy();
  const std::wstring proxyText = ProxyText(*session.proxy);
  // The same access type and proxy text are set again on each request by SetRequestProxy, where
  // the fallback can turn the proxy off.
  HINTERNET opened = WinHttpOpen(session.settings->userAgent.c_str(), AccessType(*session.proxy),
                                 proxyText.empty() ? WINHTTP_NO_PROXY_NAME : proxyText.c_str(),
                                 WINHTTP_NO_PROXY_BYPASS, async ? WINHTTP_FLAG_ASYNC : 0);
  if (!opened) ThrowLastError(L"WinHttpOpen failed.");
  session.session.Replace(opened);
  // TLS 1.2 and 1.3 only; older protocols are never offered.
  SetDwordOption(opened, WINHTTP_OPTION_SECURE_PROTOCOLS,
                 WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3);
  const int timeout = static_cast<int>(static_cast<DWORD>(session.settings->timeout));
  // Name resolution gets 0, connecting gets a fixed 30 s, and sending and receiving share the
  // settings' timeout.
  if (!WinHttpSetTimeouts(opened, 0, kConnectTimeoutMs, timeout, timeout))
    ThrowLastError(L"WinHttpSetTimeouts failed.");
}

void Connect(Session& session, const UrlBuilder& url) {
  const std::wstring host = to_wide(url.host);
  // url.port is 0 when the URL used its scheme's default; WinHttpConnect then picks the protocol's
  // default port.
  HINTERNET connect = WinHttpConnect(session.session.get(), host.c_str(), url.port, 0);
  if (!connect) ThrowLastError(L"WinHttpConnect to " + host + L":" + std::to_wstring(url.port) + L" failed.");
  session.connect.Replace(connect);
}

std::wstring ObjectName(const UrlBuilder& url) {
  // Only the path and the query are used; an empty path is passed as it is.
  std::wstring name = to_wide(url.path);
  if (!url.query.empty()) name += L"?" + to_wide(url.query);
  return name;
}

bool IsHttps(const UrlBuilder& url) { return url.scheme == "https"; }

void OpenRequest(Session& session, const Call& call, SharedHandle& request) {
  const std::wstring object = ObjectName(call.request.url);
  // With ESCAPE_DISABLE, WinHTTP does not escape the object name, so it goes out as composed here
  // with UrlEncode's encoding intact.
  const DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | (IsHttps(call.request.url) ? WINHTTP_FLAG_SECURE : 0);
  HINTERNET opened = WinHttpOpenRequest(session.connect.get(), call.verb, object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (!opened) {
    // The flags' four bytes as they lie in memory.
    wchar_t bytes[9];
    // Each byte of flags, lowest first, becomes two hex digits in its own pair of slots. The limit
    // of 3 leaves room for a terminator, which the next write overwrites; the last terminator
    // stays at index 8.
    for (int i = 0; i < 4; ++i) swprintf(bytes + 2 * i, 3, L"%02X", static_cast<unsigned>((flags >> (8 * i)) & 0xFF));
    ThrowLastError(L"WinHttpOpenRequest(" + std::wstring(call.verb ? call.verb : L"NULL") + L"," + object +
                   L",NULL,NULL,[],0x" + bytes + L") failed.");
  }
  request.Replace(opened);
}

void SetCredentials(HINTERNET request, DWORD target, DWORD scheme, const std::wstring& user,
                    const std::wstring& password) {
  if (!WinHttpSetCredentials(request, target, scheme, user.c_str(), password.c_str(), nullptr))
    ThrowLastError(L"WinHttpSetCredentials failed.");
}

// Step RequestProxy.
void SetRequestProxy(HINTERNET request, const ProxySettings& proxy, bool useProxy) {
  // When the fallback passes useProxy false, the request is sent direct whatever the session was
  // opened with; the proxy credentials below are still set.
  std::wstring text = useProxy ? ProxyText(proxy) : std::wstring();
  WINHTTP_PROXY_INFO info{useProxy ? AccessType(proxy) : static_cast<DWORD>(WINHTTP_ACCESS_TYPE_NO_PROXY),
                          text.empty() ? nullptr : text.data(), nullptr};
  SetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
  // authorization 2 selects NTLM and any other non-zero value selects Basic; no credentials are
  // set without a user name.
  if (proxy.authorization != 0 && !proxy.userName.empty())
    SetCredentials(request, WINHTTP_AUTH_TARGET_PROXY,
                   proxy.authorization == 2 ? WINHTTP_AUTH_SCHEME_NTLM : WINHTTP_AUTH_SCHEME_BASIC, proxy.userName,
                   proxy.password);
}

// Step RequestSettings.
void SetRequestSettings(HINTERNET request, const HttpSettings& settings) {
  HTTP_VERSION_INFO version{};
  // The major version sits in the high byte and the minor in the low byte: 0x101 is 1.1.
  switch (settings.httpVersion) {
    case 0x100: version = {1, 0}; break;
    case 0x101: version = {1, 1}; break;
    case 0x200: version = {2, 0}; break;
    default: throw tyk::exceptions::error("Unsupported HTTP version requested");
  }
  SetOption(request, WINHTTP_OPTION_HTTP_VERSION, &version, sizeof version);
  static const DWORD kSchemes[] = {WINHTTP_AUTH_SCHEME_BASIC, WINHTTP_AUTH_SCHEME_DIGEST,
                                   WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM};
  // authScheme 2 to 5 index the table from 0: 2 Basic, 3 Digest, 4 Negotiate, 5 NTLM. Other values
  // set no server credentials.
  if (settings.authScheme >= 2 && settings.authScheme <= 5)
    SetCredentials(request, WINHTTP_AUTH_TARGET_SERVER, kSchemes[settings.authScheme - 2], settings.userName,
                   settings.password);
  // Written on every request: a value of 0 disables nothing, so redirects stay on unless
  // followRedirects is false.
  SetDwordOption(request, WINHTTP_OPTION_DISABLE_FEATURE, settings.followRedirects ? 0 : WINHTTP_DISABLE_REDIRECTS);
  SetDwordOption(request, WINHTTP_OPTION_ENABLE_FEATURE,
                 (settings.flags & kFlagRevocationChecks) ? WINHTTP_ENABLE_SSL_REVOCATION : 0);
  DWORD security = 0;
  DWORD size = sizeof security;
  // The current flags are read first, so the ignore flags below are added to what WinHTTP already
  // holds rather than replacing it.
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &security, &size))
    ThrowLastError(L"WinHttpQueryOption(" + std::to_wstring(WINHTTP_OPTION_SECURITY_FLAGS) + L"). failed.");
  if (!settings.verifyHost) security |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  // verifyPeer false ignores an unknown CA, wrong usage and a bad date, but not the host name,
  // which only verifyHost controls.
  if (!settings.verifyPeer)
    security |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
  SetDwordOption(request, WINHTTP_OPTION_SECURITY_FLAGS, security);
  // Checked only after every option is set; a non-empty resolve list fails the request with code
  // 0.
  if (!settings.resolveEntries.empty()) throw WinHttpException(L"Resolve list is not supported by WinHTTP.", 0);
}

// Steps RequestProxy, RequestSettings and Headers.
void PrepareRequest(HINTERNET request, const Session& session, const Call& call, bool useProxy) {
  // Proxy first, then settings, then the caller's headers, all before SendRequest.
  SetRequestProxy(request, *session.proxy, useProxy);
  SetRequestSettings(request, *session.settings);
  if (!call.request.headers) return;
  for (const std::string& line : HeadersToLines(*call.request.headers)) {
    const std::wstring wide = to_wide(line);
    // With COALESCE_WITH_COMMA, a header name that is already present gets the new value appended
    // after a comma instead of a second line.
    if (!WinHttpAddRequestHeaders(request, wide.c_str(), static_cast<DWORD>(wide.size()),
                                  WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA))
      ThrowLastError(L"WinHttpAddRequestHeaders failed.");
  }
}

// Steps Length and Conditional: the extra header text and the total length to announce.
std::pair<std::wstring, DWORD> ExtraHeaders(const Session& session, const Call& call) {
  std::wstring text;
  DWORD total = 0;
  if (call.body) {
    const uint64_t size = call.body->GetSize();
    // Three cases. An unknown size sends chunked with an empty Expect header and a total of 0. A
    // size above 0xFFFFFFFF goes in a Content-Length header, since the total is a DWORD; 5 GiB
    // gives "Content-Length: 5368709120". Any other size is passed as the total length.
    if (size == kUnknownSize)
      text = L"Transfer-Encoding: chunked\r\nExpect:\r\n";
    else if (size > 0xFFFFFFFFull)
      text = L"Content-Length: " + std::to_wstring(size) + L"\r\n";
    else
      total = static_cast<DWORD>(size);
  }
  // Asked as the libcurl transport asks: whether it changed since the time given.
  if (call.conditional && session.conditionalTime != 0)
    text += L"If-Modified-Since: " + to_wide(HttpDate(session.conditionalTime)) + L"\r\n";
  return {std::move(text), total};
}

void SendRequest(HINTERNET request, const std::pair<std::wstring, DWORD>& extra) {
  // The second member of extra is the total body length; the body itself follows through
  // WinHttpWriteData.
  if (!WinHttpSendRequest(request, extra.first.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extra.first.c_str(),
                          static_cast<DWORD>(extra.first.size()), WINHTTP_NO_REQUEST_DATA, 0, extra.second, 0))
    ThrowLastError(L"WinHttpSendRequest failed.");
}

// Step Upload: `write(data, size)` sends one piece whole.
template <class Write>
void Upload(IInputStream& body, Write&& write) {
  std::vector<char> buffer(kBufferSize);
  const uint64_t size = body.GetSize();
  // An unknown size sends each read as one chunk: hex length, CRLF, data, CRLF. A read of 300
  // bytes gives "12c\r\n", the data, then "\r\n"; a read of 0 ends the body with "0\r\n\r\n".
  if (size == kUnknownSize) {
    for (;;) {
      const uint64_t n = body.Read(buffer.data(), buffer.size());
      char header[32];
      const int length = snprintf(header, sizeof header, "%llx\r\n", static_cast<unsigned long long>(n));
      write(header, static_cast<DWORD>(length));
      if (n != 0) write(buffer.data(), static_cast<DWORD>(n));
      write("\r\n", 2);
      if (n == 0) return;
    }
  }
  for (uint64_t sent = 0; sent < size;) {
    // A read is cut at the announced size, and a zero read before that size is reached throws
    // instead of sending a short body.
    const uint64_t n = std::min<uint64_t>(body.Read(buffer.data(), buffer.size()), size - sent);
    if (n == 0) throw tyk::exceptions::error("Request body ended before its announced size.");
    write(buffer.data(), static_cast<DWORD>(n));
    sent += n;
  }
}

// Step HeaderText: the header as text, nothing when the response has none.
std::optional<std::wstring> HeaderText(HINTERNET request, DWORD level) {
  // Starts at 4096 bytes, which is 2048 wide characters; WinHTTP counts these sizes in bytes.
  std::vector<wchar_t> buffer(kHeaderBufferStart / sizeof(wchar_t));
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (WinHttpQueryHeaders(request, level, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &size,
                            WINHTTP_NO_HEADER_INDEX))
      return std::wstring(buffer.data(), size / sizeof(wchar_t));
    const DWORD failure = GetLastError();
    if (failure == ERROR_WINHTTP_HEADER_NOT_FOUND) return std::nullopt;
    const DWORD current = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    // The buffer grows only when WinHTTP asks for more than it has and for no more than 16 MiB.
    // Any other failure, or a size that would not grow it, throws, so the loop cannot spin.
    if ((failure != ERROR_INSUFFICIENT_BUFFER && failure != ERROR_NOT_ENOUGH_MEMORY) || size <= current ||
        size > kHeaderBufferMost)
      throw WinHttpException(L"WinHttpQueryHeaders failed.", failure);
    // Rounds the byte count up to whole wide characters: 10001 bytes give 5001.
    buffer.resize((size + sizeof(wchar_t) - 1) / sizeof(wchar_t));
  }
}

// Step Status.
HttpHandlerResult ReadStatus(HINTERNET request) {
  HttpHandlerResult result;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    // A response with no status code header leaves the status at 0 instead of failing.
    if (GetLastError() != ERROR_WINHTTP_HEADER_NOT_FOUND) ThrowLastError(L"WinHttpQueryHeaders failed.");
    status = 0;
  }
  result.status = status;
  result.reason = to_narrow(HeaderText(request, WINHTTP_QUERY_STATUS_TEXT).value_or(std::wstring()));
  return result;
}

// Step ResponseHeaders: every line into the map (the status line as a name), then the
// Last-Modified time.
void ReadResponseHeaders(HINTERNET request, HttpHeaders& headers, Session& session) {
  headers.clear();
  const std::string raw = to_narrow(HeaderText(request, WINHTTP_QUERY_RAW_HEADERS_CRLF).value_or(std::wstring()));
  // Lines end at CR or LF; the empty piece between CR and LF is skipped by the end > start test.
  // Example: "HTTP/1.1 200 OK\r\nA: b\r\n" yields two entries, the status line and "A: b".
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find_first_of("\r\n", start);
    if (end == std::string::npos) end = raw.size();
    if (end > start) {
      auto [name, value] = ParseHeaderLine(raw.substr(start, end - start));
      AddHttpHeader(headers, name, value);
    }
    start = end + 1;
  }
  SYSTEMTIME modified{};
  DWORD size = sizeof modified;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_LAST_MODIFIED | WINHTTP_QUERY_FLAG_SYSTEMTIME,
                           WINHTTP_HEADER_NAME_BY_INDEX, &modified, &size, WINHTTP_NO_HEADER_INDEX))
    return;
  FILETIME file{};
  if (!SystemTimeToFileTime(&modified, &file)) return;
  const uint64_t ticks = (uint64_t{file.dwHighDateTime} << 32) | file.dwLowDateTime;
  // FILETIME counts 100 ns ticks from 1601. Dividing by 10^7 gives seconds, and subtracting
  // 11644473600, the seconds from 1601 to 1970, gives Unix time: 116444736000000000 ticks give 0.
  session.modifiedTime = static_cast<int64_t>(ticks / 10000000ull) - 11644473600ll;
}

// Step RemoteAddress: address and port as text, empty when they cannot be read.
std::wstring RemoteAddress(HINTERNET request) {
  WINHTTP_CONNECTION_INFO info{};
  DWORD size = sizeof info;
  // Any failure gives empty text instead of throwing, so a missing address never fails the
  // request.
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_CONNECTION_INFO, &info, &size)) return {};
  std::vector<wchar_t> text(1024);
  DWORD length = static_cast<DWORD>(text.size());
  if (WSAAddressToStringW(reinterpret_cast<LPSOCKADDR>(&info.RemoteAddress), sizeof info.RemoteAddress, nullptr,
                          text.data(), &length) != 0)
    return {};
  // The converted text ends with a terminator in the buffer, and the string stops there.
  return text.data();
}

// Step Download's first part: the announced size, read in decimal.
void ReserveAnnounced(HINTERNET request, IOutputStream& sink) {
  const std::optional<std::wstring> length = HeaderText(request, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!length) return;
  const std::string digits = to_narrow(*length);
  uint64_t size = 0;
  const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  // from_chars stops at the first non-digit, so "12x" reserves 12. Empty text, text with no
  // leading digit, and "0" reserve nothing.
  if (failure == std::errc() && end != digits.data() && size != 0) sink.Reserve(size);
}

// Step Download: `available()` gives the bytes ready (0 at the end), `read(buffer, size)`
// what it placed; the pieces go to the sink through one 64 KiB buffer.
template <class Available, class Read>
void Download(HINTERNET request, IOutputStream& sink, Available&& available, Read&& read) {
  ReserveAnnounced(request, sink);
  std::vector<char> buffer(kBufferSize);
  // available() returning 0 ends the body. Within one availability, reads are capped at 64 KiB:
  // 100000 available bytes are read as 65536 and then 34464.
  for (DWORD left = available(); left != 0; left = available()) {
    while (left > 0) {
      const DWORD n = read(buffer.data(), std::min<DWORD>(left, kBufferSize));
      // A zero read leaves the inner loop, and availability is asked again.
      if (n == 0) break;
      sink.Write(buffer.data(), n);
      // min keeps the unsigned count from wrapping if a read reports more bytes than are left.
      left -= std::min(n, left);
    }
  }
}

// The response's part of a request core, once its headers are in.
HttpHandlerResult ReadResponse(HINTERNET request, Session& session, const Call& call) {
  HttpHandlerResult result = ReadStatus(request);
  // The headers are read only when the caller gave a map. Without one, Last-Modified is never
  // read, and conditionalTime comes back 0.
  if (call.responseHeaders) ReadResponseHeaders(request, *call.responseHeaders, session);
  return result;
}

// Step Dispatch: the method table and the proxy fallback around a transport's core.
template <class Core>
HttpHandlerResult PerformByWinHttp(Session& session, HttpRequest& request, const char* who, Core&& core) {
  const wchar_t* verb = nullptr;
  bool conditional = false, body = false, download = true;
  switch (request.method) {
    // HEAD goes out as GET; it differs only in that no response body is read.
    case HttpMethod::Get: verb = L"GET", conditional = true; break;
    case HttpMethod::Head: verb = L"GET", conditional = true, download = false; break;
    case HttpMethod::Post: verb = L"POST", body = true; break;
    case HttpMethod::Put: verb = L"PUT", body = true; break;
    default:
      throw tyk::exceptions::error(tyk::exceptions::no_code,
                                   (std::string(who) + "PerformByWinHttp: Http request %d is not implemented").c_str(),
                                   static_cast<int>(request.method));
  }
  // body and responseBody are null wherever the method has no use for them, so later steps test
  // only these pointers.
  Call call{request,
            verb,
            body ? request.body.get() : nullptr,
            request.responseHeaders.get(),
            download ? request.responseBody.get() : nullptr,
            conditional};
  // The caller's time is copied in once, and every attempt uses it.
  if (conditional) session.conditionalTime = request.conditionalTime;
  HttpHandlerResult result = PerformWithProxyFallback(*session.proxy, call.body, [&](bool useProxy) {
    // Reset for each attempt, so a time from a failed attempt never reaches the caller.
    session.modifiedTime = 0;
    return core(session, call, useProxy);
  });
  // The final attempt's Last-Modified time, or 0 when it had none, replaces the caller's time for
  // its next request.
  if (conditional) request.conditionalTime = session.modifiedTime;
  return result;
}

// ---- Synchronous transport -------------------------------------------------------

// The pinning check of the synchronous transport, made when the connection stands and
// before the request goes out: a rejected server gets its request closed unsent.
struct SyncPinning {
  const CertificatePinningCallback* callback;
  SharedHandle* request;
  // Set by the status callback when it rejects the server. After a failed send it separates a
  // pinning rejection from other errors.
  std::atomic<bool> failed{false};
};

bool ServerAccepted(HINTERNET request, const CertificatePinningCallback& callback) {
  PCCERT_CONTEXT certificate = nullptr;
  DWORD size = sizeof certificate;
  // A certificate that is missing or cannot be queried counts as not accepted.
  const bool read = WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) && certificate;
  const bool accepted = read && AcceptsServerCertificate(callback, certificate);
  // The queried certificate context is freed whether or not the callback accepted it.
  if (certificate) CertFreeCertificateContext(certificate);
  return accepted;
}

void CALLBACK SyncStatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  auto* pinning = reinterpret_cast<SyncPinning*>(context);
  // Only SENDING_REQUEST matters here: the server's certificate can be queried, and the request
  // has not gone out yet.
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || !pinning) return;
  if (ServerAccepted(handle, *pinning->callback)) return;
  pinning->failed = true;
  // The callback is removed before the handle closes, so it does not run again for the closing
  // handle.
  WinHttpSetStatusCallback(handle, nullptr, 0, 0);
  // Closing the request makes the pending WinHttpSendRequest fail, and SyncCore turns that failure
  // into CertificatePinningFailed.
  pinning->request->Close();
}

HttpHandlerResult SyncCore(Session& session, const Call& call, bool useProxy) {
  tyk::tasklib::cancellation_ifc* cancellation = call.request.cancellation.get();
  const UrlBuilder& url = call.request.url;
  Connect(session, url);
  // Ahead of the registrations, which go first: no cancellation closes it once it is gone.
  SharedHandle request;
  std::vector<std::shared_ptr<tyk::tasklib::keep_registered>> registrations;
  // Both the task's cancellation and the request's own token close the handle, which makes the
  // blocking WinHTTP call then in progress fail. The check after registering throws at once when
  // cancellation was already requested.
  const auto closeOnCancel = [&](SharedHandle& handle) {
    registrations.push_back(
        tyk::tasklib::this_task::register_cancellation_callback_without_cancelation_check([&handle] { handle.Close(); }));
    registrations.push_back(tyk::tasklib::register_cancellation_callback(cancellation, [&handle] { handle.Close(); }));
    CheckCancelled(cancellation);
  };
  closeOnCancel(session.connect);
  OpenRequest(session, call, request);
  closeOnCancel(request);

  SyncPinning pinning{session.pinning.get(), &request};
  // Pinning runs only for https, and only when a callback is set and not empty.
  if (IsHttps(url) && session.pinning && *session.pinning) {
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&pinning);
    SetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    if (WinHttpSetStatusCallback(request.get(), &SyncStatusCallback, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK)
      ThrowLastError(L"WinHttpSetStatusCallback failed.");
  }
  PrepareRequest(request.get(), session, call, useProxy);
  try {
    SendRequest(request.get(), ExtraHeaders(session, call));
  } catch (const WinHttpException&) {
    // A send that failed after the callback rejected the server is reported as a pinning failure
    // with the invalid-CA code.
    if (pinning.failed) throw CertificatePinningFailed(kInvalidCa);
    throw;
  }
  if (call.body)
    Upload(*call.body, [&](const void* data, DWORD size) {
      // WinHttpWriteData may report fewer bytes than it was given; the loop sends the rest.
      for (DWORD done = 0; done < size;) {
        DWORD written = 0;
        if (!WinHttpWriteData(request.get(), static_cast<const char*>(data) + done, size - done, &written))
          ThrowLastError(L"WinHttpWriteData failed.");
        done += written;
      }
    });
  if (!WinHttpReceiveResponse(request.get(), nullptr)) ThrowLastError(L"WinHttpReceiveResponse failed.");
  call.request.remoteAddress = RemoteAddress(request.get());
  HttpHandlerResult result = ReadResponse(request.get(), session, call);
  if (call.responseBody)
    Download(request.get(), *call.responseBody,
             [&] {
               DWORD available = 0;
               if (!WinHttpQueryDataAvailable(request.get(), &available))
                 ThrowLastError(L"WinHttpQueryDataAvailable failed.");
               return available;
             },
             [&](char* buffer, DWORD size) {
               DWORD read = 0;
               if (!WinHttpReadData(request.get(), buffer, size, &read)) ThrowLastError(L"WinHttpReadData failed.");
               return read;
             });
  // The cancellation registrations are dropped once the body is read, so a later cancel no longer
  // closes these handles.
  registrations.clear();
  return result;
}

// ---- Asynchronous transport ------------------------------------------------------

constexpr LONG kRequestSent = 1, kSendComplete = 2, kResponseReceived = 4, kHeadersAvailable = 8, kNoMoreData = 16,
               kError = 64;

// What the status callback shares with the worker for one request.
class StatusContext {
 public:
  // Both events are manual-reset and start unsignalled: changed wakes the worker on any progress,
  // and closed is set on HANDLE_CLOSING.
  StatusContext(std::shared_ptr<CertificatePinningCallback> pinning, SharedHandle* request)
      : changed(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        closed(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        pinning(std::move(pinning)),
        request(request) {
    // If either event could not be made, the one that was made is closed and the constructor
    // throws.
    if (!changed || !closed) {
      const DWORD failure = GetLastError();
      CloseEvents();
      throw WinHttpException(L"Cannot create the request's events.", failure);
    }
  }
  // Until WinHTTP let go of the request, and a callback that removed itself has returned:
  // no callback can still touch this.
  ~StatusContext() {
    if (installed) WaitForSingleObject(closed, INFINITE);
    { std::lock_guard<std::mutex> hold(callbackLock); }
    CloseEvents();
  }
  StatusContext(const StatusContext&) = delete;
  StatusContext& operator=(const StatusContext&) = delete;

  // Set once the status callback is registered. CheckPinning clears it when it removes the
  // callback, so the destructor waits on closed only when HANDLE_CLOSING will come.
  std::atomic<bool> installed{false};
  HANDLE changed;
  HANDLE closed;
  // Bits from kRequestSent to kError, set by callbacks through Raise and cleared only by the
  // upload loop.
  std::atomic<LONG> flags{0};
  // Byte counts that callbacks add to and Waiter::WaitForCounter takes, resetting them to 0.
  std::atomic<DWORD> bytesWritten{0}, bytesAvailable{0}, bytesRead{0};
  // The SECURE_FAILURE flags, turned into text by CertificateErrorText when an error follows.
  std::atomic<DWORD> secureFailure{0};
  // failedOperation, errorCode and errorText are written before kError is raised and read by the
  // worker after it sees that bit.
  DWORD failedOperation = 0;
  DWORD errorCode = 0;
  std::wstring errorText;
  std::shared_ptr<CertificatePinningCallback> pinning;
  std::atomic<bool> pinningFailed{false};
  SharedHandle* request;
  std::mutex callbackLock;  // held by each callback while it runs

 private:
  void CloseEvents() {
    if (changed) CloseHandle(changed);
    if (closed) CloseHandle(closed);
  }
};

void Raise(StatusContext& context, LONG flag) {
  // The flag is set before the event, so a worker woken by the event always finds it.
  context.flags.fetch_or(flag);
  SetEvent(context.changed);
}

// Pinning on SENDING_REQUEST: a rejected server's request is closed before it goes out.
// The callback is removed first, so no HANDLE_CLOSING comes and nobody waits for it.
void CheckPinning(HINTERNET handle, StatusContext& context) {
  PCCERT_CONTEXT certificate = nullptr;
  DWORD size = sizeof certificate;
  const bool read = WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) && certificate;
  const bool accepted = read && AcceptsServerCertificate(*context.pinning, certificate);
  if (certificate) CertFreeCertificateContext(certificate);
  if (accepted) return;
  // A certificate that was read but rejected is a pinning failure. One that could not be read
  // becomes a request error carrying this text.
  if (read) context.pinningFailed = true;
  else context.errorText = L"Failed to get certificate context";
  WinHttpSetStatusCallback(handle, nullptr, 0, 0);
  context.installed = false;
  context.request->Close();
  // Both cases raise kError with the invalid-CA code and no failed operation, which wakes the
  // worker.
  context.failedOperation = 0;
  context.errorCode = kInvalidCa;
  Raise(context, kError);
}

void CALLBACK AsyncStatusCallback(HINTERNET handle, DWORD_PTR value, DWORD status, LPVOID information, DWORD length) {
  auto* context = reinterpret_cast<StatusContext*>(value);
  if (!context) return;
  // Held for the whole callback, so StatusContext's destructor can wait for a running callback to
  // finish.
  std::lock_guard<std::mutex> hold(context->callbackLock);
  // Reads a DWORD payload only when one is present, else returns 0.
  const auto dword = [&] { return information && length >= sizeof(DWORD) ? *static_cast<DWORD*>(information) : 0; };
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      if (context->pinning) CheckPinning(handle, *context);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT: Raise(*context, kRequestSent); break;
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED: Raise(*context, kResponseReceived); break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: SetEvent(context->closed); break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: context->secureFailure = dword(); break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: Raise(*context, kHeadersAvailable); break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      // A non-zero count adds to the bytes ready; a count of 0 marks the end of the body.
      if (const DWORD count = dword()) {
        context->bytesAvailable += count;
        SetEvent(context->changed);
      } else {
        Raise(*context, kNoMoreData);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      // For READ_COMPLETE the number of bytes read arrives in the length argument, not as a DWORD
      // payload.
      context->bytesRead += length;
      SetEvent(context->changed);
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      context->bytesWritten += dword();
      SetEvent(context->changed);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(information);
      // dwResult names the call that failed; both fields stay 0 when no result is given.
      context->failedOperation = result ? static_cast<DWORD>(result->dwResult) : 0;
      context->errorCode = result ? result->dwError : 0;
      Raise(*context, kError);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: Raise(*context, kSendComplete); break;
    default: break;
  }
}

// The worker's side of step Waits.
class Waiter {
 public:
  Waiter(StatusContext& context, tyk::tasklib::cancellation_ifc* cancellation)
      : context_(context), cancellation_(cancellation) {}

  void WaitForFlags(LONG wanted) {
    for (;;) {
      Prepare();
      // Every wanted bit must be set; any other bits that are set do not matter.
      if ((context_.flags.load() & wanted) == wanted) return;
      WaitForChange();
    }
  }

  DWORD WaitForCounter(std::atomic<DWORD>& counter, LONG endFlags) {
    for (;;) {
      Prepare();
      // A non-zero count is taken and reset in one step, so each byte is reported once.
      if (const DWORD value = counter.exchange(0)) return value;
      // When an end flag such as kNoMoreData is up, a last read of the counter is returned. It is
      // 0 if nothing came, which ends Download.
      if (context_.flags.load() & endFlags) return counter.exchange(0);
      WaitForChange();
    }
  }

 private:
  void Prepare() {
    CheckCancelled(cancellation_);
    // The event is reset before the state is checked. A callback that fires after the check sets
    // it again, so the wait that follows cannot miss that change.
    ResetEvent(context_.changed);
    CheckErrors();
  }

  void CheckErrors() {
    // A pinning rejection is reported ahead of any other error.
    if (context_.pinningFailed) throw CertificatePinningFailed(kInvalidCa);
    if (!(context_.flags.load() & kError)) return;
    const DWORD code = context_.errorCode;
    const DWORD secure = context_.secureFailure;
    // With both an error code and secure-failure flags, the text lists each failed check, with
    // errorText first when it is set.
    if (code != 0 && secure != 0) {
      std::wstring text = L"SSL error:\n" + CertificateErrorText(secure);
      if (!context_.errorText.empty()) text = context_.errorText + L"\n" + text;
      throw WinHttpException(text, code);
    }
    if (code != 0) throw WinHttpException(context_.errorText.empty() ? L"Request error." : context_.errorText, code);
    // When kError came with code 0, the failed operation's number becomes the exception code.
    throw WinHttpException(context_.errorText.empty() ? L"Request result error." : context_.errorText,
                           context_.failedOperation);
  }

  void WaitForChange() {
    HANDLE events[] = {context_.changed, context_.closed};
    // Wakes on progress, on closing, or after 500 ms; each wake goes back to Prepare, which checks
    // cancellation and errors again.
    const DWORD result = WaitForMultipleObjects(2, events, FALSE, kWaitStepMs);
    if (result == WAIT_TIMEOUT || result == WAIT_OBJECT_0) return;
    // The handle closed before the wanted state arrived.
    if (result == WAIT_OBJECT_0 + 1) throw WinHttpException(L"Request was closed.", 0);
    throw WinHttpException(L"Waiting for change failed.", result);
  }

  StatusContext& context_;
  tyk::tasklib::cancellation_ifc* cancellation_;
};

HttpHandlerResult AsyncCore(Session& session, const Call& call, bool useProxy) {
  const UrlBuilder& url = call.request.url;
  Connect(session, url);
  // Declared ahead of the context: the request closes before the context waits for it.
  SharedHandle request;
  // The pinning callback is passed only for https.
  StatusContext context(IsHttps(url) ? session.pinning : nullptr, &request);
  // A request handle left open by a throw below closes before the context is destroyed.
  struct CloseFirst {
    SharedHandle& handle;
    ~CloseFirst() { handle.Close(); }
  } closeFirst{request};
  // An empty pinning callback is dropped, so SENDING_REQUEST makes no check.
  if (context.pinning && !*context.pinning) context.pinning.reset();
  OpenRequest(session, call, request);
  DWORD_PTR value = reinterpret_cast<DWORD_PTR>(&context);
  // The callback finds the context through this value. The request is closed before the context is
  // destroyed, so the context stays valid for every callback.
  SetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value);
  if (WinHttpSetStatusCallback(request.get(), &AsyncStatusCallback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK)
    ThrowLastError(L"WinHttpSetStatusCallback failed.");
  // Only from here does the destructor wait for HANDLE_CLOSING; a throw before this point left no
  // callback to send it.
  context.installed = true;

  Waiter waiter(context, call.request.cancellation.get());
  PrepareRequest(request.get(), session, call, useProxy);
  SendRequest(request.get(), ExtraHeaders(session, call));
  // In async mode SendRequest returns at once. The worker waits for REQUEST_SENT and
  // SENDREQUEST_COMPLETE before writing or receiving.
  waiter.WaitForFlags(kRequestSent);
  waiter.WaitForFlags(kSendComplete);
  if (call.body)
    Upload(*call.body, [&](const void* data, DWORD size) {
      for (DWORD done = 0; done < size;) {
        // Both bits are cleared, so the wait below sees a new REQUEST_SENT for this write.
        context.flags.fetch_and(~(kRequestSent | kSendComplete));
        if (!WinHttpWriteData(request.get(), static_cast<const char*>(data) + done, size - done, nullptr))
          ThrowLastError(L"WinHttpWriteData failed.");
        // endFlags 0 waits until WRITE_COMPLETE reports bytes; a partial write loops for the rest.
        done += waiter.WaitForCounter(context.bytesWritten, 0);
        waiter.WaitForFlags(kRequestSent);
      }
    });
  if (!WinHttpReceiveResponse(request.get(), nullptr)) ThrowLastError(L"WinHttpReceiveResponse failed.");
  // Headers are queried only after both RESPONSE_RECEIVED and HEADERS_AVAILABLE have arrived.
  waiter.WaitForFlags(kResponseReceived);
  waiter.WaitForFlags(kHeadersAvailable);
  call.request.remoteAddress = RemoteAddress(request.get());
  HttpHandlerResult result = ReadResponse(request.get(), session, call);
  if (call.responseBody)
    Download(request.get(), *call.responseBody,
             [&] {
               if (!WinHttpQueryDataAvailable(request.get(), nullptr))
                 ThrowLastError(L"WinHttpQueryDataAvailable failed.");
               // The count arrives through DATA_AVAILABLE; kNoMoreData with a count of 0 makes
               // this return 0, which ends Download.
               return waiter.WaitForCounter(context.bytesAvailable, kNoMoreData);
             },
             [&](char* buffer, DWORD size) {
               if (!WinHttpReadData(request.get(), buffer, size, nullptr)) ThrowLastError(L"WinHttpReadData failed.");
               // The bytes read arrive with READ_COMPLETE; the wait keeps the buffer from being
               // reused before then.
               return waiter.WaitForCounter(context.bytesRead, 0);
             });
  return result;
}

}  // namespace

// Keeps the caller's return address, the code, and the full message built by
// BuildWinHttpErrorText.
WinHttpException::WinHttpException(const std::wstring& text, DWORD code)
    : error(__builtin_return_address(0), code, to_narrow(BuildWinHttpErrorText(text, code))), winHttpError_(code) {}

std::wstring BuildWinHttpErrorText(const std::wstring& text, DWORD code) {
  // Example: text "WinHttpSendRequest failed." with code N gives "WinHttpSendRequest failed.
  // WinHTTP error code: N. " followed by the description, or "Unknown error" when none is found.
  // Code 0 returns the text alone.
  std::wstring out = text.empty() ? L"WinHTTP failed." : text;
  if (code == 0) return out;
  out += L" WinHTTP error code: " + std::to_wstring(code) + L".";
  std::wstring description;
  LPWSTR found = nullptr;
  const auto lookUp = [&](DWORD source, LPCVOID module) {
    const DWORD length = FormatMessageW(source | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, module,
                                        code, 0, reinterpret_cast<LPWSTR>(&found), 0, nullptr);
    if (length && found) description.assign(found, length);
    if (found) LocalFree(found);
    found = nullptr;
  };
  // WinHTTP's own message table is tried first; the system table is used only when that gives no
  // text.
  if (HMODULE winhttp = GetModuleHandleW(L"winhttp.dll")) lookUp(FORMAT_MESSAGE_FROM_HMODULE, winhttp);
  if (description.empty()) lookUp(FORMAT_MESSAGE_FROM_SYSTEM, nullptr);
  while (!description.empty() && wcschr(L" \n\t\r", description.back())) description.pop_back();
  return out + L" " + (description.empty() ? L"Unknown error" : description);
}

std::wstring CertificateErrorText(DWORD flags) {
  static const std::pair<DWORD, const wchar_t*> kTexts[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED,
       L"Certification revocation checking has been enabled, but the revocation check failed to verify whether a "
       L"certificate has been revoked. The server used to check for revocation might be unreachable."},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, L"SSL certificate is invalid."},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, L"SSL certificate was revoked."},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
       L"The function is unfamiliar with the Certificate Authority that generated the server's certificate."},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID,
       L"SSL certificate common name (host name field) is incorrect, for example, if you entered "
       L"www.example.org and the common name on the certificate says www.example.net."},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
       L"SSL certificate date that was received from the server is bad. The certificate is expired."},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR,
       L"The application experienced an internal error loading the SSL libraries."},
  };
  std::wstring text;
  // One sentence for each set bit, joined with newlines in table order; flags of 0 give an empty
  // string.
  for (const auto& [flag, sentence] : kTexts) {
    if (!(flags & flag)) continue;
    if (!text.empty()) text += L"\n";
    text += sentence;
  }
  return text;
}

HttpHandlerResult WinHttpSyncMessageHandler::Perform(const std::shared_ptr<HttpRequest>& request,
                                                     const std::shared_ptr<HttpMessageHandlerHint>&) {
  Session session;
  // A blocking session without WINHTTP_FLAG_ASYNC: SyncCore waits inside each WinHTTP call.
  OpenSession(*this, session, false);
  // The session's handles close when session goes out of scope, on return or on a throw.
  return PerformByWinHttp(session, *request, "tyk::net::winhttp_sync_message_handler::", &SyncCore);
}

HttpHandlerResult WinHttpMessageHandler::Perform(const std::shared_ptr<HttpRequest>& request,
                                                 const std::shared_ptr<HttpMessageHandlerHint>&) {
  Session session;
  // Opened with WINHTTP_FLAG_ASYNC: AsyncCore drives the request through status callbacks and the
  // Waiter.
  OpenSession(*this, session, true);
  return PerformByWinHttp(session, *request, "tyk::net::`anonymous-namespace'::", &AsyncCore);
}

}  // namespace tyk::net
