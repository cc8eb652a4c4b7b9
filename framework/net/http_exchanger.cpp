/*
 * Sends HTTP requests with one libcurl easy handle, which an HttpExchanger creates on its first
 * Perform and keeps. Perform sets the URL, timeout, proxy and callbacks, and TransferAndCheck then
 * runs the transfer. After an IPv4 resolution failure it retries with IPv6, and it turns failures
 * into the exceptions declared here. With a cancellation callback, the multi interface lets the
 * callback be polled between steps. The callbacks fill the body, a lowercase-keyed header map and
 * a redacted log that EHConnectionFailed quotes.
 */
#include "net/http_exchanger.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <new>

#include "net/safe_curl_init.h"
#include "utils/string_conv.h"

namespace com::zentu::httpexchanger {

namespace exceptions {

// Each error passes its own fixed code to base; only EHConnectionFailed also records a message and
// the address its constructor returns to.
HEInvalidParametter::HEInvalidParametter() : base(0x10000001u) {}
HEInternalError::HEInternalError() : base(0x10000002u) {}
EHConnectionFailed::EHConnectionFailed(std::string text)
    : base(__builtin_return_address(0), 0x10000003u, std::move(text)) {}
HETSLCertificate::HETSLCertificate() : base(0x10000004u) {}
HECanceled::HECanceled() : base(0x10000006u) {}

}  // namespace exceptions

namespace {

using namespace exceptions;

constexpr long kMultiWaitMs = 50;
constexpr DWORD kIdleSleepMs = 50;

template <class T>
void SetTested(CURL* handle, CURLoption option, T value) {
  if (curl_easy_setopt(handle, option, value) != CURLE_OK) throw HEInternalError();
}

// Milliseconds since 1970-01-01 UTC by the system clock; 0 before that.
uint64_t NowMs() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr uint64_t kEpoch = 116444736000000000ull;  // 1970 in 100 ns units since 1601
  // For example, kEpoch plus 25000 ticks gives 2 ms, because the integer division drops the
  // sub-millisecond rest.
  return ticks > kEpoch ? (ticks - kEpoch) / 10000 : 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string Trim(std::string text, bool (*strip)(char)) {
  const auto first = std::find_if_not(text.begin(), text.end(), strip);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), strip).base();
  // Empty or all-blank text leaves first at the end and last at the start, so the result is empty.
  return first < last ? std::string(first, last) : std::string();
}

bool IsLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsCredentialName(const std::string& name) {
  const std::string trimmed = Trim(name, &IsBlank);
  return nocase::compare(trimmed.c_str(), "Authorization") == 0 ||
         nocase::compare(trimmed.c_str(), "Proxy-Authorization") == 0;
}

// The text with the value of every Authorization and Proxy-Authorization line replaced:
// a sent header block may hold several lines.
std::string Redacted(const std::string& text) {
  std::string out;
  size_t begin = 0;
  // Using <= makes the text after the last newline a final line, even when it is empty, so "a"
  // followed by a newline comes back unchanged.
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && IsCredentialName(line.substr(0, colon))) {
      // A line keeps its carriage return, so the CRLF layout of a sent header block survives the
      // redaction.
      const bool cr = !line.empty() && line.back() == '\r';
      line = line.substr(0, colon) + ": <redacted>" + (cr ? "\r" : "");
    }
    out += line;
    if (end < text.size()) out += '\n';
    begin = end + 1;
  }
  return out;
}

