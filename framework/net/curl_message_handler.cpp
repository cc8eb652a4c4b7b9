// Winsock ahead of windows.h (which the handler's header brings) and of libcurl.
#include <winsock2.h>

#include "net/curl_message_handler.h"

#include <windows.h>
#include <curl/curl.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <sspi.h>
#include <schannel.h>

#include <algorithm>
#include <charconv>
#include <new>
#include <utility>
#include <vector>

#include "lifetime/shared_critical_section.h"
#include "net/http_date.h"
#include "net/name_resolution.h"
#include "net/proxy_fallback.h"
#include "net/safe_curl_init.h"
#include "tasklib/cancellation.h"
#include "utils/critical_section_lock.h"
#include "utils/string_conv.h"

namespace tyk::net {

namespace {

constexpr size_t kErrorBufferSize = CURL_ERROR_SIZE + 1;
constexpr long kConnectTimeoutMs = 15000;
// A transfer slower than 10 bytes a second for 15 seconds is cut.
constexpr long kLowSpeedTime = 15;
constexpr long kLowSpeedLimit = 10;
constexpr long kMaxRedirects = 10;
constexpr uint64_t kUnknownSize = UINT64_MAX;
constexpr uint64_t kFlagEmptyExpect = 1;
constexpr uint64_t kFlagRevocationChecks = 2;

void Check(CURLcode code) {
  if (code != CURLE_OK) throw CurlException(std::string(), code, std::string());
}

template <class T>
void SetOption(CURL* handle, CURLoption option, T value) {
  Check(curl_easy_setopt(handle, option, value));
}

template <class T>
void GetInfo(CURL* handle, CURLINFO info, T* value) {
  Check(curl_easy_getinfo(handle, info, value));
}

std::string CurlExceptionText(const std::string& message, int code, const std::string& detail) {
  std::string text = message.empty() ? "CURL failed." : message;
  text += " CURL error code: " + std::to_string(code) + ".";
  const char* library = curl_easy_strerror(static_cast<CURLcode>(code));
  if (library && *library) text += " " + std::string(library) + ".";
  if (!detail.empty()) text += " " + detail;
  return text;
}

// One easy handle with its error buffer. The token is taken first and goes last, so the
// library stays initialised until the handle is cleaned up.
class CurlHandle {
 public:
  CurlHandle() : errorBuffer(kErrorBufferSize, 0), token(std::make_shared<CurlSafeGlobalInit>()) {
    handle = safe_curl_init::easy_init();
    if (!handle) throw CurlException("curl_global_init failed.", CURLE_FAILED_INIT, std::string());
    const CURLcode set = curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer.data());
    if (set != CURLE_OK) {
      curl_easy_cleanup(handle);
      Check(set);
    }
  }
  ~CurlHandle() {
    if (handle) curl_easy_cleanup(handle);
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;

  CURL* handle = nullptr;
  std::vector<char> errorBuffer;
  std::shared_ptr<CurlSafeGlobalInit> token;
  // Set by the certificate check of the transfer under way.
  bool pinningFailed = false;
  DWORD pinningError = 0;
};

class CurlMessageHandlerHint : public HttpMessageHandlerHint {
 public:
  std::shared_ptr<CurlHandle> handle;
};

// The sink of a response nobody asked for: everything goes, the size is unknown.
class FakeOutputStream : public IOutputStream {
 public:
  void Write(const void*, uint64_t) override {}
  int64_t GetSize() override { return -1; }
};

FakeOutputStream g_discard;

// What one Perform works with: the handler's members as they were when it began.
struct TransferContext {
  std::shared_ptr<CurlHandle> handle;
  std::shared_ptr<ProxySettings> proxy;
  std::shared_ptr<HttpSettings> settings;
  std::shared_ptr<CertificatePinningCallback> pinningCallback;
  bool pinning = false;  // https with a callback: every connection's certificate is checked
};

struct ReadContext {
  TransferContext* transfer;
  IInputStream* body;
  tyk::tasklib::cancellation_ifc* cancellation;
};

struct ReceiveContext {
  TransferContext* transfer;
  IOutputStream* sink;
  uint64_t limit;  // 0: none
  uint64_t received = 0;
  std::string statusLine;  // of the last response
  HttpHeaders* responseHeaders;
  tyk::tasklib::cancellation_ifc* cancellation;
};

// One request as a transfer sees it, the same for every attempt.
struct TransferInput {
  const std::string& urlText;
  const UrlBuilder& url;
  HttpRequest& request;
  IOutputStream* sink = nullptr;  // null: no body is read (HEAD)
  bool resume = false;            // GET: a sink that holds data is continued
  IInputStream* body = nullptr;
  HttpHeaders local;  // the transport's own headers, ahead of the request's
};

bool IsCancelled(tyk::tasklib::cancellation_ifc* cancellation) {
  return (cancellation && cancellation->is_canceled()) || tyk::tasklib::this_task::is_cancellation_requested();
}

// Nothing may unwind through the library: a throwing callback gives its failure value.
template <class Result, class Body>
Result Guarded(Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

// The back ends whose session QueryContextAttributesW reads.
bool SessionReadable(curl_sslbackend backend) {
#ifdef KQ_SCHANNEL_CURL_SSLBACKEND
  if (backend == static_cast<curl_sslbackend>(KQ_SCHANNEL_CURL_SSLBACKEND)) return true;
#endif
  return backend == CURLSSLBACKEND_SCHANNEL;
}

bool RejectServer(CurlHandle& handle, SECURITY_STATUS status) {
  handle.pinningFailed = true;
  handle.pinningError = static_cast<DWORD>(status);
  return false;
}

// The pinning check of the connection a request is about to go out on. It fails closed:
// a connection without a readable certificate is rejected like one the callback refuses.
bool ServerCertificateAccepted(TransferContext& context) {
  if (!context.pinning) return true;
  CurlHandle& handle = *context.handle;
  const curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(handle.handle, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || !session)
    return RejectServer(handle, SEC_E_INVALID_HANDLE);
  // A session of another TLS library cannot be read: the transfer fails without a verdict.
  if (!SessionReadable(session->backend)) return false;
  if (!session->internals) return RejectServer(handle, SEC_E_INVALID_HANDLE);  // not TLS (a redirect to http)
  PCCERT_CONTEXT certificate = nullptr;
  const SECURITY_STATUS status = QueryContextAttributesW(static_cast<PCtxtHandle>(session->internals),
                                                         SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
  if (status != SEC_E_OK || !certificate)
    return RejectServer(handle, status != SEC_E_OK ? status : SEC_E_NO_CREDENTIALS);
  const bool accepted = AcceptsServerCertificate(*context.pinningCallback, certificate);
  CertFreeCertificateContext(certificate);
  return accepted || RejectServer(handle, 0);
}

// Called once a connection is made (TLS included) and before each request on it.
int OnPrerequest(void* data, char*, char*, int, int) {
  auto* context = static_cast<TransferContext*>(data);
  return Guarded<int>(CURL_PREREQFUNC_ABORT,
                      [&] { return ServerCertificateAccepted(*context) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT; });
}

// A failure aborts the transfer: a short read would end the body early and send it cut.
size_t OnRead(char* buffer, size_t size, size_t count, void* data) {
  auto* context = static_cast<ReadContext*>(data);
  return Guarded<size_t>(CURL_READFUNC_ABORT, [&]() -> size_t {
    if (!buffer || !context || !context->body || IsCancelled(context->cancellation)) return CURL_READFUNC_ABORT;
    return static_cast<size_t>(context->body->Read(buffer, static_cast<uint64_t>(size) * count));
  });
}

int OnSeek(void* data, curl_off_t offset, int origin) {
  auto* context = static_cast<ReadContext*>(data);
  if (!context) return CURL_SEEKFUNC_OK;
  return Guarded<int>(CURL_SEEKFUNC_FAIL, [&] {
    if (!context->body || IsCancelled(context->cancellation)) return CURL_SEEKFUNC_FAIL;
    return context->body->Seek(offset, static_cast<uint32_t>(origin)) == -1 ? CURL_SEEKFUNC_CANTSEEK
                                                                           : CURL_SEEKFUNC_OK;
  });
}

size_t OnWrite(char* bytes, size_t size, size_t count, void* data) {
  auto* context = static_cast<ReceiveContext*>(data);
  return Guarded<size_t>(0, [&]() -> size_t {
    const uint64_t length = static_cast<uint64_t>(size) * count;
    if (!bytes || !context || IsCancelled(context->cancellation)) return 0;
    if (context->limit != 0 && context->received + length > context->limit) return 0;
    context->received += length;
    context->sink->Write(bytes, length);
    return static_cast<size_t>(length);
  });
}

size_t OnHeader(char* line, size_t size, size_t count, void* data) {
  auto* context = static_cast<ReceiveContext*>(data);
  const size_t length = size * count;
  return Guarded<size_t>(0, [&]() -> size_t {
    if (!line || !context || IsCancelled(context->cancellation)) return 0;
    std::string text(line, length);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    if (text.rfind("HTTP/", 0) == 0) {
      // A new response (after a redirect, an interim answer or a proxy's tunnel): the
      // result describes the last one only.
      context->statusLine = std::move(text);
      if (context->responseHeaders) context->responseHeaders->clear();
      return length;
    }
    auto [name, value] = ParseHeaderLine(text);
    if (name.empty()) return length;
    if (context->responseHeaders) AddHttpHeader(*context->responseHeaders, name, value);
    if (context->sink && nocase::compare(name.c_str(), "content-length") == 0) {
      uint64_t announced = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), announced);
      if (error == std::errc() && end != value.data() && announced != 0) context->sink->Reserve(announced);
    }
    return length;
  });
}

int OnProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* context = static_cast<ReceiveContext*>(data);
  if (!context) return 0;
  return Guarded<int>(1, [&] { return IsCancelled(context->cancellation) ? 1 : 0; });
}

// A string list the library reads during one transfer.
class StringList {
 public:
  StringList() = default;
  ~StringList() { curl_slist_free_all(list_); }
  StringList(const StringList&) = delete;
  StringList& operator=(const StringList&) = delete;
  void Append(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    if (!grown) throw std::bad_alloc();
    list_ = grown;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The request host's first address by the settings' IP version (IPv4, then IPv6 when
// either may do). A name the machine cannot answer gives nothing: the library then asks
// the machine itself, and reports a name that has no address.
std::vector<ResolveEntry> ResolveHost(const std::wstring& host, uint16_t port, const HttpSettings& settings) {
  const auto limit = tyk::threading::universal_timeout::milliseconds(settings.timeout);
  auto resolve = [&](auto resolver) -> std::vector<ResolveEntry> {
    try {
      return resolver(host, port, limit);
    } catch (const tyk::exceptions::error&) {
      return {};
    }
  };
  if (settings.ipMode == 1) return resolve(&ResolveHostIPv4);
  if (settings.ipMode == 2) return resolve(&ResolveHostIPv6);
  std::vector<ResolveEntry> found = resolve(&ResolveHostIPv4);
  return found.empty() ? resolve(&ResolveHostIPv6) : found;
}

// Fixed addresses for the transfer: the settings' entries, and the request host's own
// resolution unless an entry of the settings names its host and port. The handle forgets
// an address an earlier request fixed for that host and port first.
void AppendResolveEntries(const UrlBuilder& url, const HttpSettings& settings, StringList& list) {
  const uint16_t port = url.GetPort();
  const std::wstring host = to_wide(url.host);
  list.Append("-" + url.host + ":" + std::to_string(port));
  const bool fixed = std::any_of(settings.resolveEntries.begin(), settings.resolveEntries.end(), [&](const auto& entry) {
    return entry.port == port && nocase::compare(entry.host.c_str(), host.c_str()) == 0;
  });
  // An IPv6 literal is never looked up (an IPv4 one is answered as itself).
  std::vector<ResolveEntry> entries;
  if (!fixed && url.host.rfind('[', 0) != 0) entries = ResolveHost(host, port, settings);
  entries.insert(entries.end(), settings.resolveEntries.begin(), settings.resolveEntries.end());
  for (const ResolveEntry& entry : entries)
    list.Append(to_narrow(entry.host + L":" + std::to_wstring(entry.port) + L":" + entry.address));
}

void SetProxyOptions(CURL* curl, const ProxySettings& proxy, bool useProxy) {
  if (!useProxy || proxy.type == 0 || proxy.type == 1) {
    SetOption(curl, CURLOPT_PROXY, "");  // no proxy, and none from the environment
    return;
  }
  SetOption(curl, CURLOPT_PROXYTYPE, static_cast<long>(proxy.type == 3 ? CURLPROXY_SOCKS4 : CURLPROXY_HTTP));
  SetOption(curl, CURLOPT_PROXY, to_narrow(proxy.name).c_str());
  SetOption(curl, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
  if (proxy.authorization != 0) {
    SetOption(curl, CURLOPT_PROXYAUTH, proxy.authorization == 1 ? CURLAUTH_BASIC : CURLAUTH_NTLM);
    SetOption(curl, CURLOPT_PROXYUSERNAME, to_narrow(proxy.userName).c_str());
    SetOption(curl, CURLOPT_PROXYPASSWORD, to_narrow(proxy.password).c_str());
  } else {
    // A login an earlier request set on this handle goes to no other proxy.
    SetOption(curl, CURLOPT_PROXYUSERNAME, static_cast<char*>(nullptr));
    SetOption(curl, CURLOPT_PROXYPASSWORD, static_cast<char*>(nullptr));
  }
}

unsigned long ServerAuthentication(int32_t scheme) {
  switch (scheme) {
    case 1: return CURLAUTH_NONE;
    case 2: return CURLAUTH_BASIC;
    case 3: return CURLAUTH_DIGEST;
    case 4: return CURLAUTH_NEGOTIATE;
    case 5: return CURLAUTH_NTLM;
    case 6: return CURLAUTH_DIGEST_IE;
    case 7: return CURLAUTH_NTLM_WB;
    case 8: return CURLAUTH_ONLY;
    case 9: return CURLAUTH_ANYSAFE;
    default: return CURLAUTH_ANY;
  }
}

void SetServerAuthentication(CURL* curl, const HttpSettings& settings) {
  if (settings.authScheme == 0) {
    // No credentials of an earlier request on this handle go out.
    SetOption(curl, CURLOPT_USERNAME, static_cast<char*>(nullptr));
    SetOption(curl, CURLOPT_PASSWORD, static_cast<char*>(nullptr));
    return;
  }
  SetOption(curl, CURLOPT_HTTPAUTH, ServerAuthentication(settings.authScheme));
  SetOption(curl, CURLOPT_USERNAME, to_narrow(settings.userName).c_str());
  SetOption(curl, CURLOPT_PASSWORD, to_narrow(settings.password).c_str());
}

long HttpVersion(int32_t version) {
  switch (version) {
    case 0x100: return CURL_HTTP_VERSION_1_0;
    case 0x101: return CURL_HTTP_VERSION_1_1;
    case 0x200: return CURL_HTTP_VERSION_2_0;
    default: throw tyk::exceptions::error(L"Unsupported HTTP version requested");
  }
}

long IpResolve(int32_t mode) {
  if (mode == 1) return CURL_IPRESOLVE_V4;
  if (mode == 2) return CURL_IPRESOLVE_V6;
  return CURL_IPRESOLVE_WHATEVER;
}

// The sink's size as the offset to continue from; 0 for an empty or unknown one.
curl_off_t ResumeOffset(IOutputStream* sink) {
  const int64_t size = sink ? sink->GetSize() : 0;
  return size > 0 ? static_cast<curl_off_t>(size) : 0;
}

// The reason phrase: what follows the status line's second space.
std::string ReasonOf(const std::string& statusLine) {
  const size_t first = statusLine.find(' ');
  if (first == std::string::npos) return {};
  const size_t second = statusLine.find(' ', first + 1);
  return second == std::string::npos ? std::string() : statusLine.substr(second + 1);
}

void PerformChecked(CurlHandle& handle, long ipResolve) {
  handle.pinningFailed = false;
  handle.pinningError = 0;
  const CURLcode result = safe_curl_init::easy_perform(handle.handle, ipResolve);
  if (result == CURLE_OK) return;
  if (handle.pinningFailed) throw CertificatePinningFailed(handle.pinningError);
  handle.errorBuffer.back() = 0;
  char* url = nullptr;
  curl_easy_getinfo(handle.handle, CURLINFO_EFFECTIVE_URL, &url);
  throw CurlException(url ? "CURL request failed (" + std::string(url) + ")." : "CURL request failed.", result,
                      handle.errorBuffer.data());
}

// One attempt of the request; status and reason of the last response.
std::pair<uint32_t, std::string> Transfer(TransferContext& context, const TransferInput& input, bool useProxy) {
  CURL* curl = context.handle->handle;
  const HttpSettings& settings = *context.settings;
  HttpRequest& request = input.request;
  HttpHeaders local = input.local;

  context.pinning = input.url.scheme == "https" && context.pinningCallback && *context.pinningCallback;
  SetOption(curl, CURLOPT_FAILONERROR, 0L);
  SetOption(curl, CURLOPT_SSL_VERIFYPEER, settings.verifyPeer ? 1L : 0L);
  SetOption(curl, CURLOPT_SSL_VERIFYHOST, settings.verifyHost ? 2L : 0L);
  SetOption(curl, CURLOPT_SSL_OPTIONS, (settings.flags & kFlagRevocationChecks) ? 0L : long(CURLSSLOPT_NO_REVOKE));
  SetOption(curl, CURLOPT_FOLLOWLOCATION, settings.followRedirects ? 1L : 0L);
  SetOption(curl, CURLOPT_MAXREDIRS, kMaxRedirects);

  // The read callbacks stay set without a body too: the library never reads from a stream
  // it was not given.
  ReadContext reading{&context, input.body, request.cancellation.get()};
  SetOption(curl, CURLOPT_READFUNCTION, &OnRead);
  SetOption(curl, CURLOPT_READDATA, &reading);
  SetOption(curl, CURLOPT_SEEKFUNCTION, &OnSeek);
  SetOption(curl, CURLOPT_SEEKDATA, &reading);
  const uint64_t bodySize = input.body ? input.body->GetSize() : 0;
  if (bodySize == kUnknownSize) {
    SetOption(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(-1));
    SetOption(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(-1));
    local["Transfer-Encoding"] = "chunked";
    local["Expect"] = "";
  } else {
    SetOption(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize));
    SetOption(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodySize));
    if (input.body && (settings.flags & kFlagEmptyExpect)) local["Expect"] = "";
  }
  SetProxyOptions(curl, *context.proxy, useProxy);
  SetOption(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  SetOption(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  SetOption(curl, CURLOPT_HTTP_VERSION, HttpVersion(settings.httpVersion));
  SetOption(curl, CURLOPT_USERAGENT, to_narrow(settings.userAgent).c_str());
  SetOption(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout));
  SetServerAuthentication(curl, settings);

  StringList resolve;
  AppendResolveEntries(input.url, settings, resolve);
  SetOption(curl, CURLOPT_RESOLVE, resolve.get());
  SetOption(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  SetOption(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
  SetOption(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);

  StringList headers;
  for (const std::string& line : HeadersToLines(local)) headers.Append(line);
  if (request.headers)
    for (const std::string& line : HeadersToLinesExcept(*request.headers, local)) headers.Append(line);
  SetOption(curl, CURLOPT_HTTPHEADER, headers.get());
  const std::string encodings = request.headers ? FindHeader(*request.headers, "Accept-Encoding").second : std::string();
  SetOption(curl, CURLOPT_ACCEPT_ENCODING, encodings.c_str());

  if (request.responseHeaders) request.responseHeaders->clear();
  ReceiveContext receiving{&context, input.sink, settings.maxResponseSize, 0, {}, request.responseHeaders.get(),
                           request.cancellation.get()};
  SetOption(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
  SetOption(curl, CURLOPT_HEADERDATA, &receiving);
  if (input.sink) {
    SetOption(curl, CURLOPT_NOBODY, 0L);
    SetOption(curl, CURLOPT_WRITEFUNCTION, &OnWrite);
    SetOption(curl, CURLOPT_WRITEDATA, &receiving);
  } else {
    SetOption(curl, CURLOPT_NOBODY, 1L);
  }
  // Taken per attempt: after a failed attempt the sink is continued where it stands.
  SetOption(curl, CURLOPT_RESUME_FROM_LARGE, input.resume ? ResumeOffset(input.sink) : curl_off_t(0));
  SetOption(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  SetOption(curl, CURLOPT_XFERINFODATA, &receiving);
  SetOption(curl, CURLOPT_NOPROGRESS, 0L);
  SetOption(curl, CURLOPT_NOSIGNAL, 1L);
  SetOption(curl, CURLOPT_PREREQFUNCTION, &OnPrerequest);
  SetOption(curl, CURLOPT_PREREQDATA, &context);
  const long ipResolve = IpResolve(settings.ipMode);
  SetOption(curl, CURLOPT_IPRESOLVE, ipResolve);
  SetOption(curl, CURLOPT_URL, input.urlText.c_str());

  PerformChecked(*context.handle, ipResolve);

  long status = 0;
  GetInfo(curl, CURLINFO_RESPONSE_CODE, &status);
  request.remoteAddress.clear();
  char* address = nullptr;
  GetInfo(curl, CURLINFO_PRIMARY_IP, &address);
  if (address && *address) request.remoteAddress = to_wide(address);
  return {static_cast<uint32_t>(status), ReasonOf(receiving.statusLine)};
}

std::pair<uint32_t, std::string> TransferWithFallback(TransferContext& context, const TransferInput& input) {
  return PerformWithProxyFallback(*context.proxy, input.body,
                                  [&](bool useProxy) { return Transfer(context, input, useProxy); });
}

std::pair<uint32_t, std::string> PerformGet(TransferContext& context, TransferInput& input, bool head) {
  CURL* curl = context.handle->handle;
  HttpRequest& request = input.request;
  SetOption(curl, CURLOPT_POST, 0L);
  SetOption(curl, CURLOPT_UPLOAD, 0L);
  SetOption(curl, CURLOPT_FILETIME, 1L);
  if (request.conditionalTime != 0) {
    const std::string since = HttpDate(request.conditionalTime);
    if (!since.empty()) input.local["If-Modified-Since"] = since;
  }
  if (!head) {
    input.sink = request.responseBody ? request.responseBody.get() : &g_discard;
    input.resume = true;
  }
  auto result = TransferWithFallback(context, input);
  curl_off_t modified = -1;
  GetInfo(curl, CURLINFO_FILETIME_T, &modified);
  request.conditionalTime = modified < 0 ? 0 : static_cast<int64_t>(modified);
  return result;
}

// The status and reason of the request's last response.
std::pair<uint32_t, std::string> PerformByCurl(TransferContext& context, HttpRequest& request) {
  // The transfer works on the normalised form of the URL.
  UrlBuilder url;
  CrackUrl(request.url.ToString(), url);
  const std::string text = url.ToString();
  TransferInput input{text, url, request, nullptr, false, nullptr, {}};
  CURL* curl = context.handle->handle;
  switch (request.method) {
    case HttpMethod::Get: return PerformGet(context, input, false);
    case HttpMethod::Head: return PerformGet(context, input, true);
    case HttpMethod::Post:
      // A handle that last sent a PUT would otherwise send this one as a PUT too.
      SetOption(curl, CURLOPT_UPLOAD, 0L);
      SetOption(curl, CURLOPT_POST, 1L);
      SetOption(curl, CURLOPT_FILETIME, 0L);
      break;
    case HttpMethod::Put:
      SetOption(curl, CURLOPT_POST, 0L);
      SetOption(curl, CURLOPT_UPLOAD, 1L);
      SetOption(curl, CURLOPT_FILETIME, 0L);
      break;
    default:
      throw tyk::exceptions::error(tyk::exceptions::no_code,
                                   "tyk::net::PerformByCurl: Http request %d is not implemented",
                                   static_cast<int>(request.method));
  }
  // A response without a stream is read and dropped: without a sink the library would
  // turn the request into a HEAD.
  input.body = request.body.get();
  input.sink = request.responseBody ? request.responseBody.get() : &g_discard;
  return TransferWithFallback(context, input);
}

}  // namespace

CurlException::CurlException(const std::string& message, int code, const std::string& detail)
    : error(__builtin_return_address(0), static_cast<unsigned>(code), CurlExceptionText(message, code, detail)),
      curlCode_(code) {}

HttpHandlerResult CurlMessageHandler::Perform(const std::shared_ptr<HttpRequest>& request,
                                              const std::shared_ptr<HttpMessageHandlerHint>& hint) {
  TransferContext context;
  if (auto* own = dynamic_cast<CurlMessageHandlerHint*>(hint.get())) {
    tyk::critical_section_lock hold(&tyk::lifetime::shared_critical_section());
    context.handle = std::move(own->handle);
  }
  context.proxy = GetProxy();
  context.settings = GetSettings();
  context.pinningCallback = GetPinningCallback();
  if (!context.handle) context.handle = std::make_shared<CurlHandle>();

  auto [status, reason] = PerformByCurl(context, *request);
  auto next = std::make_shared<CurlMessageHandlerHint>();
  next->handle = std::move(context.handle);
  return {status, std::move(reason), std::move(next)};
}

}  // namespace tyk::net
