/*
 * Answers product identity queries and holds three serialized records, for product, installation
 * and kelvaran, that the constructor builds once from the plug-ins registered at that moment.
 * Plug-ins are found through the process-wide plug-in manager, and a missing one leaves its fields
 * unset instead of failing. The program version and hardware id are worked out once per process
 * and shared by every instance. Cookie and installation GUID are read from settings on each call,
 * and each getter returns true only when it has a value.
 */
#include "standalone/product_identity.h"

#include <array>
#include <mutex>
#include <optional>

#include "exceptions/hardware_id.h"
#include "ormela/prenna.h"
#include "standalone/kelvaran_client.h"
#include "standalone/language_codes.h"
#include "standalone/plugin_manager.h"
#include "standalone/product_params_provider.h"
#include "standalone/settings_svc.h"
#include "tyk/framework/gpb/sarnovi/installation.pb.h"
#include "tyk/framework/gpb/sarnovi/kelvaran.pb.h"
#include "tyk/framework/gpb/sarnovi/product.pb.h"
#include "utils/files.h"
#include "utils/hex.h"
#include "utils/ini_file.h"
#include "utils/string_conv.h"
#include "utils/string_format.h"

namespace tyk::standalone {

namespace {

namespace proto = tyk::sarnovi::proto;

// Marks a code or build number as absent, and getters report false when they hold it.
constexpr uint32_t kNone = 0xFFFFFFFFu;

std::string version_text(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision) {
  std::string text;
  return string_format(text, "%hu.%hu.%hu.%hu", major, minor, build, revision);
}

// A value worked out by the first call that succeeds; a failing call leaves it for the
// next one, and callers wait while another fills it.
template <class T>
class process_cache {
 public:
  template <class Fill>
  T get(Fill fill) {
    std::lock_guard<std::mutex> hold(lock_);
    // The lock is held while fill runs, so concurrent first callers wait. A value that fill
    // returns, even an all-zero version, is kept for the process.
    if (!value_) value_ = fill();
    return *value_;
  }

