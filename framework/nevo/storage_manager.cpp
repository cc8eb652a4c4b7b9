#include "tyk/framework/nevo/storage_manager.h"

#include <set>
#include <vector>

#include "exceptions/exceptions.h"
#include "tyk/framework/nevo/bxlog_channel.h"
#include "tyk/framework/nevo/engine_log.h"
#include "tyk/framework/nevo/nevo_exceptions.h"
#include "tyk/framework/nevo/nevo_values.h"
#include "utils/json_helpers.h"
#include "utils/registry.h"
#include "utils/string_conv.h"

namespace tyk::nevo {

namespace {

// The component identities of this part's channel object.
bxlog::message_ids storage_manager_component;

namespace storage = tyk::exceptions::nevo::storage;

constexpr wchar_t kCurrentForm[] = L"v2";
constexpr wchar_t kDebugMarker[] = L"tykdbg";

// Other processes read the values with this table: it never changes.
constexpr unsigned char kScrambleTable[16] = {0x5A, 0xC3, 0x17, 0x8E, 0x2B, 0xF0, 0x64, 0x9D,
                                              0x31, 0xB6, 0x4F, 0xE8, 0x05, 0x7C, 0xA2, 0xD9};

// Call lines.
log_point save_value_point{0, 5, "storage_manager.save_value [network_id:'%s', app_id:'%s', value_name:'%s']"};
log_point load_value_point{0, 5, "storage_manager.load_value [network_id:'%s', app_id:'%s', value_name:'%s']"};
log_point delete_value_point{0, 5, "storage_manager.delete_value [network_id:'%s', app_id:'%s', value_name:'%s']"};
log_point save_preferred_point{0, 5, "storage_manager.save_value_to_preferred_network [app_id:'%s', value_name:'%s']"};
log_point load_preferred_point{0, 5,
                               "storage_manager.load_value_from_preferred_network [app_id:'%s', value_name:'%s']"};
log_point delete_preferred_point{0, 5,
                                 "storage_manager.delete_value_from_preferred_network [app_id:'%s', value_name:'%s']"};
log_point save_adapter_point{0, 5,
                             "storage_manager.save_adapter_value [adapter_name:'%s', app_id:'%s', value_name:'%s']"};
log_point load_adapter_point{0, 5,
                             "storage_manager.load_adapter_value [network_id:'%s', app_id:'%s', value_name:'%s']"};
log_point delete_adapter_value_point{
    0, 5, "storage_manager.delete_adapter_value [adapter_name:'%s', app_id:'%s', value_name:'%s']"};
log_point delete_adapter_point{0, 5, "storage_manager.delete_adapter [adapter_name:'%s']"};
log_point delete_app_values_point{0, 5, "storage_manager.delete_app_values [app_id:'%s']"};
log_point save_app_value_point{0, 5, "storage_manager.save_app_value [app_id:'%s', value_name:'%s']"};
log_point load_app_value_point{0, 5, "storage_manager.load_value [app_id:'%s', value_name:'%s']"};
log_point delete_network_point{0, 3, "storage_manager.delete_network [network_id:'%s']"};
log_point loaded_value_point{-1, 6, "%s"};

log_point temporary_point{0, 5,
                          "storage_manager.get_network_storage_subkey.info network profile id is temporary [network:'%s']"};
log_point v1_not_found_point{
    0, 5, "storage_manager.load_value_from_registry_v1.notfound [path:'%s', value_name:'%s', code:%d]"};
log_point using_adapter_point{2, 4,
                              "storage_manager.get_network_storage_subkey.info not enough informations about network for "
                              "storage purposes -> using adapter [network:'%s', adapter:'%s']"};
log_point save_not_running_point{5, 3, "storage_manager.save_value.fail nevo isn't running [network:'%s']"};
log_point load_not_running_point{5, 3,
                                 "storage_manager.load_value.warn Nevo isn't running, but we try to load value from "
                                 "identified network anyway [network_id:'%s']"};
log_point delete_not_running_point{5, 3,
                                   "storage_manager.delete_value.warn Nevo isn't running, but we try to load value from "
                                   "identified network anyway [network_id:'%s']"};
log_point no_network_point{5, 3, "storage_manager.get_network_storage_subkey.warn network doesn't exist [network:'%s']"};
log_point not_enough_point{5, 3,
                           "storage_manager.get_network_storage_subkey.warn not enough informations about network for "
                           "storage purposes, which makes it impossible to identify [network:'%s', connections:%d]"};
log_point preferred_not_running_point{5, 3, "storage_manager.get_preferred_network_storage_subkey.warn nevo not running"};
log_point no_preferred_point{5, 3,
                             "storage_manager.get_preferred_network_storage_subkey.fail no preferred network detected "
                             "[af:%d]"};
log_point delete_v2_failed_point{5, 3,
                                 "storage_manager.delete_value_from_registry.fail v2 [path:'%s', value_name:%s', code:%d]"};
log_point delete_v1_failed_point{
    5, 3, "storage_manager.delete_value_from_registry.fail v1 [path:'%s', value_name:'%s', code:%d]"};
log_point migrate_failed_point{5, 3, "storage_manager.v1_to_v2_migrate_subkeys.fail Cannot convert to v2 [value:'%s']"};
log_point unsupported_class_point{7, 2,
                                  "storage_manager.get_network_storage_subkey.fail unsupported network class "
                                  "[network:'%s', class:UNIDENTIFIED]"};
log_point save_failed_point{7, 2,
                            "storage_manager.save_value_to_registry.fail [path:'%s', value_name:'%s', data:'%s', code:%d]"};
log_point save_failed_debug_point{
    7, 2, "storage_manager.save_value_to_registry.fail dbgmode [path:'%s', value_name:'%s', data:'%s', code:%d]"};
log_point load_failed_point{7, 2, "storage_manager.load_value_from_registry.fail [path:'%s', value_name:'%s', code:%d]"};
log_point load_not_json_point{7, 2, "storage_manager.load_value_from_registry.fail not a valid json [value:'%s']"};
log_point v1_failed_point{7, 2, "storage_manager.load_value_from_registry_v1.fail [path:'%s', value_name:'%s', code:%d]"};
log_point v1_not_json_point{7, 2, "storage_manager.load_value_from_registry_v1.fail not a valid json [value:'%s']"};

std::wstring id_text(const GUID& id) { return to_wide(guid_to_string(id)); }

// Every byte as two upper-case hexadecimal digits, no separator.
std::wstring mac_text(const ip::macaddr_lite& address) {
  static constexpr wchar_t digits[] = L"0123456789ABCDEF";
  std::wstring text;
  const size_t length = address.length < sizeof address.bytes ? address.length : sizeof address.bytes;
  for (size_t i = 0; i < length; ++i) {
    text += digits[address.bytes[i] >> 4];
    text += digits[address.bytes[i] & 0xF];
  }
  return text;
}

std::wstring join(const std::wstring& a, const std::wstring& b) { return storage_subkey(a, b); }

bool not_found(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_NOT_FOUND; }

// Deletes a value of HKLM\key; the system error code (0 on success).
DWORD delete_registry_value(const std::wstring& key, const std::wstring& name) {
  HKEY handle = nullptr;
  LSTATUS result = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &handle);
  if (result != ERROR_SUCCESS) return static_cast<DWORD>(result);
  result = RegDeleteValueW(handle, name.c_str());
  RegCloseKey(handle);
  return static_cast<DWORD>(result);
}

}  // namespace