// Removes the easy handle from the multi handle and cleans the latter up, once.
class MultiTransfer {
 public:
  MultiTransfer(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
  // Runs on every exit of TransferCancellable, a throw included, and detaches the easy handle so
  // the next Perform can reuse it.
  ~MultiTransfer() {
    curl_multi_remove_handle(multi_, easy_);
    curl_multi_cleanup(multi_);
  }
  MultiTransfer(const MultiTransfer&) = delete;
  MultiTransfer& operator=(const MultiTransfer&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

}  // namespace

HttpExchanger::HttpExchanger(std::string url, uint32_t timeout, const ProxyInfo* proxy)
    : url_(std::move(url)), proxy_(proxy), timeout_(timeout) {}

HttpExchanger::~HttpExchanger() {
  if (handle_) curl_easy_cleanup(handle_);
}

std::string HttpExchanger::Perform(const std::string& suffix) {
  if (!handle_) {
    // The easy handle is made only on the first call and kept for reuse, together with its
    // settings and connections.
    handle_ = safe_curl_init::easy_init();
    if (!handle_) throw HEInternalError();
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    if (url_.empty()) throw HEInvalidParametter();
  }
  responseBody_.clear();
  SetRequestOptions(suffix);
  TransferAndCheck();
  return responseBody_;
}

void HttpExchanger::SetRequestOptions(const std::string& suffix) {
  SetTested(handle_, CURLOPT_URL, (suffix.empty() ? url_ : url_ + suffix).c_str());
  // With 0 the option is not set, so this code puts no overall time limit on the transfer.
  if (timeout_ != 0) curl_easy_setopt(handle_, CURLOPT_TIMEOUT, static_cast<long>(timeout_));
  curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &OnHeader);
  responseHeaders_.clear();
  if (proxy_ && proxy_->enabled) {
    SetTested(handle_, CURLOPT_PROXYTYPE, static_cast<long>(proxy_->type));
    SetTested(handle_, CURLOPT_PROXY, proxy_->host.c_str());
    SetTested(handle_, CURLOPT_PROXYPORT, static_cast<long>(proxy_->port));
    if (proxy_->authenticate) {
      SetTested(handle_, CURLOPT_PROXYUSERPWD, proxy_->credentials.c_str());
      SetTested(handle_, CURLOPT_PROXYAUTH, static_cast<unsigned long>(proxy_->authScheme));
    }
  } else {
    // No proxy: neither one an earlier Perform set nor one from the environment.
    SetTested(handle_, CURLOPT_PROXY, "");
  }
  SetTested(handle_, CURLOPT_NOPROGRESS, 1L);
  SetTested(handle_, CURLOPT_WRITEFUNCTION, &OnWrite);
  SetTested(handle_, CURLOPT_WRITEDATA, this);
  SetTested(handle_, CURLOPT_VERBOSE, 1L);
  SetTested(handle_, CURLOPT_DEBUGFUNCTION, &OnDebug);
  SetTested(handle_, CURLOPT_DEBUGDATA, this);
}

void HttpExchanger::TransferAndCheck() {
  const uint64_t start = NowMs();
  // Applied on every transfer so changes to the flags between calls take effect; 2 makes libcurl
  // check the certificate's host name.
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, verifyPeer_ ? 1L : 0L);
  curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, verifyHost_ ? 2L : 0L);
  communicationLog_.clear();
  CURLcode result = Transfer(CURL_IPRESOLVE_V4);
  // Only a failed host or proxy resolution under IPv4-only is retried with IPv6-only, and the
  // retry's result replaces the first.
  if (result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_COULDNT_RESOLVE_HOST) result = Transfer(CURL_IPRESOLVE_V6);
  long status = 0;
  // Read even after a failure; the status stays 0 when no response arrived.
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
  status_ = static_cast<int32_t>(status);
  duration_ = NowMs() - start;
  lastResult_ = result;
  if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CIPHER) throw HETSLCertificate();
  if (result == CURLE_OK) return;
  std::string text = "HTTP request failed. CURL code: " + std::to_string(result) +
                     ", HTTP status code: " + std::to_string(status_) + "\nCommunication log:\n";
  for (const std::string& line : communicationLog_) text += line + "\n";
  throw EHConnectionFailed(std::move(text));
}

