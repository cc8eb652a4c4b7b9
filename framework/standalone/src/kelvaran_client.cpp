/*
 * KelvaranClient connects the process to the Kelvaran sync module. Start finds config.def and the
 * channel's server URL, hands the module two static callbacks with this client as the context, and
 * starts the syncer. getParamCallback fills a ClientParameters protobuf by reflection from the
 * values IParametersExtractor returns for the client's parameter names. updateNotifyCallback
 * reloads config.def into the settings service and, given a context, NotifyAboutConfigUpdate tells
 * the RPC peer, the reporter plug-in and each registered callback. Registrations live in a map
 * that callbacks_ and lock_ share with the handles RegisterConfigUpdatedCallback returns, so
 * releasing a handle removes its entry.
 */
#include "standalone/kelvaran_client_plugin.h"

#include <stdio.h>
#include <windows.h>

#include <atomic>
#include <exception>

#include "exceptions/exceptions.h"
#include "kelvaransync/kelvaran_sync_module.h"
#include "log/log.h"
#include "standalone/dorvak_reporter.h"
#include "standalone/parameters_extractor.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"
#include "standalone/settings_svc.h"
#include "tyk/framework/gpb/ipm/ipm.pb.h"
#include "utils/files.h"
#include "utils/string_conv.h"

namespace tyk::standalone {

namespace {

constexpr tyk::log::area_tag kTag("Kelvaran");
// Read by ChannelServerUrl: the first for the beta-internal, beta and release version types, the
// second for every other version type.
constexpr wchar_t kUrlPath[] = L"zedef://servers/Kelvaran/KelvaranURL";
constexpr wchar_t kInternalUrlPath[] = L"zedef://servers/Kelvaran/KelvaranURLInternal";
constexpr char kConfigUpdated[] = "app.Kelvaran.ConfigUpdated";
// The callbacks' codes.
constexpr uint32_t kNoConfigPath = 3;
// Returned by both callbacks when a plug-in they need is not registered.
constexpr uint32_t kPluginMissing = 1168;
constexpr uint32_t kReloadFailed = 5;  // any failure but the framework's, which gives its own code

// Numbers the registrations of every client of the process.
std::atomic<uint32_t> g_nextCallbackId{0};

// "<program folder>\setup\config.def"; empty without the "Paths" plug-in.
std::wstring GetConfigDefPath() {
  std::shared_ptr<IPaths> paths = GetPlugin<IPaths>(GetPluginManager());
  if (!paths) return {};
  return tyk::files::path_combine_trimmed(tyk::files::path_combine_trimmed(paths->GetProgramFolder(), L"setup"),
                                          L"config.def");
}

// The server of the installation's channel.
std::wstring GetKelvaranBackendURL(ISettingsSvc& settings) {
  // Delegates to ChannelServerUrl with this client's messages. The result is a configured URL, the
  // sync module's default, or the literal "none", which Start refuses.
  return ChannelServerUrl(settings, kTag,
                          L"KelvaranClient::GetKelvaranBackendURL - Could not retrieve Kelvaran backend URL for "
                          L"versionType %s, using default URL",
                          L"KelvaranClient::GetKelvaranBackendURL - Could not retrieve Kelvaran backend URL for "
                          L"versionType %s, using none");
}

// Every StoreValue branch calls this, so each stored parameter is logged once with its value as
// wide text. %hs takes the narrow name.
void LogParameter(const std::string& name, const std::wstring& value) {
  tyk::log::write_format(0, &kTag, L"KelvaranClient::getParamCallback - Parameter %hs was successfully set to %s",
                         name.c_str(), value.c_str());
}

// Sets (or adds to) a field by its kind; the kinds the table has no row for are left.
void StoreValue(com::zentu::ipm::ClientParameters& message, const google::protobuf::FieldDescriptor& field,
                bool add, const std::string& name, const Json::Value& value) {
  using google::protobuf::FieldDescriptor;
  // Reflection lets one function write any ClientParameters field chosen at run time. The field
  // must belong to this message type, which getParamCallback ensures by looking it up in
  // ClientParameters::descriptor().
  const google::protobuf::Reflection& reflection = *message.GetReflection();
  // Each branch converts the JSON value with the matching Json::Value accessor, then Adds to a
  // repeated field or Sets a singular one. For example, a uint32 field given 7 gets SetUInt32(7)
  // and logs "7".
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      const int32_t number = value.asInt();
      add ? reflection.AddInt32(&message, &field, number) : reflection.SetInt32(&message, &field, number);
      LogParameter(name, std::to_wstring(number));
      break;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      const int64_t number = value.asInt64();
      add ? reflection.AddInt64(&message, &field, number) : reflection.SetInt64(&message, &field, number);
      LogParameter(name, std::to_wstring(number));
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      const uint32_t number = value.asUInt();
      add ? reflection.AddUInt32(&message, &field, number) : reflection.SetUInt32(&message, &field, number);
      LogParameter(name, std::to_wstring(number));
      break;
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      // A repeated bool field is never added to: with add set, the value is dropped and nothing is
      // logged.
      if (add) break;
      reflection.SetBool(&message, &field, value.asBool());
      LogParameter(name, value.asBool() ? L"1" : L"0");
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string text = value.asString();
      // The wide copy is taken before text is moved into the message, because the moved-from
      // string no longer holds the value.
      const std::wstring shown = to_wide(text);
      add ? reflection.AddString(&message, &field, std::move(text))
          : reflection.SetString(&message, &field, std::move(text));
      LogParameter(name, shown);
      break;
    }
    // uint64, float, double, enum and message fields land here and stay unset without a log line.
    default:
      break;
  }
}

}  // namespace

