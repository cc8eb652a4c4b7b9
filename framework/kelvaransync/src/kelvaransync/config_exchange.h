// The wire side of a remote-configuration syncer: posts the client's parameters to the
// server over HTTPS and hands back the new configuration file with the metadata of its
// response headers. Runs on the caller's thread (the syncer's, under its update lock);
// keeps no state beyond the call.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proxy_settings.h"
#include "net/http_message_handler.h"

namespace com::zentu::ipm {
class ClientParameters;
}

namespace tyk::kelvaransync {

// Results of an exchange and of a download.
inline constexpr int32_t kDownloaded = 1;  // 200: file and texts delivered
inline constexpr int32_t kNoAnswer = 2;    // a transport failure or any other status
inline constexpr int32_t kRefused = 3;     // 400 to 499, or 503

// The largest file stored (the messaging definitions' own limit: their loader refuses a
// larger one). An answer whose stored form would be larger, known by its announced size or
// while it arrives, is no usable answer and is not read further.
inline constexpr uint64_t kMaxAnswerSize = 16 * 1024 * 1024;

// How long one exchange, its attempts together, may take: a server that keeps sending a
// byte now and then ends it here, as a transport failure.
inline constexpr DWORD kExchangeDeadlineMs = 60000;

// The largest answer a syncer storing with `encoding` takes: kMaxAnswerSize as it is, or
// three quarters of it when stored as Base64 (four characters for three bytes).
constexpr uint64_t AnswerLimit(int32_t encoding) { return encoding == 1 ? kMaxAnswerSize / 4 * 3 : kMaxAnswerSize; }

// What a download delivers. The caller fills in its time-to-live and spread first; a
// download writes the fields only as its result says (see ConfigExchange).
struct DownloadedConfig {
  int32_t ttl = 86400;     // seconds
  int32_t spread = 43200;  // seconds
  std::wstring version;
  std::wstring id;
  std::wstring name;
  std::wstring abTests;
  std::vector<uint8_t> file;  // the body as received, its signature block included
};

class ConfigExchange {
 public:
  // The transport of an attempt (0, 1 or 2); the real ones when none is given.
  using TransportFactory = std::function<std::unique_ptr<tyk::net::HttpMessageHandler>(int attempt)>;

  // configPath: the configuration file, beside which the debug copies go. proxy: the
  // syncer's explicit proxy, or null. answerLimit: the largest answer taken.
  ConfigExchange(std::wstring configPath, std::shared_ptr<const tyk::http::ProxySettings> proxy,
                 TransportFactory transports = {}, uint64_t answerLimit = kMaxAnswerSize);

  // An empty parameter string posts the message, any other the string.
  int32_t DownloadConfig(const std::wstring& server, DownloadedConfig& out,
                         const com::zentu::ipm::ClientParameters& message, const std::string& parameters) const;
  // One exchange per address of the server (at least one), all to https://<server>, until
  // one gives 1 or an answer is too large; the last exchange's result.
  int32_t DownloadWithClientParameters(const std::wstring& server, DownloadedConfig& out,
                                       const com::zentu::ipm::ClientParameters& message) const;
  // The parameter string as the body, in one exchange.
  int32_t DownloadWithUrlParams(const std::wstring& server, DownloadedConfig& out,
                                const std::string& parameters) const;
  // Up to three attempts. 1 fills every field of `out`; 3 after a 503 sets its ttl and
  // spread only; 2, and 3 after a 4xx, leave it untouched. A transport failure is never
  // a server answer: when the last attempt failed the result is 2. An answer larger than
  // the exchange's limit ends the attempts and throws AnswerTooLarge. At the deadline the
  // attempt under way is cancelled and none follows: result 2.
  int32_t ExchangeWithServer(const std::shared_ptr<tyk::net::HttpHeaders>& headers, const std::string& body,
                             DownloadedConfig& out, bool debug, const std::wstring& server) const;
  // The host's addresses as texts (dotted IPv4, shortened IPv6, "" for another family);
  // empty when the name library cannot start or the lookup fails.
  static std::vector<std::wstring> ResolveServerAddresses(const std::wstring& host);

 private:
  void WriteDebugCopy(const wchar_t* suffix, const void* data, size_t size) const;

  std::wstring configPath_;
  std::shared_ptr<const tyk::http::ProxySettings> proxy_;
  TransportFactory transports_;
  uint64_t answerLimit_;
};

// The form body of a message: "data=" and its Base64 with "+", "/" and "=" escaped.
std::string ClientParametersBody(const std::string& serializedMessage);

}  // namespace tyk::kelvaransync
