#include "notify_limiter/storage.h"

#include <json/reader.h>
#include <winreg.h>

#include <vector>

#include "exceptions/exceptions.h"
#include "ormela/product_env.h"
#include "utils/base64.h"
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
  std::string text = tyk::json::to_compact_string(state);
  if (logger()->get_level() == 0) logger()->log(0, &tag(), "Call persist data '%s'.", text.c_str());
  const auto* first = reinterpret_cast<const uint8_t*>(text.data());
  std::string encoded = tyk::base64::encode(first, first + text.size());
  if (!tyk::registry::set_value(HKEY_LOCAL_MACHINE, key_path_.c_str(), kValueName, encoded.data(),
                                static_cast<DWORD>(encoded.size()), REG_BINARY, kView)) {
    DWORD error = GetLastError();
    logger()->log_w(7, &tag(), L"Failed to write value to registry (path: '%s', value name: '%s') with error 0x%08x.",
                    key_path_.c_str(), kValueName, error);
    throw tyk::exceptions::error(error, "Failed to write value to registry.");
  }
  logger()->log(0, &tag(), "The new data has been successfully stored.");
}

Json::Value storage::read() {
  // Only a missing key or value means "nothing stored": a key that cannot be read is a
  // failure, not an empty state that the next write would put over everyone's records.
  if (!tyk::registry::exists(HKEY_LOCAL_MACHINE, key_path_.c_str(), kValueName, kView) && !GetLastError())
    return Json::Value();
  std::vector<BYTE> data;
  if (!tyk::registry::query_value(HKEY_LOCAL_MACHINE, key_path_.c_str(), kValueName, data, nullptr, kView)) {
    DWORD error = GetLastError();
    logger()->log_w(7, &tag(), L"Failed to read value from registry (path: '%s', value name: '') with error 0x%08x.",
                    key_path_.c_str(), error);
    throw tyk::exceptions::error(error, "Failed to read value from registry.");
  }
  std::vector<uint8_t> bytes = tyk::base64::decode(reinterpret_cast<const char*>(data.data()), data.size());
  const char* text = reinterpret_cast<const char*>(bytes.data());
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value document;
  std::string errors;
  bool parsed = reader->parse(text, text + bytes.size(), &document, &errors);
  if (!parsed || !document.isObject()) {
    if (parsed) errors = "the value is no JSON object";
    logger()->log(7, &tag(), "Fail to parse NL settings with following description '%s'", errors.c_str());
    throw tyk::exceptions::error(errors.c_str());
  }
  return document;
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