// The version type picks the source. "beta-internal", "beta" and "release", in any letter case,
// read kUrlPath and fall back to the sync module's default server. Every other type, an empty one
// included, reads kInternalUrlPath and falls back to "none". A GetString result of 0 counts as
// found. Each branch logs its own format string, with the type, when it falls back.
std::wstring ChannelServerUrl(ISettingsSvc& settings, const tyk::log::area_tag& tag, const wchar_t* releaseMissing,
                              const wchar_t* internalMissing) {
  std::wstring type;
  settings.GetVersionType(type);
  std::wstring server;
  if (nocase::compare(type.c_str(), L"beta-internal") == 0 || nocase::compare(type.c_str(), L"beta") == 0 ||
      nocase::compare(type.c_str(), L"release") == 0) {
    if (settings.GetString(kUrlPath, server) == 0) return server;
    tyk::log::write_format(5, &tag, releaseMissing, type.c_str());
    return tyk::kelvaransync::DefaultServer();
  }
  if (settings.GetString(kInternalUrlPath, server) == 0) return server;
  tyk::log::write_format(2, &tag, internalMissing, type.c_str());
  return L"none";
}

// parameterNames_ is the list getParamCallback asks the extractor for and then walks in order.
// callbacks_ and lock_ live on the heap so that registration handles can share them.
KelvaranClient::KelvaranClient(std::vector<std::string> parameterNames)
    : parameterNames_(std::move(parameterNames)),
      callbacks_(std::make_shared<Callbacks>()),
      lock_(std::make_shared<std::recursive_mutex>()) {}

// Stops the syncer only if Start succeeded. A client that was never started does nothing here.
KelvaranClient::~KelvaranClient() { StopInternal(); }

tyk::kelvaransync::IKelvaranSyncModule* KelvaranClient::GetSyncModule() {
  return tyk::kelvaransync::detail::kelvaran_sync_module();
}

