// The push-notification client's basic types: the service id, the callbacks of its public
// interface, its configuration (four settings with built-in defaults), the proxy read from
// the installation's Proxy.ini, the storage of the last message id per service id, the
// one-shot signals the engine thread and the socket loop wait on, and the exceptions.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants
#include <windows.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "exceptions/exceptions.h"
#include "log/log.h"
#include "tyk/net/net_settings.h"

namespace tyk::zib {

// Three bytes, compared byte by byte as unsigned values, the first most significant.
struct service_id {
  std::array<uint8_t, 3> bytes{};

  friend bool operator<(const service_id& a, const service_id& b) { return a.bytes < b.bytes; }
  friend bool operator==(const service_id& a, const service_id& b) { return a.bytes == b.bytes; }
};

// Called with the registration's service id and the notification's payload.
using notification_callback = std::function<void(service_id, std::vector<char>)>;
// True when a connection to a push server came up, false when it is gone.
using connection_callback = std::function<void(bool)>;

// Six lower-case hex digits, two per byte in byte order: the log text and storage key.
std::string to_string(service_id id);
// Lower-case hex, two digits per byte.
std::string to_hex(const std::vector<char>& bytes);

namespace exceptions {

// A call on a released client: "ZIB client canceled".
class canceled : public tyk::exceptions::error {
 public:
  TYK_CAPTURE_CALLER canceled();
};

}  // namespace exceptions

class config_if {
 public:
  virtual ~config_if() = default;
  virtual std::string server_list_dns_name() = 0;
  virtual std::string server_list_fallback_uri() = 0;
  virtual std::string config_dns_name() = 0;
  virtual std::string timeouts_fallback_config() = 0;
};

// Each getter reads its setting (zedef://config/ZIB/...), UTF-8; the built-in default
// when it is absent or unreadable.
class config : public config_if {
 public:
  std::string server_list_dns_name() override;
  std::string server_list_fallback_uri() override;
  std::string config_dns_name() override;
  std::string timeouts_fallback_config() override;
};

class proxy_if {
 public:
  virtual ~proxy_if() = default;
  virtual std::string proxy_host() = 0;
  virtual uint16_t proxy_port() = 0;
  virtual int curl_proxy_type() = 0;  // 0 (HTTP) or -1
  virtual int curl_proxy_auth() = 0;  // 1 (Basic) or 0
  virtual std::string proxy_user_name() = 0;
  // A credential: handed to the proxy only, never logged.
  virtual std::string proxy_password() = 0;
};

// "<program folder>\setup\Proxy.ini" over the default proxy settings. Any ProxyType but 2
// (an HTTP proxy) throws tyk::exceptions::error "Unsupported proxy type".
class proxy : public proxy_if {
 public:
  proxy();
  std::string proxy_host() override;
  uint16_t proxy_port() override;
  int curl_proxy_type() override;
  int curl_proxy_auth() override;
  std::string proxy_user_name() override;
  std::string proxy_password() override;

 private:
  std::shared_ptr<tyk::net::ProxySettings> settings_;
};

class storage_if {
 public:
  virtual ~storage_if() = default;
  virtual void set_value(const std::string& key, uint32_t value) = 0;
  virtual bool get_value(const std::string& key, uint32_t& value) = 0;
};

// 32-bit values under zecfg://settings/ZIB/<key>; a failed write is ignored.
class storage : public storage_if {
 public:
  void set_value(const std::string& key, uint32_t value) override;
  bool get_value(const std::string& key, uint32_t& value) override;
};

namespace detail {

namespace exceptions {

// A received message that breaks the framing.
class zib_msg_parsing_error : public tyk::exceptions::error {
 public:
  TYK_CAPTURE_CALLER explicit zib_msg_parsing_error(const char* message);
};

// The engine is being destroyed. No std::exception, so that only the engine thread's own
// handler stops it.
struct shutdown {};

}  // namespace exceptions

// A flag set at most once until reset; setting it calls every subscriber.
class signal_ctx_if {
 public:
  using callback = std::function<void(signal_ctx_if*)>;
  virtual ~signal_ctx_if() = default;
  virtual bool is_set() = 0;
  // Stores the callback and calls it at once when the signal is set. An id present
  // already: tyk::exceptions::error "duplicate unique id in signal ctx".
  virtual void add_callback(callback cb, uintptr_t unique_id) = 0;
  virtual void remove_callback(uintptr_t unique_id) = 0;
};

class signal_ctx : public signal_ctx_if {
 public:
  bool is_set() override;
  void add_callback(callback cb, uintptr_t unique_id) override;
  void remove_callback(uintptr_t unique_id) override;
  void raise();
  void reset();

 private:
  std::mutex lock_;
  bool set_ = false;
  std::map<uintptr_t, callback> callbacks_;
};

// Waits until one of the signals it subscribed to was raised (one raised before it
// subscribed counts).
class signal_waiter {
 public:
  signal_waiter() = default;
  ~signal_waiter();
  signal_waiter(const signal_waiter&) = delete;
  signal_waiter& operator=(const signal_waiter&) = delete;

  void subscribe(signal_ctx_if& signal);
  // True when woken, false when `milliseconds` (steady clock) passed first.
  bool wait(DWORD milliseconds = 4294967295u);

 private:
  std::mutex lock_;
  std::condition_variable woken_cv_;
  bool woken_ = false;
  std::set<signal_ctx_if*> signals_;
};

// A narrow line under the area tag "zibclient" through the process logger.
template <class... A>
void log(int level, const char* format, A... arguments) {
  static constexpr tyk::log::area_tag kTag("zibclient");
  std::shared_ptr<tyk::log::ILogger> logger;
  tyk::log::detail::get_logger(logger);
  if (logger) logger->log(level, &kTag, format, arguments...);
}

// True when lines of `level` are written: texts that cost work are built only then.
inline bool logs(int level) { return tyk::log::get_log_level() <= level; }

}  // namespace detail

}  // namespace tyk::zib
