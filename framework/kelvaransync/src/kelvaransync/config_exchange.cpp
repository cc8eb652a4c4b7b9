// Winsock ahead of windows.h (which the exchange's header brings).
#include <winsock2.h>

#include "config_exchange.h"

#include <sddl.h>
#include <stdlib.h>
#include <windows.h>

#include <exception>

#include "exceptions/exceptions.h"
#include "buffer_streams.h"
#include "transports.h"
#include "log/log.h"
#include "mi/delay_load.h"
#include "tasklib/cancellation.h"
#include "net/name_resolution.h"
#include "ormela/product_env.h"
#include "tyk/framework/gpb/ipm/ipm.pb.h"
#include "tyk/netaddr.h"
#include "utils/accounts.h"
#include "utils/base64.h"
#include "utils/files.h"
#include "utils/registry.h"
#include "utils/string_conv.h"

namespace tyk::kelvaransync {

namespace {

constexpr tyk::log::area_tag kTag("kelvsync");
constexpr int kAttempts = 3;
constexpr int64_t kFirstTimeoutMs = 10000;
constexpr int64_t kLaterTimeoutMs = 15000;

// The maker's name-resolution library.
constinit tyk::mi::delay_load::library g_netaddr("tyknetaddr.dll");
tyk::mi::delay_load::import g_init(g_netaddr, "ip_dnsapi_init");
tyk::mi::delay_load::import g_addresses(g_netaddr, "ip_dnsapi_addresses_from_name");
tyk::mi::delay_load::import g_free(g_netaddr, "ip_dnsapi_free");

// The administrator's switch for copies of what is exchanged.
bool DebugCopiesOn() {
  DWORD value = 0;
  return tyk::registry::get_dword(HKEY_LOCAL_MACHINE, tyk::product_env::get_product_registry_subkey().c_str(),
                                  L"KelvaranDebug", &value, KEY_WOW64_32KEY) &&
         value != 0;
}

// A header's leading decimal number when it lies in [low, 86400], else `fallback`.
int32_t HeaderSeconds(const tyk::net::HttpHeaders& headers, const wchar_t* name, int32_t low, int32_t fallback) {
  std::pair<std::wstring, std::wstring> header = tyk::net::FindHeaderW(headers, name);
  if (header.first.empty()) return fallback;
  int value = _wtoi(header.second.c_str());
  return value >= low && value <= 86400 ? value : fallback;
}

std::wstring HeaderText(const tyk::net::HttpHeaders& headers, const wchar_t* name) {
  return tyk::net::FindHeaderW(headers, name).second;
}

// Cancels the requests of one exchange once its deadline has passed. The timer is the
// thread pool's, so the wait is the system's own (tests move it with the machine's clock).
class Deadline : public tyk::tasklib::cancellation_base {
 public:
  explicit Deadline(DWORD milliseconds) {
    timer_ = CreateThreadpoolTimer(&Deadline::Expired, this, nullptr);
    if (!timer_) throw tyk::exceptions::error(GetLastError(), "No timer for the exchange's deadline");
    ULARGE_INTEGER due;
    due.QuadPart = static_cast<ULONGLONG>(-static_cast<LONGLONG>(milliseconds) * 10000);  // relative
    FILETIME time{due.LowPart, due.HighPart};
    SetThreadpoolTimer(timer_, &time, 0, 0);
  }
  ~Deadline() override {
    SetThreadpoolTimer(timer_, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(timer_, TRUE);
    CloseThreadpoolTimer(timer_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  static void CALLBACK Expired(PTP_CALLBACK_INSTANCE, PVOID self, PTP_TIMER) { static_cast<Deadline*>(self)->cancel(); }

  PTP_TIMER timer_;
};

std::shared_ptr<tyk::net::ProxySettings> TransportProxy(const tyk::http::ProxySettings& given) {
  auto proxy = std::make_shared<tyk::net::ProxySettings>();
  proxy->authorization = given.authorization;
  proxy->type = given.proxyType;
  proxy->port = static_cast<uint16_t>(given.port);
  proxy->name = to_wide(given.host);
  proxy->userName = to_wide(given.userName);
  proxy->password = to_wide(given.password);
  return proxy;
}

}  // namespace

std::string ClientParametersBody(const std::string& serializedMessage) {
  const auto* first = reinterpret_cast<const uint8_t*>(serializedMessage.data());
  std::string text = tyk::base64::encode(first, first + serializedMessage.size());
  tyk::base64::escape_for_url(text);
  return "data=" + text;
}

ConfigExchange::ConfigExchange(std::wstring configPath, std::shared_ptr<const tyk::http::ProxySettings> proxy,
                               TransportFactory transports, uint64_t answerLimit)
    : configPath_(std::move(configPath)),
      proxy_(std::move(proxy)),
      transports_(transports ? std::move(transports) : TransportFactory(&MakeTransport)),
      answerLimit_(answerLimit) {}

int32_t ConfigExchange::DownloadConfig(const std::wstring& server, DownloadedConfig& out,
                                       const com::zentu::ipm::ClientParameters& message,
                                       const std::string& parameters) const {
  return parameters.empty() ? DownloadWithClientParameters(server, out, message)
                            : DownloadWithUrlParams(server, out, parameters);
}

int32_t ConfigExchange::DownloadWithUrlParams(const std::wstring& server, DownloadedConfig& out,
                                              const std::string& parameters) const {
  try {
    tyk::log::write_format(2, &kTag, L"Trying server '%s'", server.c_str());
    bool debug = DebugCopiesOn();
    return ExchangeWithServer(std::make_shared<tyk::net::HttpHeaders>(), parameters, out, debug, server);
  } catch (const AnswerTooLarge&) {
    return kNoAnswer;
  } catch (const std::exception& e) {
    tyk::log::write_at_level(5, &kTag, tyk::log::quoted_head(e.what()).c_str());
    return kNoAnswer;
  }
}

int32_t ConfigExchange::DownloadWithClientParameters(const std::wstring& server, DownloadedConfig& out,
                                                     const com::zentu::ipm::ClientParameters& message) const {
  // The server field may carry a port and a path behind the host.
  std::wstring host = server;
  try {
    tyk::net::UrlBuilder url;
    tyk::net::CrackUrl(L"https://" + server, url);
    host = to_wide(url.host);
  } catch (const tyk::exceptions::error&) {
    // Resolved as it stands; the exchange reports what is wrong with it.
  }
  std::vector<std::wstring> addresses = ResolveServerAddresses(host);
  if (addresses.empty()) addresses.push_back(server);
  int32_t result = kNoAnswer;
  for (const std::wstring& address : addresses) {
    try {
      tyk::log::write_format(2, &kTag, L"Trying server IP address '%s'", address.c_str());
      const std::string serialized = message.SerializeAsString();
      const std::string body = ClientParametersBody(serialized);
      auto headers = std::make_shared<tyk::net::HttpHeaders>();
      tyk::net::AddHttpHeader(*headers, "Host", to_narrow(server));
      bool debug = DebugCopiesOn();
      if (debug) {
        WriteDebugCopy(L".cp", body.data(), body.size());
        WriteDebugCopy(L".gp", serialized.data(), serialized.size());
      }
      // The address only names the attempt: the request goes to the host name.
      result = ExchangeWithServer(headers, body, out, debug, server);
      if (result == kDownloaded) break;
    } catch (const AnswerTooLarge&) {
      // The server's answer, whichever address asked: the others would bring it again.
      return kNoAnswer;
    } catch (const std::exception& e) {
      tyk::log::write_at_level(5, &kTag, tyk::log::quoted_head(e.what()).c_str());
    }
  }
  return result;
}

int32_t ConfigExchange::ExchangeWithServer(const std::shared_ptr<tyk::net::HttpHeaders>& headers,
                                           const std::string& body, DownloadedConfig& out, bool debug,
                                           const std::wstring& server) const {
  if (debug) WriteDebugCopy(L".ep", body.data(), body.size());
  auto [name, value] = tyk::net::ParseHeaderLine("Content-Type: application/x-www-form-urlencoded");
  tyk::net::AddHttpHeader(*headers, name, value);
  const bool explicitProxy = proxy_ && proxy_->proxyType != 0 && !proxy_->host.empty();
  const std::vector<uint8_t> bodyBytes(body.begin(), body.end());

  uint32_t status = 0;
  bool failed = false;
  unsigned failureCode = 0;
  std::shared_ptr<tyk::net::HttpHeaders> responseHeaders;
  std::shared_ptr<BufferOutputStream> responseBody;
  const auto deadline = std::make_shared<Deadline>(kExchangeDeadlineMs);
  for (int attempt = 0; attempt < kAttempts && !deadline->is_canceled(); ++attempt) {
    if (attempt == 1 && !explicitProxy) continue;
    responseHeaders = std::make_shared<tyk::net::HttpHeaders>();
    responseBody = std::make_shared<BufferOutputStream>(answerLimit_);
    try {
      std::unique_ptr<tyk::net::HttpMessageHandler> transport = transports_(attempt);
      auto settings = std::make_shared<tyk::net::HttpSettings>(*transport->GetSettings());
      settings->timeout = attempt == 0 ? kFirstTimeoutMs : kLaterTimeoutMs;
      transport->SetSettings(settings);
      if (attempt == 0 && explicitProxy) transport->SetProxy(TransportProxy(*proxy_));
      tyk::net::UrlBuilder url;
      tyk::net::CrackUrl(L"https://" + server, url);
      auto request = tyk::net::HttpRequest::Create(url, headers, std::make_shared<BufferInputStream>(bodyBytes),
                                                   responseHeaders, responseBody, deadline);
      status = transport->Perform(request, nullptr).status;
      failed = false;
    } catch (const tyk::exceptions::error& e) {
      // A transport may report the stream's refusal as a failure of its own.
      if (!responseBody->Refused()) tyk::log::write_at_level(7, &kTag, tyk::log::quoted_head(e.what()).c_str());
      failed = true;
      failureCode = e.code();
    } catch (const tyk::tasklib::canceled_exception&) {
      // The deadline, as a transport may report it before it sends; the task's own
      // cancellation ends the run.
      if (!deadline->is_canceled() || tyk::tasklib::this_task::is_cancellation_requested()) throw;
      failed = true;
      failureCode = ERROR_TIMEOUT;
    }
    if (responseBody->Refused()) {
      tyk::log::write_format(5, &kTag, L"Answer of %s refused: larger than %I64u bytes", server.c_str(),
                             answerLimit_);
      throw AnswerTooLarge(answerLimit_);
    }
    if (!failed && status == 200) break;
  }
  if (deadline->is_canceled() && failed)
    tyk::log::write_format(5, &kTag, L"Exchange with %s ended at its deadline of %u s", server.c_str(),
                           static_cast<unsigned>(kExchangeDeadlineMs / 1000));

  if (!failed && status == 200) {
    out.ttl = HeaderSeconds(*responseHeaders, L"TTL", 60, 86400);
    out.spread = HeaderSeconds(*responseHeaders, L"TTL-Spread", 0, 43200);
    out.id = HeaderText(*responseHeaders, L"Config-Id");
    out.name = HeaderText(*responseHeaders, L"Config-Name");
    out.version = HeaderText(*responseHeaders, L"Config-Version");
    out.abTests = HeaderText(*responseHeaders, L"AB-Tests");
    // Taken over, not copied: it may be as large as the bound.
    out.file = responseBody->TakeBytes();
    if (debug) WriteDebugCopy(L".resp", out.file.data(), out.file.size());
    tyk::log::write_format(2, &kTag, L"Download of config file %s from %s succeeded.",
                           tyk::files::get_file_name(configPath_).c_str(), server.c_str());
    return kDownloaded;
  }
  if (!failed && status >= 400 && status <= 499) {
    tyk::log::write_format(5, &kTag, L"Error in downloading config file from %s, HTTP error code %d", server.c_str(),
                           static_cast<int>(status));
    return kRefused;
  }
  if (!failed && status == 503) {
    out.ttl = HeaderSeconds(*responseHeaders, L"Retry-After", 60, 86400);
    out.spread = out.ttl / 8;
    tyk::log::write_format(5, &kTag, L"Server '%s' unavailable", server.c_str());
    return kRefused;
  }
  // A failed transport's code is kept in the log; it is no answer of the server.
  const unsigned code = failed ? failureCode : status;
  tyk::log::write_format(5, &kTag, L"Error in downloading config file from %s, error code %d (0x%0X)", server.c_str(),
                         static_cast<int>(code), code);
  return kNoAnswer;
}

std::vector<std::wstring> ConfigExchange::ResolveServerAddresses(const std::wstring& host) {
  std::vector<std::wstring> texts;
  try {
    if (g_init.call<decltype(::ip_dnsapi_init)>() != 0) return texts;
    std::vector<ip::dnsapi_address> addresses;
    int32_t status = g_addresses.call<decltype(::ip_dnsapi_addresses_from_name)>(host.c_str(), &addresses, 0u, 0u);
    g_free.call<decltype(::ip_dnsapi_free)>();
    if (status != 0) return texts;
    for (const auto& address : addresses) {
      if (address.family == AF_INET) {
        texts.push_back(std::to_wstring(address.bytes[0]) + L"." + std::to_wstring(address.bytes[1]) + L"." +
                        std::to_wstring(address.bytes[2]) + L"." + std::to_wstring(address.bytes[3]));
      } else if (address.family == AF_INET6) {
        wchar_t text[50];
        tyk::net::Ipv6AddressToString(address.bytes, text, 50);
        texts.push_back(text);
      } else {
        texts.emplace_back();
      }
    }
  } catch (const tyk::exceptions::error& e) {
    // The library is missing or incomplete: the host name alone is tried.
    tyk::log::write_at_level(5, &kTag, tyk::log::quoted_head(e.what()).c_str());
    texts.clear();
  }
  return texts;
}

void ConfigExchange::WriteDebugCopy(const wchar_t* suffix, const void* data, size_t size) const {
  // They hold the machine's parameters and the server's answer: the service's account alone
  // may read them. An older copy goes first, so the new one is made with that protection.
  const std::wstring path = configPath_ + suffix;
  std::wstring descriptor = tyk::systools::owner_only_descriptor();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (descriptor.empty() ||
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    tyk::log::write_format(7, &kTag, L"No debug copy %s: error %u", path.c_str(), GetLastError());
    return;
  }
  SECURITY_ATTRIBUTES security{sizeof security, sd, FALSE};
  DeleteFileW(path.c_str());
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &security, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(sd);
  DWORD written = 0;
  bool ok = file != INVALID_HANDLE_VALUE &&
            (size == 0 || WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr));
  DWORD error = GetLastError();
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!ok) tyk::log::write_format(7, &kTag, L"No debug copy %s: error %u", path.c_str(), error);
}

}  // namespace tyk::kelvaransync