// Returns false if the client is already started, if the config.def path, the settings service or
// a usable server URL is missing, or if the module throws. A missing RPC service is only logged,
// so later notifications go out without the UI event.
bool KelvaranClient::Start() {
  if (started_) return false;
  const std::wstring configPath = GetConfigDefPath();
  if (configPath.empty()) {
    tyk::log::write_format(7, &kTag, L"KelvaranClient::Start - Could not retrieve config.def path");
    return false;
  }
  std::shared_ptr<IPluginManager> manager = GetPluginManager();
  std::shared_ptr<ISettingsSvc> settings = GetPlugin<ISettingsSvc>(manager);
  if (!settings) {
    tyk::log::write_format(7, &kTag, L"KelvaranClient::Start - Could not retrieve ISettingsSvc interface pointer");
    return false;
  }
  const std::wstring server = GetKelvaranBackendURL(*settings);
  // Both an empty result and ChannelServerUrl's "none" fallback leave synchronization off.
  if (server.empty() || server == L"none") {
    tyk::log::write_format(
        2, &kTag, L"KelvaranClient::Start - Kelvaran URL empty or set to none - synchronization not activated");
    return false;
  }
  rpc_ = GetPlugin<IRpcSvc>(manager);
  if (!rpc_) tyk::log::write_format(7, &kTag, L"KelvaranClient::Start - cannot query RPC interface");
  try {
    tyk::kelvaransync::IKelvaranSyncModule* module = GetSyncModule();
    // this is passed as the context argument, and updateNotifyCallback casts it back to
    // KelvaranClient*. The syncer is therefore stopped in the destructor before the client goes
    // away.
    module->InitMainSyncerWithGpbParams(server, configPath, &KelvaranClient::updateNotifyCallback,
                                        &KelvaranClient::getParamCallback, nullptr, this, nullptr, 0);
    module->StartSyncer();
  } catch (const std::exception& e) {
    tyk::log::write_format(7, &kTag, L"KelvaranClient::Start - Could not start kelvaran syncer: %s",
                           to_wide(e.what()).c_str());
    return false;
  }
  // The optional reporter plug-in is told of the configuration once at start, not only on later
  // updates.
  if (std::shared_ptr<IDorvakReporter> reporter = GetPlugin<IDorvakReporter>(manager)) reporter->OnConfigChanged();
  // started_ is set only once the syncer runs, so after a failed Start, Stop and the destructor do
  // nothing.
  started_ = true;
  return true;
}

void KelvaranClient::Stop() { StopInternal(); }

// rpc_ and started_ are cleared only when StopSyncer returns normally. If it throws, started_
// stays true, so a later Stop or the destructor calls StopSyncer again.
void KelvaranClient::StopInternal() {
  if (!started_) return;
  try {
    GetSyncModule()->StopSyncer();
  } catch (const std::exception& e) {
    tyk::log::write_format(7, &kTag, L"KelvaranClient::StopInternal - Could not stop kelvaran syncer: %s",
                           to_wide(e.what()).c_str());
    return;
  }
  rpc_.reset();
  started_ = false;
}

// Reads the sync module's own settings, not ISettingsSvc. Any std::exception yields an empty name.
// Returns the reference it was given, now filled.
std::wstring& KelvaranClient::GetConfigName(std::wstring& name) {
  try {
    name = GetSyncModule()->GetSettings().GetString(L"ConfigName", L"");
  } catch (const std::exception&) {
    name.clear();
  }
  return name;
}

// 0 stands for both a missing value and a failed read. GetConfigId follows the same rule.
int32_t KelvaranClient::GetConfigVersion() {
  try {
    return GetSyncModule()->GetSettings().GetInt32(L"ConfigVersion", 0);
  } catch (const std::exception&) {
    return 0;
  }
}

int32_t KelvaranClient::GetConfigId() {
  try {
    return GetSyncModule()->GetSettings().GetInt32(L"ConfigId", 0);
  } catch (const std::exception&) {
    return 0;
  }
}

// Each call takes the next id from the process-wide counter, so the first three registrations get
// 0, 1 and 2. The returned handle points at nothing; its deleter alone removes the entry, so the
// callback stays registered exactly as long as some copy of the handle lives.
std::shared_ptr<void> KelvaranClient::RegisterConfigUpdatedCallback(std::function<void()> callback) {
  std::lock_guard hold(*lock_);
  const uint32_t id = g_nextCallbackId++;
  tyk::log::write_format(0, &kTag, L"KelvaranClient::RegisterConfigUpdatedCallback - Registering ConfigUpdated callback id %u",
                         id);
  // The handle keeps its own references, so it may outlive the client.
  std::shared_ptr<void> handle(nullptr, [id, callbacks = callbacks_, lock = lock_](void*) {
    // Taking the shared lock keeps erasure from running alongside an emplace or the copy taken in
    // NotifyAboutConfigUpdate.
    std::lock_guard hold(*lock);
    callbacks->erase(id);
    tyk::log::write_format(
        0, &kTag, L"KelvaranClient::RegisterConfigUpdatedCallback - ConfigUpdated callback id %u unregistered", id);
  });
  // If emplace throws, the handle is destroyed while this function still holds the lock. Its
  // deleter then locks again on the same thread, which the recursive mutex allows, and erasing the
  // absent id does nothing.
  callbacks_->emplace(id, std::move(callback));
  tyk::log::write_format(0, &kTag,
                         L"KelvaranClient::RegisterConfigUpdatedCallback - ConfigUpdated callback id %u registered", id);
  return handle;
}