std::wstring storage_root_key(const std::wstring& vendor) { return L"SOFTWARE\\" + vendor + L"\\Nevo\\Storage"; }

std::wstring storage_subkey(const std::wstring& key, const std::wstring& name) { return key + L'\\' + name; }

std::unique_ptr<storage_manager_intf> storage_manager::factory::create(
    const std::wstring& root_key, std::shared_ptr<adapter_network_event_notifier_intf> notifier,
    std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel) {
  return std::make_unique<storage_manager>(root_key, std::move(notifier), std::move(logger), std::move(channel));
}

storage_manager::storage_manager(const std::wstring& root_key,
                                 std::shared_ptr<adapter_network_event_notifier_intf> notifier,
                                 std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel)
    : logging_base(std::move(logger), "nevo_store"),
      channel_(bxlog::channel::create(channel, storage_manager_component)),
      root_key_(root_key),
      notifier_(std::move(notifier)) {
  std::wstring marker;
  if (tyk::registry::get_string(HKEY_LOCAL_MACHINE, root_key_.c_str(), L"", marker) &&
      nocase::compare(marker.c_str(), kDebugMarker) == 0)
    debug_mode_ = true;
  registration_ = notifier_->register_handler(this);
  if (notifier_->is_started()) on_initialized();
  for (const std::wstring& app : app_keys()) {
    v1_to_v2_migrate_subkeys(join(app, L"Networks"));
    v1_to_v2_migrate_subkeys(join(app, L"Gateways"));
    v1_to_v2_migrate_subkeys(join(app, L"Adapters"));
  }
}

