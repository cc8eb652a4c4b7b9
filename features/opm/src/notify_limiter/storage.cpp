#include "notify_limiter/storage.h"

#include <winreg.h>

#include "exceptions/exceptions.h"
#include "ormela/product_env.h"
#include "shared_value.h"
#include "utils/files.h"
#include "utils/json_helpers.h"
#include "utils/registry.h"

namespace tyk::notifyLimiter {

namespace {

constexpr wchar_t kValueName[] = L"settings";
constexpr REGSAM kView = KEY_WOW64_32KEY;

}  // namespace

std::unique_ptr<storage_intf> storage::factory::create(std::shared_ptr<tyk::log::ILogger> logger) {
  auto store = std::make_unique<storage>(std::move(logger));
  store->start();
  return store;
}

std::wstring storage::key_path() {
  std::wstring vendor_key = tyk::files::path_combine(L"SOFTWARE", tyk::product_env::get_product_environment().vendor);
  return tyk::files::path_combine(vendor_key, L"NotifyLimit");
}

storage::storage(std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), "nl_storage"), key_path_(key_path()) {}

void storage::start() {
  watcher_ = static_cast<tyk::opm::registry_watcher::factory&>(*this).create(logger());
  registration_ = watcher_->register_handler(this);
  watcher_->set_path(key_path_);
}

void storage::persist(const Json::Value& state) {
  if (logger()->get_level() == 0)
    logger()->log(0, &tag(), "Call persist data '%s'.",
                  tyk::log::quoted_head(tyk::json::to_compact_string(state)).c_str());
  tyk::opm::write_shared_value(*this, key_path_, kValueName, state);
  logger()->log(0, &tag(), "The new data has been successfully stored.");
}

Json::Value storage::read() {
  tyk::opm::shared_value value = tyk::opm::read_shared_value(key_path_, kValueName);
  if (value.read_error) {
    logger()->log_w(7, &tag(), L"Failed to read value from registry (path: '%s', value name: '') with error 0x%08x.",
                    key_path_.c_str(), value.read_error);
    throw tyk::exceptions::error(value.read_error, "Failed to read value from registry.");
  }
  if (!value.parse_errors.empty()) {
    logger()->log(7, &tag(), "Fail to parse NL settings with following description '%s'", value.parse_errors.c_str());
    throw tyk::exceptions::error(tyk::log::quoted_head(value.parse_errors).c_str());
  }
  return value.object;
}

Json::Value storage::get_value() {
  logger()->log(0, &tag(), "Get value from storage call started.");
  Json::Value document = read();
  logger()->log(0, &tag(), "Get value from storage call end.");
  return document;
}

void storage::delete_all() {
  logger()->log(0, &tag(), "Delete all value from storage.");
  if (!tyk::registry::delete_key_tree(HKEY_LOCAL_MACHINE, key_path_.c_str(), kView))
    logger()->log_w(7, &tag(), L"Failed to delete registry key (path: '%s') filed with error 0x%08x.", key_path_.c_str(),
                    GetLastError());
}

std::shared_ptr<tyk::registrator_intf> storage::register_change_handler(configuration_change_handler_intf* handler) {
  return handlers_.register_callback([handler] { handler->on_configuration_change(); });
}

void storage::on_registry_change(const std::wstring&) {
  logger()->log(0, &tag(), "On registry value change arrived.");
  handlers_.invoke();
}

}  // namespace tyk::notifyLimiter