 private:
  std::mutex lock_;
  std::optional<T> value_;
};

tyk::files::file_version program_version() {
  static process_cache<tyk::files::file_version> cache;
  return cache.get([] { return get_version(tyk::files::get_module_path()); });
}

bool all_zero(const tyk::files::file_version& v) { return !v.major && !v.minor && !v.build && !v.revision; }

void build_product_record(proto::Product& record, uint32_t product_code) {
  // The code is set before the plug-in checks, so the record carries it even without settings or
  // provider.
  record.set_product_code(static_cast<int32_t>(product_code));
  std::shared_ptr<IPluginManager> manager = GetPluginManager();
  std::shared_ptr<ISettingsSvc> settings = GetPlugin<ISettingsSvc>(manager);
  std::shared_ptr<IProductParamsProvider> provider = GetPlugin<IProductParamsProvider>(manager);
  if (!settings || !provider) return;
  record.set_product_subcode(static_cast<int32_t>(provider->GetProductSubcode()));

  std::wstring language;
  if (settings->GetString(kLanguageSettingPath, language) == 0) {
    // A five-character tag such as "en_US" becomes "en-US"; other forms pass unchanged.
    if (language.size() == 5 && language[2] == L'_') language[2] = L'-';
    record.set_language(to_narrow(language));
  }

  // setup_version stays 0 when the DWORD can't be read, and it is reused in the fallback version
  // below.
  int32_t setup_version = 0;
  uint32_t read = 0;
  if (settings->GetDword(provider->GetSetupVersionPath(), &read) == 0) {
    setup_version = static_cast<int32_t>(read);
    record.set_setup_version(setup_version);
  }

  const std::wstring product_id = provider->GetProductId();
  if (ini_GetInt(tyk::prenna::get_product_prenna_ini_path(product_id), product_id, L"installed", 0) != 0) {
    tyk::prenna::product_version v = tyk::prenna::is_product_info_present(product_id);
    record.set_version(version_text(v.major, v.minor, v.build, v.revision));
  } else {
    std::wstring version;
    if (settings->GetString(provider->GetVersionPath(), version) == 0)
      record.set_version(to_narrow(version) + "." + std::to_string(setup_version) + ".0");
  }

  std::wstring cookie;
  settings->GetCookie(cookie);
  if (!cookie.empty()) record.set_cookie(to_narrow(cookie));
}

proto::Installation::InstallationType installation_type(const std::wstring& action) {
  if (action == L"reinstall") return proto::Installation::REINSTALL;
  if (action == L"repair") return proto::Installation::REPAIR;
  // Both "upgrade" and "update" map to UPDATE, and an empty or unknown action counts as a plain
  // install.
  if (action == L"upgrade" || action == L"update") return proto::Installation::UPDATE;
  if (action == L"migration") return proto::Installation::MIGRATION;
  return proto::Installation::INSTALL;
}

void build_installation_record(proto::Installation& record) {
  int64_t install_time = 0;
  std::wstring cookie, action;
  if (std::shared_ptr<ISettingsSvc> settings = GetPlugin<ISettingsSvc>(GetPluginManager())) {
    settings->GetInstallTime(install_time);
    settings->GetCookie(cookie);
    settings->GetSetupAction(action);
  }
  // Without the settings service the time is 0 and the type is INSTALL.
  record.set_install_time(install_time * 1000);
  if (!cookie.empty()) record.set_cookie(to_narrow(cookie));
  record.set_type(installation_type(action));
}

void build_kelvaran_record(proto::Kelvaran& record) {
  std::shared_ptr<IKelvaranClient> client = GetPlugin<IKelvaranClient>(GetPluginManager());
  if (!client) {
    // Without a client, only the id and version are set, both to zero.
    record.set_config_id(0);
    record.set_config_version(0);
    return;
  }
  std::wstring name;
  client->GetConfigName(name);
  if (!name.empty()) record.set_config_name(to_narrow(name));
  record.set_config_version(client->GetConfigVersion());
  record.set_config_id(client->GetConfigId());
}

// The record's bytes under its name; nothing for a record that serialises to nothing.
void publish(std::map<std::string, std::vector<uint8_t>>& blocks, const char* name,
             const google::protobuf::MessageLite& record) {
  size_t size = record.ByteSizeLong();
  if (size == 0) return;
  std::vector<uint8_t> bytes(size);
  // The partial form does not check required fields.
  record.SerializePartialToArray(bytes.data(), static_cast<int>(size));
  blocks[name] = std::move(bytes);
}

}  // namespace

ProductIdentity::ProductIdentity(uint32_t product_code, uint32_t product_subcode)
    : product_code_(product_code), product_subcode_(product_subcode) {
  proto::Product product;
  build_product_record(product, product_code_);
  proto::Installation installation;
  build_installation_record(installation);
  proto::Kelvaran kelvaran;
  build_kelvaran_record(kelvaran);
  // Only records that serialize to some bytes get a block, so GetBlockNames lists at most these
  // three names.
  publish(blocks_, "dorvak::sarnovi_product", product);
  publish(blocks_, "dorvak::sarnovi_installation", installation);
  publish(blocks_, "dorvak::sarnovi_kelvaran", kelvaran);
}

bool ProductIdentity::GetProductCode(uint32_t& code) {
  code = product_code_;
  return code != kNone;
}

bool ProductIdentity::GetProductSubcode(uint32_t& subcode) {
  // The stored subcode answers here, while the product record takes its subcode from the provider
  // plug-in.
  subcode = product_subcode_;
  return subcode != kNone;
}

bool ProductIdentity::GetProductVersion(std::wstring& text) {
  tyk::files::file_version v = program_version();
  text = all_zero(v) ? std::wstring() : to_wide(version_text(v.major, v.minor, v.build, v.revision));
  return !text.empty();
}

bool ProductIdentity::GetBuildNumber(uint32_t& build) {
  tyk::files::file_version v = program_version();
  // An all-zero version reports no build, as kNone.
  build = all_zero(v) ? kNone : uint32_t{v.build};
  return build != kNone;
}

bool ProductIdentity::GetCookie(std::wstring& cookie) {
  // Clearing first means a missing settings service or cookie returns false with empty text, not
  // the caller's old value.
  cookie.clear();
  if (std::shared_ptr<ISettingsSvc> settings = GetPlugin<ISettingsSvc>(GetPluginManager())) settings->GetCookie(cookie);
  return !cookie.empty();
}

bool ProductIdentity::GetHardwareId(std::wstring& id) {
  // Shared by all instances: an empty result is retried on the next call, and a non-empty one is
  // kept for the process.
  static std::mutex lock;
  static std::wstring cached;
  std::lock_guard<std::mutex> hold(lock);
  if (cached.empty()) {
    std::array<uint8_t, tyk::system::hardware_id_size> bytes{};
    // Without an identifier from the library the answer is empty, never its buffer.
    if (tyk::system::get_hardware_id(bytes.data()) == 0) cached = tyk::hex_upper(bytes.data(), bytes.size());
  }
  id = cached;
  return !id.empty();
}

bool ProductIdentity::GetInstallationGuid(std::wstring& guid) {
  guid.clear();
  if (std::shared_ptr<ISettingsSvc> settings = GetPlugin<ISettingsSvc>(GetPluginManager())) settings->GetGUID(guid);
  return !guid.empty();
}

std::vector<std::string> ProductIdentity::GetBlockNames() {
  std::vector<std::string> names;
  names.reserve(blocks_.size());
  // Names come in the map's sorted order, not the order they were published in.
  for (const auto& [name, bytes] : blocks_) names.push_back(name);
  return names;
}

bool ProductIdentity::GetBlock(const std::string& name, std::vector<uint8_t>& bytes) {
  auto found = blocks_.find(name);
  if (found == blocks_.end()) return false;
  // The caller gets a copy, and the stored block is left unchanged.
  bytes = found->second;
  return true;
}

}  // namespace tyk::standalone