storage_manager::~storage_manager() { registration_.reset(); }

std::string storage_manager::scramble(const std::string& text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ kScrambleTable[i % 16]);
  return out;
}

std::wstring storage_manager::app_key(const std::wstring& app_id) const { return join(root_key_, app_id); }

std::vector<std::wstring> storage_manager::app_keys() const {
  std::vector<std::wstring> names;
  if (!tyk::registry::enum_subkeys(HKEY_LOCAL_MACHINE, root_key_.c_str(), names)) return {};
  for (std::wstring& name : names) name = app_key(name);
  return names;
}

std::wstring storage_manager::network_storage_subkey(const network_profile& network, const std::wstring& app_id) {
  const std::string id = guid_to_string(network.network_id);
  if (network.network_class == network_class_identifying) {
    engine_log(temporary_point, log_rule::channel_object, *this, channel_, id);
    throw storage::network_is_identifying();
  }
  if (network.network_class == network_class_identified)
    return join(join(app_key(app_id), L"Networks"), to_wide(id));
  if (network.network_class != network_class_unidentified)
    engine_log(unsupported_class_point, log_rule::channel_object, *this, channel_, id);
  for (const preferred_route* route : {&network.preferred_route_ipv4, &network.preferred_route_ipv6})
    if (route->next_hop_mac.length > 0)
      return join(join(app_key(app_id), L"Gateways"), mac_text(route->next_hop_mac));
  if (network.connections.size() == 1) {
    const std::string& adapter = (*network.connections.begin())->adapter.adapter_name;
    engine_log(using_adapter_point, log_rule::channel_object, *this, channel_, id, adapter);
    return join(join(app_key(app_id), L"Adapters"), to_wide(adapter));
  }
  engine_log(not_enough_point, log_rule::channel_object, *this, channel_, id,
             static_cast<int>(network.connections.size()));
  throw storage::not_enough_informations();
}

std::wstring storage_manager::network_key_by_id(const GUID& network_id, const std::wstring& app_id) {
  locked_network network = notifier_->get_network(network_id);
  if (!network) {
    engine_log(no_network_point, log_rule::channel_object, *this, channel_, guid_to_string(network_id));
    throw storage::network_doesnt_exist();
  }
  return network_storage_subkey(*network, app_id);
}

std::wstring storage_manager::preferred_network_key(const std::wstring& app_id, USHORT family) {
  if (!notifier_->is_started()) {
    engine_log(preferred_not_running_point, log_rule::channel_object, *this, channel_);
    throw storage::nevo_not_started();
  }
  locked_network network = notifier_->get_preferred_network(family);
  if (!network) {
    engine_log(no_preferred_point, log_rule::channel_object, *this, channel_, static_cast<int>(family));
    throw storage::network_doesnt_exist();
  }
  return network_storage_subkey(*network, app_id);
}

std::wstring storage_manager::adapter_key(const GUID& adapter_id, const std::wstring& app_id) const {
  return join(join(app_key(app_id), L"Adapters"), id_text(adapter_id));
}

void storage_manager::save_value(const GUID& network_id, const std::wstring& app_id, const std::wstring& name,
                                 const Json::Value& value) {
  const std::string id = guid_to_string(network_id);
  engine_log(save_value_point, log_rule::channel_object, *this, channel_, id, to_narrow(app_id), to_narrow(name));
  if (!notifier_->is_started()) {
    engine_log(save_not_running_point, log_rule::channel_object, *this, channel_, id);
    throw storage::nevo_not_started();
  }
  save_value_to_registry(network_key_by_id(network_id, app_id), name, value);
}

