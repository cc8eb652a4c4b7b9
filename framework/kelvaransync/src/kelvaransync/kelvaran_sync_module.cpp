/*
 * Implements the process-wide remote-configuration module. The in-process holder creates one
 * KelvaranSyncModule on first acquisition through the module lifetime object, and the module
 * forwards the schedule and status calls to its main syncer. lock_ is a recursive shared mutex:
 * replacing the main syncer and listing a further syncer take it exclusively, while the forwarded
 * operations and GetABTests take it shared, so a replacement waits for the calls in progress.
 * Further syncers are kept only as weak pointers, so the caller's shared pointer decides how long
 * they live; GetABTests merges the main syncer's tags with those of the ones still alive.
 */
#include "kelvaran_sync_module.h"

#include <exception>
#include <mutex>
#include <shared_mutex>

#include "basics.h"
#include "exceptions/exceptions.h"
#include "lifetime/at_exit.h"
#include "log/log.h"
#include "mi/in_process_module.h"
#include "mi/module_interface.h"
#include "mi/module_lifetime.h"

namespace tyk::kelvaransync {

namespace {

constexpr tyk::log::area_tag kTag("kelvsync");
constexpr char kNoMainSyncer[] = "main syncer not initialized";

// Holds the single module object; AcquireKelvaranSyncModule asks it for the object with the
// remote-configuration at-exit order.
tyk::mi::in_process_module<KelvaranSyncModule> g_module;

using kelvaran_sync_interface =
    tyk::mi::ModuleInterface<IKelvaranSyncModule, &detail::AcquireKelvaranSyncModule,
                             &detail::GetModuleLifetimeObject, detail::KelvaranSyncLibraryDescriptor>;

// The A/B-test tags of a list joined by ",", each once.
void AddTags(std::wstring& joined, const std::wstring& tags) {
  // The whole `tags` text is compared with each comma-separated piece of `joined`. For example,
  // joined "a,b" and tags "b": piece "a" (0..1) differs, piece "b" (2..3) matches, so nothing is
  // added.
  if (tags.empty()) return;
  size_t begin = 0;
  // The loop runs while begin <= size so the piece after the last comma is checked too; with an
  // empty `joined`, one pass compares the empty piece, which never matches a non-empty `tags`, and
  // the text is then appended without a comma.
  while (begin <= joined.size()) {
    size_t end = joined.find(L',', begin);
    if (end == std::wstring::npos) end = joined.size();
    if (joined.compare(begin, end - begin, tags) == 0) return;
    begin = end + 1;
  }
  if (!joined.empty()) joined += L',';
  joined += tags;
}

}  // namespace

namespace detail {

std::shared_ptr<IKelvaranSyncModule> AcquireKelvaranSyncModule() {
  std::shared_ptr<tyk::mi::IModule> module;
  // The factory runs only when the lifetime object has no module yet. The dynamic cast yields null
  // if the acquired module is not an IKelvaranSyncModule.
  GetModuleLifetimeObject()->acquire(module, [] {
    return std::shared_ptr<tyk::mi::IModule>(g_module.get(tyk::lifetime::order::remote_configuration_module));
  });
  return std::dynamic_pointer_cast<IKelvaranSyncModule>(module);
}

std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject() { return tyk::mi::GetModuleLifetimeObject(); }

IKelvaranSyncModule* kelvaran_sync_module() {
  // The lifetime object keeps the module until the exit sweep, so the pointer stays good.
  std::shared_ptr<IKelvaranSyncModule> module = tyk::mi::alive_module<kelvaran_sync_interface>();
  // alive_module gives null when the module could not be created or has already ended at exit.
  if (!module) throw tyk::exceptions::error("The remote-configuration module is not available.");
  return module.get();
}

bool kelvaran_sync_module_loaded() { return kelvaran_sync_interface().is_loaded(); }

bool unload_kelvaran_sync_module() { return kelvaran_sync_interface().unload(); }

}  // namespace detail

KelvaranSyncModule::KelvaranSyncModule() : connectivity_(std::make_shared<NetworkConnectivity>()) {
  try {
    AttachBasics();
  } catch (const std::exception& e) {
    // Without the library no file passes its signature check; the module still works.
    tyk::log::write_at_level(7, &kTag, e.what());
  }
}

KelvaranSyncModule::~KelvaranSyncModule() {
  try {
    // Failures of the detach are only logged, so a destructor never throws.
    DetachBasics();
  } catch (const std::exception& e) {
    tyk::log::write_at_level(7, &kTag, e.what());
  }
  // The list holds weak pointers only, so clearing it destroys no further syncer; they stay with
  // their callers. Resetting the main syncer runs its destructor, which stops its task.
  additionalSyncers_.clear();
  mainSyncer_.reset();
}

template <class Init>
void KelvaranSyncModule::ReplaceMainSyncer(std::shared_ptr<tyk::log::ILogger> logger, Init init) {
  // Assigning the new syncer destroys the previous one, whose destructor stops its task, while the
  // exclusive lock keeps every forwarded call out. If `init` throws, the new, uninitialised syncer
  // stays as the main one.
  std::unique_lock hold(lock_);
  mainSyncer_ = std::make_unique<KelvaranSyncer>(true, connectivity_, std::move(logger));
  init(*mainSyncer_);
}

void KelvaranSyncModule::InitMainSyncerWithUrlParams(const std::wstring& server, const std::wstring& configPath,
                                                     UpdateNotifyCallback notify, UrlParamsCallback parameters,
                                                     const tyk::http::ProxySettings* proxy, void* context,
                                                     std::shared_ptr<tyk::log::ILogger> logger, int32_t encoding) {
  ReplaceMainSyncer(std::move(logger), [&](KelvaranSyncer& syncer) {
    syncer.InitWithUrlParams(server, configPath, encoding, notify, parameters, proxy, context);
  });
}

void KelvaranSyncModule::InitMainSyncerWithGpbParams(const std::wstring& server, const std::wstring& configPath,
                                                     UpdateNotifyCallback notify, GpbParamsCallback parameters,
                                                     const tyk::http::ProxySettings* proxy, void* context,
                                                     std::shared_ptr<tyk::log::ILogger> logger, int32_t encoding) {
  ReplaceMainSyncer(std::move(logger), [&](KelvaranSyncer& syncer) {
    syncer.InitWithClientParameters(server, configPath, encoding, notify, parameters, proxy, context);
  });
}

void KelvaranSyncModule::InitMainSyncerWithInstallerUpdate(const std::wstring& server,
                                                           const std::wstring& configPath,
                                                           UpdateNotifyCallback notify, void* context,
                                                           std::shared_ptr<tyk::log::ILogger> logger) {
  ReplaceMainSyncer(std::move(logger),
                    [&](KelvaranSyncer& syncer) { syncer.InitForInstaller(server, configPath, notify, context); });
}

template <class Init>
std::shared_ptr<IKelvaranSyncer> KelvaranSyncModule::AddSyncer(std::shared_ptr<tyk::log::ILogger> logger, Init init) {
  // Initialisation runs outside the module lock. If it throws, nothing is listed and the syncer is
  // freed with the exception.
  auto syncer = std::make_shared<KelvaranSyncer>(false, connectivity_, std::move(logger));
  init(*syncer);
  std::unique_lock hold(lock_);
  // Only a weak pointer is listed, so the module never keeps the syncer alive; expired entries are
  // skipped when they are read.
  additionalSyncers_.push_back(syncer);
  return syncer;
}

std::shared_ptr<IKelvaranSyncer> KelvaranSyncModule::CreateSyncerWithUrlParams(
    const std::wstring& server, const std::wstring& configPath, UpdateNotifyCallback notify,
    UrlParamsCallback parameters, const tyk::http::ProxySettings* proxy, void* context,
    std::shared_ptr<tyk::log::ILogger> logger, int32_t encoding) {
  return AddSyncer(std::move(logger), [&](KelvaranSyncer& syncer) {
    syncer.InitWithUrlParams(server, configPath, encoding, notify, parameters, proxy, context);
  });
}

std::shared_ptr<IKelvaranSyncer> KelvaranSyncModule::CreateSyncerWithGpbParams(
    const std::wstring& server, const std::wstring& configPath, UpdateNotifyCallback notify,
    GpbParamsCallback parameters, const tyk::http::ProxySettings* proxy, void* context,
    std::shared_ptr<tyk::log::ILogger> logger, int32_t encoding) {
  return AddSyncer(std::move(logger), [&](KelvaranSyncer& syncer) {
    syncer.InitWithClientParameters(server, configPath, encoding, notify, parameters, proxy, context);
  });
}

KelvaranSyncer& KelvaranSyncModule::RequireMainSyncer() {
  // The caller must already hold lock_, shared or exclusive, since mainSyncer_ can be replaced
  // otherwise.
  if (!mainSyncer_) throw tyk::exceptions::error(kNoMainSyncer);
  return *mainSyncer_;
}

void KelvaranSyncModule::StartSyncer() {
  std::shared_lock hold(lock_);
  RequireMainSyncer().StartSyncer();
}

void KelvaranSyncModule::StopSyncer() {
  std::shared_lock hold(lock_);
  if (mainSyncer_) mainSyncer_->StopSyncer();
}

bool KelvaranSyncModule::ShouldUpdateConfig() {
  std::shared_lock hold(lock_);
  return RequireMainSyncer().ShouldUpdateConfig();
}

bool KelvaranSyncModule::UpdateNow(int32_t ignored, bool scheduleOnly) {
  std::shared_lock hold(lock_);
  // Unlike the other forwarded calls, this one logs and reports false instead of throwing.
  if (!mainSyncer_) {
    tyk::log::write_at_level(4, &kTag, "UpdateNow - main syncer not initialized");
    return false;
  }
  return mainSyncer_->UpdateNow(ignored, scheduleOnly);
}

bool KelvaranSyncModule::IsConfigUpdated() {
  std::shared_lock hold(lock_);
  return mainSyncer_ && mainSyncer_->IsConfigUpdated();
}

int32_t KelvaranSyncModule::GetConfigVersion() {
  std::shared_lock hold(lock_);
  return RequireMainSyncer().GetConfigVersion();
}

KelvaranSyncerSettings KelvaranSyncModule::GetSettings() {
  std::shared_lock hold(lock_);
  return RequireMainSyncer().Settings();
}

std::wstring KelvaranSyncModule::GetABTests() {
  std::wstring tags;
  // The weak list is copied under the shared lock and each syncer's settings are read after it is
  // released, so reading their state files never blocks a replacement of the main syncer.
  std::vector<std::weak_ptr<KelvaranSyncer>> others;
  {
    std::shared_lock hold(lock_);
    // The main syncer's tags are taken as they are; only the further syncers' tags go through the
    // duplicate check.
    if (mainSyncer_) tags = mainSyncer_->Settings().GetString(L"ABTests", L"");
    others = additionalSyncers_;
  }
  for (const auto& weak : others)
    if (std::shared_ptr<KelvaranSyncer> syncer = weak.lock()) AddTags(tags, syncer->Settings().GetString(L"ABTests", L""));
  return tags;
}

}  // namespace tyk::kelvaransync