// Ignores its context and finds the client through the plug-in manager's IKelvaranClient, so it
// reads the parameter names of whichever client is registered there. Returns 0 on success,
// kPluginMissing when the client or the extractor is absent, and a tyk error's own code when one
// is thrown.
uint32_t KelvaranClient::getParamCallback(void*, com::zentu::ipm::ClientParameters* message) {
  try {
    std::shared_ptr<IPluginManager> manager = GetPluginManager();
    auto client = std::dynamic_pointer_cast<KelvaranClient>(GetPlugin<IKelvaranClient>(manager));
    if (!client) {
      tyk::log::write_format(
          7, &kTag, L"KelvaranClient::getParamCallback - Could not retrieve KelvaranClient interface pointer");
      return kPluginMissing;
    }
    std::shared_ptr<IParametersExtractor> extractor = GetPlugin<IParametersExtractor>(manager);
    if (!extractor) {
      tyk::log::write_format(
          7, &kTag, L"KelvaranClient::getParamCallback - Could not retrieve IParametersExtractor interface pointer");
      return kPluginMissing;
    }
    // One extractor call gives, for each parameter name, the protobuf field name and the JSON
    // value. Names it returns nothing for are skipped below.
    const ParameterFieldMap values = extractor->GetIpmParamsMapWithFields(client->parameterNames_);
    const google::protobuf::Descriptor* descriptor = com::zentu::ipm::ClientParameters::descriptor();
    // Walks parameterNames_ in order, so a name listed twice is stored twice: appended again to a
    // repeated field, overwritten in a singular one.
    for (const std::string& name : client->parameterNames_) {
      auto entry = values.find(name);
      if (entry == values.end()) {
        tyk::log::write_format(5, &kTag, L"KelvaranClient::getParamCallback - parameter %hs was not extracted - skipping",
                               name.c_str());
        continue;
      }
      const auto& [fieldName, value] = entry->second;
      if (fieldName.empty()) {
        tyk::log::write_format(7, &kTag,
                               L"KelvaranClient::getParamCallback - parameter %hs has not GPB field name - skipping",
                               name.c_str());
        continue;
      }
      const google::protobuf::FieldDescriptor* field = descriptor->FindFieldByName(fieldName);
      if (!field) {
        tyk::log::write_format(7, &kTag,
                               L"KelvaranClient::getParamCallback - Field for parameter %hs, GPB field name %hs not "
                               L"found in GPB structure - skipping",
                               name.c_str(), fieldName.c_str());
        continue;
      }
      // p_osv does not write the field found above. Its value, such as "6.1", is parsed into major
      // 6 and minor 1 and appended as two osversion entries. Text without two dot-separated
      // integers adds nothing. It still needs an existing field name to reach this point.
      if (name == "p_osv") {
        int major = 0, minor = 0;
        if (sscanf(value.asString().c_str(), "%d.%d", &major, &minor) == 2) {
          message->add_osversion(major);
          message->add_osversion(minor);
          tyk::log::write_format(0, &kTag,
                                 L"KelvaranClient::getParamCallback - p_osv (OS version) parameter set to %d.%d", major,
                                 minor);
        } else {
          tyk::log::write_format(7, &kTag,
                                 L"KelvaranClient::getParamCallback - p_osv (OS version) parameter was not parsing failed");
        }
        continue;
      }
      // A JSON array for a repeated field is stored element by element, but only for string fields
      // and only string elements: ["a", 3, "b"] adds "a" and "b". An array for a repeated numeric
      // field is skipped whole.
      if (field->is_repeated() && value.isArray()) {
        if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) continue;
        for (const Json::Value& element : value)
          if (element.isString()) StoreValue(*message, *field, true, name, element);
        continue;
      }
      // Everything else goes through StoreValue: a scalar is appended as one element to a repeated
      // field and set in a singular one.
      StoreValue(*message, *field, field->is_repeated(), name, value);
    }
    return 0;
  } catch (const tyk::exceptions::error& e) {
    tyk::log::write_format(7, &kTag, L"KelvaranClient::getParamCallback - failed to assemble IPM parameters - error: %hs",
                           e.what());
    return e.code();
  }
}