Json::Value storage_manager::load_value(const GUID& network_id, const std::wstring& app_id, const std::wstring& name) {
  const std::string id = guid_to_string(network_id);
  engine_log(load_value_point, log_rule::channel_object, *this, channel_, id, to_narrow(app_id), to_narrow(name));
  std::wstring key;
  if (notifier_->is_started()) {
    key = network_key_by_id(network_id, app_id);
  } else {
    engine_log(load_not_running_point, log_rule::channel_object, *this, channel_, id);
    key = join(join(app_key(app_id), L"Networks"), to_wide(id));
  }
  Json::Value value = load_value_from_registry(key, name);
  // The text is made only when the channel takes it.
  if (bxlog::enabled_variant(channel_, loaded_value_point.channel_level, 0, 0))
    engine_log(loaded_value_point, log_rule::channel_object, *this, channel_,
               tyk::log::quoted_head(to_compact_json_string(value)));
  return value;
}

Json::Value& storage_manager::load_value(Json::Value& out, const GUID& network_id, const std::wstring& app_id,
                                         const std::wstring& name) {
  return out = load_value(network_id, app_id, name);
}

void storage_manager::delete_value(const GUID& network_id, const std::wstring& app_id, const std::wstring& name) {
  const std::string id = guid_to_string(network_id);
  engine_log(delete_value_point, log_rule::channel_object, *this, channel_, id, to_narrow(app_id), to_narrow(name));
  std::wstring key;
  if (notifier_->is_started()) {
    key = network_key_by_id(network_id, app_id);
  } else {
    engine_log(delete_not_running_point, log_rule::channel_object, *this, channel_, id);
    key = join(join(app_key(app_id), L"Networks"), to_wide(id));
  }
  delete_value_from_registry(key, name);
}

void storage_manager::delete_network(const GUID& network_id) {
  const std::string id = guid_to_string(network_id);
  engine_log(delete_network_point, log_rule::channel_object, *this, channel_, id);
  for (const std::wstring& app : app_keys())
    tyk::registry::delete_key_tree(HKEY_LOCAL_MACHINE, join(join(app, L"Networks"), to_wide(id)).c_str());
}

void storage_manager::save_value_to_preferred_network(const std::wstring& app_id, const std::wstring& name,
                                                      const Json::Value& value, USHORT family) {
  engine_log(save_preferred_point, log_rule::channel_object, *this, channel_, to_narrow(app_id), to_narrow(name));
  save_value_to_registry(preferred_network_key(app_id, family), name, value);
}

Json::Value storage_manager::load_value_from_preferred_network(const std::wstring& app_id, const std::wstring& name,
                                                               USHORT family) {
  engine_log(load_preferred_point, log_rule::channel_object, *this, channel_, to_narrow(app_id), to_narrow(name));
  return load_value_from_registry(preferred_network_key(app_id, family), name);
}

Json::Value& storage_manager::load_value_from_preferred_network(Json::Value& out, const std::wstring& app_id,
                                                                const std::wstring& name, USHORT family) {
  return out = load_value_from_preferred_network(app_id, name, family);
}

void storage_manager::delete_value_from_preferred_network(const std::wstring& app_id, const std::wstring& name,
                                                          USHORT family) {
  engine_log(delete_preferred_point, log_rule::channel_object, *this, channel_, to_narrow(app_id), to_narrow(name));
  delete_value_from_registry(preferred_network_key(app_id, family), name);
}

void storage_manager::save_adapter_value(const GUID& adapter_id, const std::wstring& app_id, const std::wstring& name,
                                         const Json::Value& value) {
  engine_log(save_adapter_point, log_rule::channel_object, *this, channel_, guid_to_string(adapter_id),
             to_narrow(app_id), to_narrow(name));
  save_value_to_registry(adapter_key(adapter_id, app_id), name, value);
}

