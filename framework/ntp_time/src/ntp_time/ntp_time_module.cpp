#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants

#include "ntp_time_module.h"

#include <windows.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "event_routing/requests.h"
#include "exceptions/exceptions.h"
#include "lifetime/at_exit.h"
#include "log/log.h"
#include "mi/in_process_module.h"
#include "mi/module_interface.h"
#include "mi/module_lifetime.h"
#include "ntp_client.h"
#include "serialization/data_holders.h"
#include "standalone/settings_module.h"
#include "tasklib/cancellation.h"
#include "tasklib/task_container.h"
#include "tasklib/tasks_module.h"
#include "tasklib/timeout.h"
#include "utils/critical_section_lock.h"
#include "utils/random.h"
#include "utils/split.h"
#include "utils/string_conv.h"

namespace tyk::ntp_time {

namespace detail {

namespace {

constexpr tyk::log::area_tag kTag("ntp_time");
constexpr char kTaskName[] = "tyk::ntp_time::detail::NtpTimeModule::synchronize";
constexpr char kUpdatedEvent[] = "app.utils.ntpTime.updated";
constexpr wchar_t kHostNames[] = L"zedef://config/common/NtpHostNames";

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNtpEraSeconds = 2208988800;     // 1900-01-01 to 1970-01-01
constexpr int64_t kLastValidSeconds = 2082758400;  // 2036-01-01 00:00:00 UTC
constexpr int64_t kFirstTimeSeconds = 1577836800;  // 2020-01-01 00:00:00 UTC
constexpr int64_t kFileTimeOf1970 = 116444736000000000;

// The system's codes for the module's failures.
constexpr unsigned kErrorTimeSkew = 1398;             // ERROR_TIME_SKEW: no valid time
constexpr unsigned kErrorInvalidTime = 1901;          // ERROR_INVALID_TIME: no host to ask
constexpr unsigned kErrorNetworkNotAvailable = 5035;  // ERROR_NETWORK_NOT_AVAILABLE

tyk::mi::in_process_module<NtpTimeModule> g_module;

using ntp_time_interface = tyk::mi::ModuleInterface<INtpTimeModule, &AcquireNtpTimeModule,
                                                    &GetModuleLifetimeObject, NtpTimeLibraryDescriptor>;

// What one server answered, in host-list order.
struct ReplyRecord {
  int64_t sent = 0;        // t1, steady ns
  uint64_t receive = 0;    // the server's receive timestamp (NTP)
  uint64_t transmit = 0;   // the server's transmit timestamp (NTP)
  int64_t received = 0;    // t4, steady ns
  int64_t steadyAfterClose = 0;
  int64_t estimate = 0;    // 100-ns units since 1970
  bool valid = false;
  int64_t sumOfDistances = 0;
};

// A narrow line through the process logger; nothing without one.
template <class... A>
void Log(int level, const tyk::log::area_tag& tag, const char* format, A... arguments) {
  std::shared_ptr<tyk::log::ILogger> logger;
  tyk::log::detail::get_logger(logger);
  if (logger) logger->log(level, &tag, format, arguments...);
}

uint64_t ReadTimestamp(const std::vector<unsigned char>& reply, size_t at) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = value << 8 | reply[at + i];
  return value;
}

void WriteTimestamp(std::vector<unsigned char>& packet, size_t at, uint64_t value) {
  for (size_t i = 0; i < 8; ++i) packet[at + i] = static_cast<unsigned char>(value >> (56 - 8 * i));
}

// Why a reply of the right size is no answer to our request, as a client of the standard
// protocol judges it; empty when it is one. `sent` is the transmit timestamp the request
// carried, which a server echoes as its origin timestamp.
std::string WhyNotAnAnswer(const std::vector<unsigned char>& reply, uint64_t sent) {
  const unsigned leap = reply[0] >> 6, mode = reply[0] & 7, stratum = reply[1];
  if (mode != 4) return "mode " + std::to_string(mode) + ", not a server's";
  if (stratum == 0) {
    // A kiss-o'-death: its code is the reference identifier's four letters.
    std::string code;
    for (size_t i = 12; i < 16; ++i) code += reply[i] >= 0x20 && reply[i] < 0x7F ? static_cast<char>(reply[i]) : '?';
    return "kiss-o'-death " + code;
  }
  if (stratum > 15) return "stratum " + std::to_string(stratum) + ", not synchronised";
  if (leap == 3) return "leap indicator 3, not synchronised";
  if (ReadTimestamp(reply, 24) != sent) return "origin timestamp is not the request's";
  if (ReadTimestamp(reply, 40) == 0) return "transmit timestamp 0";
  return {};
}

// An NTP timestamp in ns since 1970 (before 1970: negative).
int64_t UnixNs(uint64_t stamp) {
  const int64_t seconds = static_cast<int64_t>(stamp >> 32) - kNtpEraSeconds;
  return seconds * kNsPerSecond + static_cast<int64_t>(((stamp & 0xFFFFFFFFu) * 1000000000ull) >> 32);
}

// Whole seconds, rounded towards minus infinity.
int64_t FloorSeconds(int64_t ns) { return ns / kNsPerSecond - (ns % kNsPerSecond < 0 ? 1 : 0); }

void LogLocalTime(const char* label, int64_t ns) {
  const __time64_t seconds = FloorSeconds(ns);
  std::string text = "?";
  if (const struct tm* local = _localtime64(&seconds)) {
    char buffer[64];
    if (std::strftime(buffer, sizeof buffer, "%d.%m.%Y %H:%M:%S", local)) text = buffer;
  }
  tyk::log::write_at_level(0, &kTag, (std::string(label) + ": " + text).c_str());
}

// Estimates the time of a reply (R + half the time on the wire); invalid outside the
// window GetTime can answer (2020 ... 2036, the end of the era of NTP's 32-bit seconds),
// so a reference is only ever a time it can serve.
void Evaluate(ReplyRecord& record) {
  const int64_t receive = UnixNs(record.receive), transmit = UnixNs(record.transmit);
  const int64_t halfDelay = ((receive - transmit) + (record.received - record.sent)) / 2;
  if (tyk::log::get_log_level() <= 0) {
    LogLocalTime("unixReceiveTimestamp", receive);
    LogLocalTime("unixTransmitTimestamp", transmit);
  }
  const int64_t estimateNs = receive + halfDelay;
  const int64_t seconds = FloorSeconds(estimateNs);
  record.valid = seconds >= kFirstTimeSeconds && seconds <= kLastValidSeconds;
  if (record.valid)
    record.estimate = estimateNs / 100;
  else
    Log(5, kTag, "incorrect NTP time %I64d returned", static_cast<long long>(seconds));
}

std::wstring ReadHostNames() {
  std::wstring value;
  if (tyk::settings::ISettingsModule* settings = tyk::settings::detail::settings_module())
    if (settings->GetString(kHostNames, value) != 0) value.clear();
  return value;
}

int64_t SystemTime100ns() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) -
         kFileTimeOf1970;
}