CURLcode HttpExchanger::Transfer(long ipResolve) {
  curl_easy_setopt(handle_, CURLOPT_IPRESOLVE, ipResolve);
  if (!cancelCallback_) return safe_curl_init::easy_perform(handle_, ipResolve);
  return TransferCancellable();
}

// The multi interface, so that the cancellation callback is asked between its steps.
CURLcode HttpExchanger::TransferCancellable() {
  CURLM* multi = curl_multi_init();
  if (!multi) throw std::bad_alloc();
  if (curl_multi_add_handle(multi, handle_) != CURLM_OK) {
    curl_multi_cleanup(multi);
    throw HEInternalError();
  }
  MultiTransfer transfer(multi, handle_);
  int idlePasses = 0;
  for (;;) {
    // Checked before every step, so a cancellation is noticed within about one 50 ms wait plus the
    // time of a step.
    if (cancelCallback_()) throw HECanceled();
    int running = 0;
    // Only positive codes fail; CURLM_CALL_MULTI_PERFORM is negative and counts as a normal pass.
    if (curl_multi_perform(multi, &running) > CURLM_OK) throw HEInternalError();
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued))
      if (message->msg == CURLMSG_DONE && message->easy_handle == handle_) return message->data.result;
    int descriptors = 0;
    // Two passes in a row with no descriptor make each further idle pass sleep 50 ms, and any
    // descriptor resets the count.
    if (curl_multi_wait(multi, nullptr, 0, kMultiWaitMs, &descriptors) > CURLM_OK) throw HEInternalError();
    // The wait returns at once when there is nothing to wait on: do not spin.
    if (descriptors != 0) idlePasses = 0;
    else if (++idlePasses >= 2) Sleep(kIdleSleepMs);
  }
}

size_t HttpExchanger::OnWrite(char* data, size_t size, size_t count, void* self) {
  try {
    static_cast<HttpExchanger*>(self)->responseBody_.append(data, size * count);
    return size * count;
  } catch (...) {
    // Returning less than the chunk length makes libcurl abort the transfer, so an allocation
    // failure is reported without an exception crossing the C callback.
    return 0;
  }
}

size_t HttpExchanger::OnHeader(char* line, size_t size, size_t count, void* self) {
  const size_t length = size * count;
  try {
    const char* begin = line;
    // The line is cut at its first CR, LF or NUL, and lines without a colon, such as the status
    // line, are passed over.
    const char* end = std::find_if(begin, begin + length, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    const char* colon = std::find(begin, end, ':');
    if (colon == end) return length;
    std::string name = Trim(std::string(begin, colon), &IsBlank);
    // Names are lowercased and a repeated header keeps its last value: "Content-Type:  text/html"
    // maps content-type to text/html.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    static_cast<HttpExchanger*>(self)->responseHeaders_[name] = Trim(std::string(colon + 1, end), &IsBlank);
    return length;
  } catch (...) {
    return 0;
  }
}

int HttpExchanger::OnDebug(CURL*, curl_infotype kind, char* text, size_t size, void* self) {
  const char* prefix;
  switch (kind) {
    case CURLINFO_TEXT: prefix = "== Info: "; break;
    case CURLINFO_HEADER_IN: prefix = "<= Recv header: "; break;
    case CURLINFO_HEADER_OUT: prefix = "=> Send header: "; break;
    case CURLINFO_DATA_IN:
    case CURLINFO_DATA_OUT:
    case CURLINFO_SSL_DATA_IN:
    // Body and TLS payloads are left out of the log; a debug callback must return 0.
    case CURLINFO_SSL_DATA_OUT: return 0;
    default: prefix = "== unknown: "; break;
  }
  try {
    static_cast<HttpExchanger*>(self)->communicationLog_.push_back(prefix +
                                                                    Redacted(Trim(std::string(text, size), &IsLineSpace)));
  } catch (...) {
  }
  return 0;
}

}  // namespace com::zentu::httpexchanger