Json::Value storage_manager::load_adapter_value(const GUID& adapter_id, const std::wstring& app_id,
                                                const std::wstring& name) {
  engine_log(load_adapter_point, log_rule::channel_object, *this, channel_, guid_to_string(adapter_id),
             to_narrow(app_id), to_narrow(name));
  return load_value_from_registry(adapter_key(adapter_id, app_id), name);
}

Json::Value& storage_manager::load_adapter_value(Json::Value& out, const GUID& adapter_id, const std::wstring& app_id,
                                                 const std::wstring& name) {
  return out = load_adapter_value(adapter_id, app_id, name);
}

void storage_manager::delete_adapter_value(const GUID& adapter_id, const std::wstring& app_id,
                                           const std::wstring& name) {
  engine_log(delete_adapter_value_point, log_rule::channel_object, *this, channel_, guid_to_string(adapter_id),
             to_narrow(app_id), to_narrow(name));
  delete_value_from_registry(adapter_key(adapter_id, app_id), name);
}

void storage_manager::delete_adapter(const GUID& adapter_id) {
  engine_log(delete_adapter_point, log_rule::channel_object, *this, channel_, guid_to_string(adapter_id));
  for (const std::wstring& app : app_keys())
    tyk::registry::delete_key_tree(HKEY_LOCAL_MACHINE, join(join(app, L"Adapters"), id_text(adapter_id)).c_str());
}

void storage_manager::delete_app_values(const std::wstring& app_id) {
  engine_log(delete_app_values_point, log_rule::channel_object, *this, channel_, to_narrow(app_id));
  tyk::registry::delete_key_tree(HKEY_LOCAL_MACHINE, app_key(app_id).c_str());
}

void storage_manager::save_app_value(const std::wstring& app_id, const std::wstring& name, const Json::Value& value) {
  engine_log(save_app_value_point, log_rule::channel_object, *this, channel_, to_narrow(app_id), to_narrow(name));
  save_value_to_registry(app_key(app_id), name, value);
}

Json::Value storage_manager::load_value(const std::wstring& app_id, const std::wstring& name) {
  engine_log(load_app_value_point, log_rule::channel_object, *this, channel_, to_narrow(app_id), to_narrow(name));
  return load_value_from_registry(app_key(app_id), name);
}

void storage_manager::on_initialized() {
  std::set<std::wstring> known;
  notifier_->for_each_network([&known](const network_profile& network) { known.insert(id_text(network.network_id)); },
                              DISCONNECTED);
  // A notifier that knows no network at all (its network list failed) would make every
  // stored network look forgotten.
  if (known.empty()) return;
  const std::vector<std::wstring> apps = app_keys();
  for (const std::wstring& app : apps) {
    std::vector<std::wstring> networks;
    if (!tyk::registry::enum_subkeys(HKEY_LOCAL_MACHINE, join(app, L"Networks").c_str(), networks)) continue;
    for (const std::wstring& network : networks) {
      if (known.count(network)) continue;
      for (const std::wstring& owner : apps)
        tyk::registry::delete_key_tree(HKEY_LOCAL_MACHINE, join(join(owner, L"Networks"), network).c_str());
    }
  }
}

void storage_manager::on_network_deleted(const network_profile& network) { delete_network(network.network_id); }

void storage_manager::save_value_to_registry(const std::wstring& key, const std::wstring& name,
                                             const Json::Value& value) {
  const std::wstring target = join(key, kCurrentForm);
  const std::string text = tyk::json::to_compact_string(value);
  bool written;
  if (debug_mode_) {
    written = tyk::registry::set_string(HKEY_LOCAL_MACHINE, target.c_str(), name.c_str(), to_wide(text), REG_SZ);
  } else {
    const std::string scrambled = scramble(text);
    written = tyk::registry::set_value(HKEY_LOCAL_MACHINE, target.c_str(), name.c_str(), scrambled.data(),
                                       static_cast<DWORD>(scrambled.size()), REG_BINARY);
  }
  if (written) return;
  const DWORD code = GetLastError();
  engine_log(debug_mode_ ? save_failed_debug_point : save_failed_point, log_rule::channel_object, *this, channel_,
             to_narrow(key), to_narrow(name), text, static_cast<int>(code));
  throw storage::general_error(code, "Failed to write value to registry");
}