// Asks one host; throws tyk::exceptions::error with the exchange's failure.
ReplyRecord AskHost(const std::wstring& host) {
  const std::string name = to_narrow(host.c_str(), -1, CP_ACP);
  WSADATA data{};
  struct WinsockUse {
    bool started;
    void end() {
      if (started) WSACleanup();
      started = false;
    }
    ~WinsockUse() { end(); }
  } winsock{WSAStartup(MAKEWORD(2, 2), &data) == 0};
  std::vector<unsigned char> request(kNtpPacketSize, 0), reply;
  request[0] = 0x08;  // leap indicator 0, version 1, mode 0
  // Unpredictable, so that only the server asked can answer it: it comes back as the
  // reply's origin timestamp.
  uint64_t sent = 0;
  while (sent == 0) sent = tyk::crypto::random_u64();
  WriteTimestamp(request, 40, sent);
  ReplyRecord record;
  record.sent = tyk::threading::steady_now_ns();
  const int result = ntp_exchange(name, request, reply);
  record.received = tyk::threading::steady_now_ns();
  if (result != 0)
    throw tyk::exceptions::error(static_cast<unsigned>(result), "NTP exchange with %s failed", name.c_str());
  if (reply.size() < kNtpPacketSize)
    throw tyk::exceptions::error(ERROR_BAD_FORMAT, "Short NTP reply from %s", name.c_str());
  if (const std::string why = WhyNotAnAnswer(reply, sent); !why.empty())
    throw tyk::exceptions::error(kErrorTimeSkew, "NTP reply refused: %s", why.c_str());
  record.receive = ReadTimestamp(reply, 32);
  record.transmit = ReadTimestamp(reply, 40);
  winsock.end();
  record.steadyAfterClose = tyk::threading::steady_now_ns();
  return record;
}

}  // namespace

std::shared_ptr<INtpTimeModule> AcquireNtpTimeModule() {
  return g_module.acquire<INtpTimeModule>(tyk::lifetime::order::network_time_module);
}

std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject() { return tyk::mi::GetModuleLifetimeObject(); }

bool unload_ntp_time_module() { return ntp_time_interface().unload(); }

NtpTimeModule::NtpTimeModule() {
  InitializeCriticalSection(&firstSyncLock_);
  InitializeCriticalSection(&taskLock_);
  // Last: its handlers may start a run at once.
  try {
    connectivity_ = std::make_unique<NetworkConnectivity>([this](uint32_t level) {
      try {
        if (referenceTime_.load() == 0 && level == NetworkConnectivity::kInternet) synchronize(true);
      } catch (const std::exception& e) {
        // No run could be started (the task library is ending with the process).
        tyk::log::write_at_level(7, &kTag, e.what());
      }
    });
  } catch (...) {
    DeleteCriticalSection(&taskLock_);
    DeleteCriticalSection(&firstSyncLock_);
    throw;
  }
}