// Reloads config.def into the settings service before anyone is notified, so listeners read the
// new values. Returns kNoConfigPath or kPluginMissing when a prerequisite is missing, a tyk
// error's code or kReloadFailed when loading throws, and 0 after notifying. A null context reloads
// without notifying.
uint32_t KelvaranClient::updateNotifyCallback(void* context) {
  const std::wstring configPath = GetConfigDefPath();
  if (configPath.empty()) {
    tyk::log::write_format(7, &kTag, L"KelvaranClient::updateNotifyCallback - Could not retrieve config.def path");
    return kNoConfigPath;
  }
  std::shared_ptr<ISettingsSvc> settings = GetPlugin<ISettingsSvc>(GetPluginManager());
  if (!settings) {
    tyk::log::write_format(7, &kTag,
                           L"KelvaranClient::updateNotifyCallback - Could not retrieve ISettingsSvc interface pointer");
    return kPluginMissing;
  }
  try {
    settings->LoadDefinitions(configPath);
  } catch (const tyk::exceptions::error& e) {
    tyk::log::write_format(7, &kTag, L"KelvaranClient::updateNotifyCallback - Could not reload configuration file %s - error: %x",
                           configPath.c_str(), e.code());
    return e.code();
  } catch (const std::exception& e) {
    tyk::log::write_format(7, &kTag, L"KelvaranClient::updateNotifyCallback - Could not reload configuration file %s - error: %hs",
                           configPath.c_str(), e.what());
    return kReloadFailed;
  }
  if (context) static_cast<KelvaranClient*>(context)->NotifyAboutConfigUpdate();
  return 0;
}

// Notifies in a fixed order: first the UI event over RPC if Start found the RPC service, then the
// reporter plug-in, then each registered callback.
void KelvaranClient::NotifyAboutConfigUpdate() {
  // Whatever one listener throws, the others still hear of the update.
  if (rpc_) {
    try {
      // The event is sent with an empty JSON value as its payload.
      rpc_->SendEvent(kConfigUpdated, Json::Value());
      tyk::log::write_format(0, &kTag,
                             L"KelvaranClient::NotifyAboutConfigUpdate - Notification app.Kelvaran.ConfigUpdated sent to UI");
    } catch (const std::exception& e) {
      tyk::log::write_format(7, &kTag, L"KelvaranClient::NotifyAboutConfigUpdate - SendEvent failed: %hs", e.what());
    }
  } else {
    tyk::log::write_format(5, &kTag,
                           L"KelvaranClient::NotifyAboutConfigUpdate - Notification app.Kelvaran.ConfigUpdated cannot be "
                           L"sent to UI - RPC interface pointer is nullptr");
  }
  if (std::shared_ptr<IDorvakReporter> reporter = GetPlugin<IDorvakReporter>(GetPluginManager())) {
    try {
      reporter->OnConfigChanged();
    } catch (const std::exception& e) {
      tyk::log::write_format(7, &kTag, L"KelvaranClient::NotifyAboutConfigUpdate - OnConfigChanged failed: %hs",
                             e.what());
    }
  }
  // A copy: a callback may register or release registrations meanwhile.
  Callbacks copy;
  {
    std::lock_guard hold(*lock_);
    copy = *callbacks_;
  }
  // A callback whose handle is released after the copy was taken may still be called this once.
  for (const auto& [id, callback] : copy) {
    try {
      callback();
      tyk::log::write_format(0, &kTag, L"KelvaranClient::NotifyAboutConfigUpdate - ConfigUpdated callback id %u called",
                             id);
    } catch (const std::exception& e) {
      tyk::log::write_format(7, &kTag,
                             L"KelvaranClient::NotifyAboutConfigUpdate - ConfigUpdatedCallback has thrown exception %hs",
                             e.what());
    }
  }
}

// The client is registered before Start, so getParamCallback can find it through the plug-in
// manager. It stays registered even when Start returns false.
bool StartKelvaranClient(std::vector<std::string>&& parameterNames) {
  auto client = std::make_shared<KelvaranClient>(std::move(parameterNames));
  GetPluginManager()->Register(client);
  return client->Start();
}

}  // namespace tyk::standalone