Json::Value storage_manager::load_value_from_registry(const std::wstring& key, const std::wstring& name) {
  const std::wstring source = join(key, kCurrentForm);
  std::vector<BYTE> data;
  DWORD type = REG_NONE;
  if (!tyk::registry::query_value(HKEY_LOCAL_MACHINE, source.c_str(), name.c_str(), data, &type)) {
    const DWORD code = GetLastError();
    if (not_found(code)) return load_value_from_registry_v1(key, name);
    engine_log(load_failed_point, log_rule::channel_object, *this, channel_, to_narrow(key), to_narrow(name),
               static_cast<int>(code));
    throw storage::general_error(code, "Failed to read value from registry");
  }
  std::string text;
  if ((type == REG_SZ || type == REG_EXPAND_SZ) && data.size() % sizeof(wchar_t) == 0) {
    std::wstring wide(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
    wide.resize(wcsnlen(wide.c_str(), wide.size()));
    text = to_narrow(wide);
  } else {
    text = scramble(std::string(data.begin(), data.end()));
  }
  Json::Value value;
  if (!tyk::json::parse_text(text.data(), text.data() + text.size(), value)) {
    engine_log(load_not_json_point, log_rule::channel_object, *this, channel_, text);
    throw storage::value_corrupted();
  }
  return value;
}

Json::Value storage_manager::load_value_from_registry_v1(const std::wstring& key, const std::wstring& name) {
  std::wstring wide;
  if (!tyk::registry::get_string(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), wide)) {
    const DWORD code = GetLastError();
    if (not_found(code)) {
      engine_log(v1_not_found_point, log_rule::channel_object, *this, channel_, to_narrow(key), to_narrow(name),
                 static_cast<int>(code));
      throw storage::value_not_found();
    }
    engine_log(v1_failed_point, log_rule::channel_object, *this, channel_, to_narrow(key), to_narrow(name),
               static_cast<int>(code));
    throw storage::general_error(code, "Failed to read value from registry");
  }
  const std::string text = to_narrow(wide);
  Json::Value value;
  if (!tyk::json::parse_text(text.data(), text.data() + text.size(), value)) {
    engine_log(v1_not_json_point, log_rule::channel_object, *this, channel_, text);
    throw storage::value_corrupted();
  }
  return value;
}

void storage_manager::delete_value_from_registry(const std::wstring& key, const std::wstring& name) {
  if (const DWORD code = delete_registry_value(join(key, kCurrentForm), name))
    engine_log(delete_v2_failed_point, log_rule::channel_object, *this, channel_, to_narrow(key), to_narrow(name),
               static_cast<int>(code));
  if (!tyk::registry::exists(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str())) return;
  if (const DWORD code = delete_registry_value(key, name))
    engine_log(delete_v1_failed_point, log_rule::channel_object, *this, channel_, to_narrow(key), to_narrow(name),
               static_cast<int>(code));
}

void storage_manager::v1_to_v2_migrate_subkeys(const std::wstring& kind_key) {
  std::vector<std::wstring> subkeys;
  if (!tyk::registry::enum_subkeys(HKEY_LOCAL_MACHINE, kind_key.c_str(), subkeys)) return;
  for (const std::wstring& subkey : subkeys) {
    const std::wstring key = join(kind_key, subkey);
    std::vector<tyk::registry::value_entry> values;
    if (!tyk::registry::enum_values(HKEY_LOCAL_MACHINE, key.c_str(), values)) continue;
    for (const tyk::registry::value_entry& entry : values) {
      try {
        if (tyk::registry::exists(HKEY_LOCAL_MACHINE, join(key, kCurrentForm).c_str(), entry.name.c_str())) continue;
        save_value_to_registry(key, entry.name, load_value_from_registry_v1(key, entry.name));
        delete_registry_value(key, entry.name);
      } catch (const std::exception&) {
        engine_log(migrate_failed_point, log_rule::channel_object, *this, channel_, to_narrow(entry.name));
      }
    }
  }
}

}  // namespace tyk::nevo