NtpTimeModule::~NtpTimeModule() {
  // The gate's handlers go first, so no event starts a run after the wait below.
  connectivity_.reset();
  {
    tyk::critical_section_lock hold(&taskLock_);
    if (syncTask_) {
      syncTask_->wait(tyk::threading::universal_timeout::never());
      // An asynchronous run's failure was for nobody.
      syncTask_->get_exception();
    }
  }
  syncTask_.reset();
  DeleteCriticalSection(&taskLock_);
  DeleteCriticalSection(&firstSyncLock_);
}

int64_t& NtpTimeModule::GetTime(int64_t& time, bool synchronizeIfNeeded) {
  if (referenceTime_.load() == 0) {
    if (!synchronizeIfNeeded) throw tyk::exceptions::error(kErrorTimeSkew, "Network time is not synchronized");
    tyk::critical_section_lock hold(&firstSyncLock_);
    if (referenceTime_.load() == 0) synchronize(false);
  }
  int64_t steady, reference;
  {
    std::shared_lock hold(lock_);
    steady = referenceSteady_;
    reference = referenceTime_.load();
  }
  const int64_t nowNs = reference * 100 + (tyk::threading::steady_now_ns() - steady);
  const int64_t seconds = nowNs / kNsPerSecond;
  if (seconds < kFirstTimeSeconds || seconds > kLastValidSeconds)
    throw tyk::exceptions::error(kErrorTimeSkew, "Network time %I64d is out of range", static_cast<long long>(seconds));
  time = nowNs / 100;
  return time;
}

int64_t NtpTimeModule::GetTimeSeconds(bool synchronizeIfNeeded) {
  int64_t time = 0;
  return GetTime(time, synchronizeIfNeeded) / 10000000;
}

void NtpTimeModule::synchronize(bool async) {
  tyk::tasklib::task<void> running;
  {
    tyk::critical_section_lock hold(&taskLock_);
    if (!syncTask_ || syncTask_->is_done()) {
      // The failure of the run before was told to whoever waited for it, or to nobody.
      if (syncTask_) syncTask_->get_exception();
      syncTask_ = tyk::tasklib::make_task(kTaskName, [this] { Run(); });
      syncTask_->submit(tyk::tasklib::detail::module_task_container()->low_level());
      tyk::tasklib::get_default_task_processor()->submit(syncTask_->as_task_ifc(), false);
    }
    if (async) return;
    running = syncTask_;
  }
  running->get();
}

void NtpTimeModule::Run() {
  if (connectivity_->level() != NetworkConnectivity::kInternet)
    throw tyk::exceptions::error(kErrorNetworkNotAvailable, "No internet connectivity");
  const std::wstring hostNames = ReadHostNames();
  if (hostNames.empty() || hostNames == L"none") {
    SetReference(SystemTime100ns(), tyk::threading::steady_now_ns());
    tyk::log::write_info(&kTag, "NTP synchronization disabled");
    return;
  }
  // Each host once, at its first place in the list.
  const std::vector<std::wstring> hosts = split(hostNames, L";", false, true);
  std::vector<ReplyRecord> records;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (tyk::tasklib::this_task::is_cancellation_requested()) throw tyk::tasklib::canceled_exception();
    try {
      records.push_back(AskHost(hosts[i]));
    } catch (const tyk::exceptions::error& e) {
      Log(5, kTag, "NTP host %s skipped (%u): %s", to_narrow(hosts[i]).c_str(), e.code(), e.what());
      if (i + 1 == hosts.size() && records.empty()) throw;
    }
  }
  if (records.empty()) throw tyk::exceptions::error(kErrorInvalidTime, "No NTP host to ask");
  std::vector<ReplyRecord> valid;
  for (ReplyRecord& record : records) {
    Evaluate(record);
    if (record.valid) valid.push_back(record);
  }
  if (valid.empty()) throw tyk::exceptions::error(kErrorTimeSkew, "No NTP server returned a valid time");
  // The estimate closest to all others; the earlier host on equal sums.
  const ReplyRecord* chosen = nullptr;
  for (ReplyRecord& record : valid) {
    for (const ReplyRecord& other : valid) record.sumOfDistances += std::llabs(record.estimate - other.estimate);
    if (!chosen || record.sumOfDistances < chosen->sumOfDistances) chosen = &record;
  }
  SetReference(chosen->estimate, chosen->steadyAfterClose);

  const __time64_t seconds = chosen->estimate / 10000000;
  char text[260] = "";
  if (const struct tm* utc = _gmtime64(&seconds)) std::strftime(text, sizeof text, "%x %X", utc);
  Log(2, kTag, "synchronized to NTP time %s (%I64d)", text, static_cast<long long>(seconds));
  tyk::event_routing::RaiseEvent(kUpdatedEvent, tyk::serialization::make_string_data_holder(std::string()), {});
}

void NtpTimeModule::SetReference(int64_t time, int64_t steady) {
  std::unique_lock hold(lock_);
  referenceSteady_ = steady;
  referenceTime_.store(time);
}

}  // namespace detail

INtpTimeModule* GetNtpTimeModule() {
  return tyk::mi::live_module<detail::ntp_time_interface>("The network-time module is not available.");
}

}  // namespace tyk::ntp_time
