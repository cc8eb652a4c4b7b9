/*
 * Gives one application a view of the shared settings store. app_storage keeps a fixed app id and
 * forwards each call to the storage manager: every save and delete here is tagged with app_id_,
 * while loads and change-handler registrations first pass the caller's app_id through reader.
 * Values are kept at app level, per network GUID, per preferred network of a family, or per
 * adapter GUID. internal_storage is an app_storage created under kEngineApp, and common_storage is
 * one created under kCommon that adds a per-adapter IsVPN flag and an app-level geo value.
 */
#include "tyk/framework/nevo/app_storage.h"

#include "tyk/framework/nevo/bxlog_channel.h"
#include "tyk/framework/nevo/nevo_exceptions.h"

namespace tyk::nevo {

namespace {

// The component identities of this part's channel object.
bxlog::message_ids app_storage_component;
// kEngineApp and kCommon are the fixed app ids of internal_storage and common_storage; kIsVpn and
// kGeo are value names used under the common id.
constexpr wchar_t kEngineApp[] = L"Nevo";
constexpr wchar_t kCommon[] = L"Common";
constexpr wchar_t kIsVpn[] = L"IsVPN";
constexpr wchar_t kGeo[] = L"geo";
}  // namespace

std::unique_ptr<app_storage_intf> app_storage::factory::create(const std::wstring& app_id,
                                                               std::shared_ptr<storage_manager_intf> manager,
                                                               std::shared_ptr<storage_watcher_intf> watcher,
                                                               std::shared_ptr<tyk::log::ILogger> logger,
                                                               bxlog::logger_holder channel) {
  return std::make_unique<app_storage>(app_id, std::move(manager), std::move(watcher), std::move(logger),
                                       std::move(channel));
}

// Adds no state of its own: the result is a plain app_storage whose id is fixed to kEngineApp.
std::unique_ptr<app_storage_intf> internal_storage::factory::create(std::shared_ptr<storage_manager_intf> manager,
                                                                    std::shared_ptr<storage_watcher_intf> watcher,
                                                                    std::shared_ptr<tyk::log::ILogger> logger,
                                                                    bxlog::logger_holder channel) {
  return app_storage::factory::create(kEngineApp, std::move(manager), std::move(watcher), std::move(logger),
                                      std::move(channel));
}

std::unique_ptr<common_storage_intf> common_storage::factory::create(std::shared_ptr<storage_manager_intf> manager,
                                                                     std::shared_ptr<storage_watcher_intf> watcher,
                                                                     std::shared_ptr<tyk::log::ILogger> logger,
                                                                     bxlog::logger_holder channel) {
  return std::make_unique<common_storage>(std::move(manager), std::move(watcher), std::move(logger),
                                          std::move(channel));
}

// The given channel holder becomes this object's own channel, tagged with app_storage_component.
app_storage::app_storage(const std::wstring& app_id, std::shared_ptr<storage_manager_intf> manager,
                         std::shared_ptr<storage_watcher_intf> watcher, std::shared_ptr<tyk::log::ILogger> logger,
                         bxlog::logger_holder channel)
    : logging_base(std::move(logger), "nevo_store"),
      app_id_(app_id),
      manager_(std::move(manager)),
      watcher_(std::move(watcher)),
      channel_(bxlog::channel::create(channel, app_storage_component)) {}

void app_storage::save_app_value(const std::wstring& name, const Json::Value& value) {
  manager_->save_app_value(app_id_, name, value);
}

void app_storage::save_value(const GUID& network_id, const std::wstring& name, const Json::Value& value) {
  manager_->save_value(network_id, app_id_, name, value);
}

// Loads name the app to read through reader(app_id) rather than using app_id_ directly as the
// saves do.
Json::Value app_storage::load_app_value(const std::wstring& name, const std::wstring& app_id) {
  return manager_->load_value(reader(app_id), name);
}

Json::Value app_storage::load_value(const GUID& network_id, const std::wstring& name, const std::wstring& app_id) {
  return manager_->load_value(network_id, reader(app_id), name);
}

// Assigns the by-value result into out and returns out; if the load throws, out is left as it was.
Json::Value& app_storage::load_value(Json::Value& out, const GUID& network_id, const std::wstring& name,
                                     const std::wstring& app_id) {
  return out = load_value(network_id, name, app_id);
}

void app_storage::delete_value(const GUID& network_id, const std::wstring& name) {
  manager_->delete_value(network_id, app_id_, name);
}

void app_storage::save_value_to_preferred_network(const std::wstring& name, const Json::Value& value, USHORT family) {
  manager_->save_value_to_preferred_network(app_id_, name, value, family);
}

Json::Value app_storage::load_value_from_preferred_network(const std::wstring& name, USHORT family,
                                                           const std::wstring& app_id) {
  return manager_->load_value_from_preferred_network(reader(app_id), name, family);
}

Json::Value& app_storage::load_value_from_preferred_network(Json::Value& out, const std::wstring& name, USHORT family,
                                                            const std::wstring& app_id) {
  return out = load_value_from_preferred_network(name, family, app_id);
}

void app_storage::delete_value_from_preferred_network(const std::wstring& name, USHORT family) {
  manager_->delete_value_from_preferred_network(app_id_, name, family);
}

void app_storage::save_adapter_value(const GUID& adapter_id, const std::wstring& name, const Json::Value& value) {
  manager_->save_adapter_value(adapter_id, app_id_, name, value);
}

Json::Value app_storage::load_adapter_value(const GUID& adapter_id, const std::wstring& name,
                                            const std::wstring& app_id) {
  return manager_->load_adapter_value(adapter_id, reader(app_id), name);
}

// Unlike the other out overloads, this one forwards to the manager's own out overload instead of
// assigning a by-value result.
Json::Value& app_storage::load_adapter_value(Json::Value& out, const GUID& adapter_id, const std::wstring& name,
                                             const std::wstring& app_id) {
  return manager_->load_adapter_value(out, adapter_id, reader(app_id), name);
}

void app_storage::delete_adapter_value(const GUID& adapter_id, const std::wstring& name) {
  manager_->delete_adapter_value(adapter_id, app_id_, name);
}

// Only this object's own id is passed, never a caller's.
void app_storage::delete_app_values() { manager_->delete_app_values(app_id_); }

// handler is a raw pointer that is not owned here; the registrator comes straight from the
// watcher.
std::shared_ptr<tyk::registrator_intf> app_storage::register_change_handler(storage_change_handler* handler,
                                                                            const std::wstring& app_id) {
  return watcher_->register_app_storage_handler(handler, reader(app_id));
}

common_storage::common_storage(std::shared_ptr<storage_manager_intf> manager,
                               std::shared_ptr<storage_watcher_intf> watcher, std::shared_ptr<tyk::log::ILogger> logger,
                               bxlog::logger_holder channel)
    : app_storage(kCommon, std::move(manager), std::move(watcher), std::move(logger), std::move(channel)) {}

// Stored as a JSON bool, which get_is_vpn checks for when reading back.
void common_storage::set_is_vpn(const GUID& adapter_id, bool is_vpn) {
  manager_->save_adapter_value(adapter_id, app_id_, kIsVpn, Json::Value(is_vpn));
}

// Reads under app_id_ without reader. Any non-bool result, a null one included, raises
// value_corrupted rather than being read as false.
bool common_storage::get_is_vpn(const GUID& adapter_id) {
  const Json::Value value = manager_->load_adapter_value(adapter_id, app_id_, kIsVpn);
  if (!value.isBool()) throw tyk::exceptions::nevo::storage::value_corrupted();
  return value.asBool();
}

void common_storage::delete_is_vpn(const GUID& adapter_id) { manager_->delete_adapter_value(adapter_id, app_id_, kIsVpn); }

// get_geo and set_geo both use app_id_ and kGeo at app level, with no network or adapter.
Json::Value common_storage::get_geo() { return manager_->load_value(app_id_, kGeo); }

void common_storage::set_geo(const Json::Value& value) { manager_->save_app_value(app_id_, kGeo, value); }

Json::Value common_storage::load_value(const GUID& network_id, const std::wstring& name, const std::wstring& app_id) {
  return app_storage::load_value(network_id, name, app_id);
}

Json::Value common_storage::load_adapter_value(const GUID& adapter_id, const std::wstring& name,
                                               const std::wstring& app_id) {
  return app_storage::load_adapter_value(adapter_id, name, app_id);
}

// Takes app_id before family and swaps them for the base call.
Json::Value common_storage::load_value_from_preferred_network(const std::wstring& name, const std::wstring& app_id,
                                                              USHORT family) {
  return app_storage::load_value_from_preferred_network(name, family, app_id);
}

std::shared_ptr<tyk::registrator_intf> common_storage::register_change_handler(storage_change_handler* handler,
                                                                               const std::wstring& app_id) {
  return app_storage::register_change_handler(handler, app_id);
}

// Unlike register_change_handler, no app id is given to the watcher.
std::shared_ptr<tyk::registrator_intf> common_storage::register_storage_handler(storage_change_handler* handler) {
  return watcher_->register_storage_handler(handler);
}

}  // namespace tyk::nevo
