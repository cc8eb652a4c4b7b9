#include "zib_types.h"

#include <windows.h>

#include <chrono>

#include "ormela/product_env.h"
#include "standalone/property_path.h"
#include "standalone/settings_module.h"
#include "utils/string_conv.h"

namespace tyk::zib {

namespace {

// The deployment's own names; installations set theirs through the settings.
constexpr char kDefaultServerListDnsName[] = "_zib._tcp.push.example.";
constexpr char kDefaultServerListFallbackUri[] = "http://push-fallback.example/zib/servers.json";
constexpr char kDefaultConfigDnsName[] = "zib-config.push.example.";
constexpr char kDefaultTimeoutsFallbackConfig[] =
    "cwait=0-60,ctimeout=10-10,rwait=30-90,ewait=5-10,retry=300-420,kainterval=600-720,karetry=1-1";

std::string setting(const wchar_t* path, const char* fallback) {
  std::wstring value;
  if (tyk::settings::GetStringProperty(path, &value) != 0) return fallback;
  return to_narrow(value.c_str(), static_cast<int>(value.size()));
}

std::wstring storage_path(const std::string& key) { return L"zecfg://settings/ZIB/" + to_wide(key); }

}  // namespace

std::string to_string(service_id id) {
  const std::vector<char> bytes(id.bytes.begin(), id.bytes.end());
  return to_hex(bytes);
}

std::string to_hex(const std::vector<char>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

exceptions::canceled::canceled() : error(__builtin_return_address(0), tyk::exceptions::no_code, "ZIB client canceled") {}

std::string config::server_list_dns_name() {
  return setting(L"zedef://config/ZIB/ServerlistDnsHostname", kDefaultServerListDnsName);
}

std::string config::server_list_fallback_uri() {
  return setting(L"zedef://config/ZIB/ServerlistFallbackURI", kDefaultServerListFallbackUri);
}

std::string config::config_dns_name() {
  return setting(L"zedef://config/ZIB/ConfigDnsHostname", kDefaultConfigDnsName);
}

std::string config::timeouts_fallback_config() {
  return setting(L"zedef://config/ZIB/TimeoutsFallbackConfig", kDefaultTimeoutsFallbackConfig);
}

proxy::proxy() : settings_(std::make_shared<tyk::net::ProxySettings>()) {
  settings_->ReadFromIni(tyk::product_env::get_product_program_folder());
  if (settings_->type != 2) throw tyk::exceptions::error("Unsupported proxy type");
}

std::string proxy::proxy_host() { return to_narrow(settings_->name.c_str()); }
uint16_t proxy::proxy_port() { return settings_->port; }
int proxy::curl_proxy_type() { return settings_->type == 2 ? 0 : -1; }
int proxy::curl_proxy_auth() { return settings_->authorization == 1 ? 1 : 0; }
std::string proxy::proxy_user_name() { return to_narrow(settings_->userName.c_str()); }
std::string proxy::proxy_password() { return to_narrow(settings_->password.c_str()); }

void storage::set_value(const std::string& key, uint32_t value) {
  try {
    if (auto* module = tyk::settings::detail::settings_module()) module->SetDword(storage_path(key).c_str(), value);
  } catch (const std::exception&) {
    // The message id is a hint for the server; losing it only repeats notifications.
  }
}

bool storage::get_value(const std::string& key, uint32_t& value) {
  try {
    auto* module = tyk::settings::detail::settings_module();
    return module && module->GetDword(storage_path(key).c_str(), &value) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

namespace detail {

exceptions::zib_msg_parsing_error::zib_msg_parsing_error(const char* message)
    : error(__builtin_return_address(0), tyk::exceptions::no_code, message) {}

bool signal_ctx::is_set() {
  std::lock_guard hold(lock_);
  return set_;
}

void signal_ctx::add_callback(callback cb, uintptr_t unique_id) {
  std::lock_guard hold(lock_);
  if (callbacks_.count(unique_id)) throw tyk::exceptions::error("duplicate unique id in signal ctx");
  auto& stored = callbacks_[unique_id] = std::move(cb);
  if (set_) stored(this);
}

void signal_ctx::remove_callback(uintptr_t unique_id) {
  callback removed;
  std::lock_guard hold(lock_);
  auto at = callbacks_.find(unique_id);
  if (at == callbacks_.end()) return;
  removed = std::move(at->second);
  callbacks_.erase(at);
}

void signal_ctx::raise() {
  std::lock_guard hold(lock_);
  if (set_) return;
  set_ = true;
  for (auto& [id, cb] : callbacks_) cb(this);
}

void signal_ctx::reset() {
  std::lock_guard hold(lock_);
  set_ = false;
}

signal_waiter::~signal_waiter() {
  for (signal_ctx_if* signal : signals_) signal->remove_callback(reinterpret_cast<uintptr_t>(this));
}

void signal_waiter::subscribe(signal_ctx_if& signal) {
  signal.add_callback(
      [this](signal_ctx_if*) {
        std::lock_guard hold(lock_);
        woken_ = true;
        woken_cv_.notify_all();
      },
      reinterpret_cast<uintptr_t>(this));
  signals_.insert(&signal);
}

bool signal_waiter::wait(DWORD milliseconds) {
  std::unique_lock hold(lock_);
  return woken_cv_.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return woken_; });
}

}  // namespace detail

}  // namespace tyk::zib
