/*
 * Keeps one configuration file in step with a remote server. StartSyncer puts a repetitive task on
 * the default scheduler; each run reaches the syncer through a RunGate, is timed by the schedule
 * object built over the settings_ state file, and calls Update, which asks the caller's callback
 * for parameters, downloads through ConfigExchange, checks the signature, stores the file through
 * a ".new" copy and a move, records the texts that came with it, pauses, notifies and raises an
 * event. Every outcome ends in ScheduleNextUpdate; failures take a postpone interval that doubles
 * on each use. In installer mode an update is delegated to tyk::ormela::update_config_def. An Init
 * method must come before StartSyncer; StopSyncer ends the task and clears the callbacks.
 */
#include "kelvaran_syncer.h"

#include <stdlib.h>
#include <time.h>
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <gsl/narrow>
#include <utility>

#include "basics.h"
#include "config_exchange.h"
#include "event_routing/requests.h"
#include "exceptions/exceptions.h"
#include "net/http_request.h"
#include "ormela/state.h"
#include "serialization/data_holders.h"
#include "standalone/settings_module.h"
#include "tasklib/schedule.h"
#include "tyk/framework/gpb/ipm/ipm.pb.h"
#include "utils/base64.h"
#include "utils/files.h"
#include "utils/string_conv.h"

namespace tyk::kelvaransync {

namespace {

constexpr int32_t kDefaultTtl = 86400;
constexpr int32_t kDefaultSpread = 43200;
// PostponeInterval starts at kFirstPostpone and doubles with each failure up to kLastPostpone (see
// TakePostponeInterval).
constexpr int32_t kFirstPostpone = 3600;
constexpr int32_t kLastPostpone = 86400;
constexpr int64_t kEarlyUpdate = 60;  // s: a missing or unsigned file at start
constexpr DWORD kNotifyPauseMs = 3000;
// Microseconds: the stop waits up to 10 s for the task and then up to 10 s more for a run in
// progress.
constexpr int64_t kStopWaitUs = 10000000;
// The bytes cut from the end of a downloaded file when stripSignature_ is set.
constexpr size_t kSignatureBlock = 144;
// The most of each text that came with a file that the state file keeps (it is read at
// every start); the server's headers themselves may be far longer.
constexpr size_t kStoredTextLimit = 4096;
constexpr wchar_t kBuiltInHost[] = L"rcfg.kilnquest.example";
constexpr wchar_t kDefaultHostPath[] = L"zedef://servers/Kelvaran/KelvaranDefaultURL";
constexpr wchar_t kServerPath[] = L"zedef://servers/servers/KelvaranUrl";
constexpr wchar_t kEnabledPath[] = L"zecfg://settings/Kelvaran/Enabled";
constexpr char kTaskName[] = "tyk::kelvaransync::KelvaranSyncer::StartSyncer";
constexpr char kUpdateDone[] = "app.kelvaran.Update.Done";

// Seconds since the epoch; NextUpdate, LastUpdate and the schedule times all use this scale.
int64_t Now() { return _time64(nullptr); }

// A string of the settings module; false when it has none there.
bool ReadSetting(const wchar_t* path, std::wstring& value) {
  // A missing settings module and a nonzero GetString result both count as no value.
  tyk::settings::ISettingsModule* module = tyk::settings::detail::settings_module();
  return module && module->GetString(path, value) == 0;
}

// A file written from its start and flushed, so that a move makes it complete or not at
// all; throws tyk::exceptions::error with the Win32 code.
class NewFile {
 public:
  explicit NewFile(const std::wstring& path) : path_(path) {
    // CREATE_ALWAYS truncates an existing file; share mode 0 keeps other openers out until the
    // handle is closed.
    file_ = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE)
      throw tyk::exceptions::error(GetLastError(), "Cannot create %s", to_narrow(path).c_str());
  }
  ~NewFile() { CloseHandle(file_); }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  void Write(const void* data, size_t size) {
    DWORD written = 0;
    // A zero size skips WriteFile entirely.
    if (size != 0 && !WriteFile(file_, data, static_cast<DWORD>(size), &written, nullptr))
      throw tyk::exceptions::error(GetLastError(), "Cannot write %s", to_narrow(path_).c_str());
  }
  void Flush() {
    // Flushing before the caller's move means the renamed file already has its data on disk.
    if (!FlushFileBuffers(file_))
      throw tyk::exceptions::error(GetLastError(), "Cannot write %s", to_narrow(path_).c_str());
  }

 private:
  std::wstring path_;
  HANDLE file_;
};

// The bytes as Base64 text, encoded piece by piece: the text of a large file is never held
// whole beside it.
void WriteBase64(NewFile& file, const std::vector<uint8_t>& bytes) {
  constexpr size_t kPiece = 3 * 16384;  // whole groups of three: the pieces join without padding
  // With a piece of 49,152 bytes, each piece encodes to 65,536 characters. A 100,000-byte file
  // gives pieces of 49,152, 49,152 and 1,696 bytes, and only the last one carries padding.
  for (size_t at = 0; at < bytes.size(); at += kPiece) {
    const size_t n = std::min(kPiece, bytes.size() - at);
    const std::string text = tyk::base64::encode(bytes.data() + at, bytes.data() + at + n);
    file.Write(text.data(), text.size());
  }
}

std::vector<uint8_t> ReadWholeFile(const std::wstring& path) {
  // FILE_SHARE_READ lets other readers open the file meanwhile. The handle is closed both when
  // reading throws and when it returns.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    throw tyk::exceptions::error(GetLastError(), "Cannot open %s", to_narrow(path).c_str());
  std::vector<BYTE> content;
  try {
    content = get_file_content(file);
  } catch (...) {
    CloseHandle(file);
    throw;
  }
  CloseHandle(file);
  return content;
}

}  // namespace

std::wstring DefaultServer() {
  std::wstring host;
  // A non-empty setting wins; otherwise the built-in host. Update uses this as the main syncer's
  // fallback server.
  if (ReadSetting(kDefaultHostPath, host) && !host.empty()) return host;
  return kBuiltInHost;
}

// Lets runs reach the syncer until it is closed; closing waits for the runs in progress.
struct KelvaranSyncer::RunGate {
  std::mutex lock;
  std::condition_variable ended;
  KelvaranSyncer* syncer;
  int running = 0;

  explicit RunGate(KelvaranSyncer* owner) : syncer(owner) {}

  // running is counted under the lock, but Run is called outside it, so Close can clear syncer and
  // wait meanwhile. Once syncer is null, later passes return false without touching the syncer.
  bool Pass() {
    KelvaranSyncer* owner;
    {
      std::lock_guard hold(lock);
      if (!syncer) return false;
      owner = syncer;
      ++running;
    }
    struct Leave {
      RunGate* gate;
      // The guard also runs when Run throws the cancellation exception, so every counted run is
      // uncounted and the last one wakes Close.
      ~Leave() {
        std::lock_guard hold(gate->lock);
        if (--gate->running == 0) gate->ended.notify_all();
      }
    } leave{this};
    return owner->Run();
  }

  // True when no run is in progress any more (false: one still was when the time ran out).
  bool Close(std::chrono::microseconds limit) {
    std::unique_lock hold(lock);
    syncer = nullptr;
    return ended.wait_for(hold, limit, [this] { return running == 0; });
  }
};

KelvaranSyncer::KelvaranSyncer(bool main, std::shared_ptr<NetworkConnectivity> connectivity,
                               std::shared_ptr<tyk::log::ILogger> logger)
    : tyk::log::logging_base(std::move(logger), "kelvsync"),
      main_(main),
      connectivity_(std::move(connectivity)),
      schedule_(std::make_shared<ConfigUpdaterSchedulingParams>(&settings_, connectivity_)) {}

// StopSyncer closes the current gate with a 10 s limit; a gate still busy after that is waited for
// here without limit, so a run never outlives the object.
KelvaranSyncer::~KelvaranSyncer() {
  StopSyncer();
  // A run that outlasted the stop's wait still uses this object.
  if (lingering_) lingering_->Close(std::chrono::microseconds::max());
}

template <class... A>
void KelvaranSyncer::Log(int level, const wchar_t* format, A... arguments) const {
  logger()->log_w(level, &tag(), format, arguments...);
}

void KelvaranSyncer::InitDownload(const std::wstring& server, const std::wstring& configPath, int32_t encoding,
                                  UpdateNotifyCallback notify, const tyk::http::ProxySettings* proxy, void* context) {
  // Paths and proxy are set under fieldsLock_ because Server and ConfigPath read them from run
  // threads. The proxy is copied, so the caller's pointer need not stay valid after this call.
  installerMode_ = false;
  {
    std::lock_guard hold(fieldsLock_);
    server_ = server;
    configPath_ = configPath;
    configFileName_ = tyk::files::get_file_name(configPath);
    proxy_ = proxy ? std::make_shared<const tyk::http::ProxySettings>(*proxy) : nullptr;
  }
  context_ = context;
  encoding_ = encoding;
  notifyCallback_ = notify;
}

void KelvaranSyncer::AttachState(const std::wstring& configPath) {
  // The state is attached first; the schedule, which was given settings_ at construction, is
  // advanced only afterwards.
  settings_.AttachToConfigFile(configPath);
  schedule_->AdvanceSchedule(false);
}

void KelvaranSyncer::InitWithUrlParams(const std::wstring& server, const std::wstring& configPath, int32_t encoding,
                                       UpdateNotifyCallback notify, UrlParamsCallback parameters,
                                       const tyk::http::ProxySettings* proxy, void* context) {
  InitDownload(server, configPath, encoding, notify, proxy, context);
  // Each Init clears the other kind of callback. Update tries the GPB callback before the URL one.
  gpbCallback_ = nullptr;
  urlCallback_ = parameters;
  AttachState(configPath);
}

void KelvaranSyncer::InitWithClientParameters(const std::wstring& server, const std::wstring& configPath,
                                              int32_t encoding, UpdateNotifyCallback notify,
                                              GpbParamsCallback parameters, const tyk::http::ProxySettings* proxy,
                                              void* context) {
  InitDownload(server, configPath, encoding, notify, proxy, context);
  urlCallback_ = nullptr;
  gpbCallback_ = parameters;
  AttachState(configPath);
}

void KelvaranSyncer::InitForInstaller(const std::wstring& server, const std::wstring& configPath,
                                      UpdateNotifyCallback notify, void* context) {
  // Installer mode leaves encoding, proxy and parameter callbacks as they were; InstallerUpdate
  // does not use them.
  installerMode_ = true;
  {
    std::lock_guard hold(fieldsLock_);
    server_ = server;
    configPath_ = configPath;
    configFileName_ = tyk::files::get_file_name(configPath);
  }
  context_ = context;
  notifyCallback_ = notify;
  AttachState(configPath);
}

std::wstring KelvaranSyncer::Server() {
  std::lock_guard hold(fieldsLock_);
  return server_;
}

std::wstring KelvaranSyncer::ConfigPath() {
  std::lock_guard hold(fieldsLock_);
  return configPath_;
}

void KelvaranSyncer::RefreshMainServer() {
  std::wstring server;
  // An empty value replaces server_ as well: UpdateNow then reports updating as disabled, while a
  // scheduled run reaches Update, where the main syncer turns to DefaultServer.
  if (!ReadSetting(kServerPath, server)) return;
  std::lock_guard hold(fieldsLock_);
  server_ = server;
}

int32_t KelvaranSyncer::ReadInt32(const wchar_t* key, int32_t fallback) {
  try {
    // GetInt32 throws narrowing_error when the stored value does not fit 32 bits; the fallback is
    // taken and logged.
    return settings_.GetInt32(key, fallback);
  } catch (const gsl::narrowing_error&) {
    Log(7, L"%s in %s is no 32-bit value: %d taken", key, settings_.path().c_str(), fallback);
    return fallback;
  }
}

void KelvaranSyncer::SetNextUpdate(int64_t t) { schedule_->SetNextUpdate(t); }

int32_t KelvaranSyncer::TakePostponeInterval() {
  // Worked example: stored 0 gives taken 3600, next 7200; stored 57600 gives next min(115200,
  // 86400) = 86400; from then on every call takes 86400 and keeps 86400.
  const int32_t taken = std::max(ReadInt32(L"PostponeInterval", 0), kFirstPostpone);
  const int32_t next = static_cast<int32_t>(std::min<int64_t>(2 * int64_t(taken), kLastPostpone));
  settings_.SetInt64(L"PostponeInterval", next);
  Log(2, L"Current postpone interval: %d, next %d", taken, next);
  return taken;
}

void KelvaranSyncer::ResetPostponeInterval() {
  settings_.SetInt64(L"PostponeInterval", kFirstPostpone);
  Log(2, L"Postpone interval was reset");
}

bool KelvaranSyncer::ConfigFileIsGenuine() {
  const std::wstring path = ConfigPath();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // A missing path or a directory is never genuine.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  // The block was checked before the file was written without it.
  if (stripSignature_) return true;
  if (encoding_ != 1) return FileSignatureValid(path);
  // A Base64 file is decoded whole before its block is checked; any read or decode failure counts
  // as not genuine and is logged.
  try {
    const std::vector<uint8_t> text = ReadWholeFile(path);
    return BlockSignatureValid(tyk::base64::decode(reinterpret_cast<const char*>(text.data()), text.size()));
  } catch (const std::exception& e) {
    Log(7, L"%hs", tyk::log::quoted_head(e.what()).c_str());
    return false;
  }
}

void KelvaranSyncer::RemoveUnfinishedFile() {
  // A store cut short (the process ended in it) left it; it is never read. Not while an
  // update of this syncer writes it.
  std::lock_guard hold(updateLock_);
  const std::wstring fresh = ConfigPath() + L".new";
  if (DeleteFileW(fresh.c_str())) Log(2, L"Unfinished %s removed", fresh.c_str());
}

void KelvaranSyncer::StartSyncer() {
  if (!installerMode_) RemoveUnfinishedFile();
  // A postpone interval already at its maximum is reset, and the next update moves to 60 s after
  // start.
  if (ReadInt32(L"PostponeInterval", 0) >= kLastPostpone) {
    ResetPostponeInterval();
    SetNextUpdate(Now() + kEarlyUpdate);
  }
  if (!ConfigFileIsGenuine()) SetNextUpdate(Now() + kEarlyUpdate);
  const tyk::threading::universal_timeout wait = schedule_->GetWaitInterval();
  // No run due (no internet) has no wait in seconds: 0, as for a run due now.
  const long long seconds = wait.infinite ? 0 : std::max<int64_t>(wait.duration / 1000000, 0);
  Log(2, L"Initial wait interval %lld", seconds);

  // A task already running is ended first: two would update side by side.
  EndTask(false);
  // Each task gets its own gate, and the task function holds the gate rather than this, so closing
  // an old gate never blocks the new task's runs.
  auto gate = std::make_shared<RunGate>(this);
  auto task = tyk::tasklib::detail::create_repetitive_task(
      tyk::tasklib::detail::module_task_container(), tyk::tasklib::get_default_task_scheduler(), kTaskName,
      tyk::tasklib::create_repetitive_task_function([gate] { return gate->Pass(); }),
      tyk::tasklib::get_default_task_processor(), schedule_);
  {
    // Gate and task are stored together under taskLock_, so EndTask on another thread always finds
    // both or neither.
    std::lock_guard hold(taskLock_);
    gate_ = gate;
    updateTask_ = task;
  }
  Log(2, L"Scheduler task started");
}

bool KelvaranSyncer::EndTask(bool log) {
  std::shared_ptr<RunGate> gate;
  tyk::tasklib::task<bool> task;
  {
    std::lock_guard hold(taskLock_);
    // Both are swapped out under the lock, so a second EndTask finds no task and returns false.
    gate.swap(gate_);
    task.swap(updateTask_);
  }
  if (!task) return false;
  task->cancel();
  task->wait(tyk::threading::universal_timeout::microseconds(kStopWaitUs));
  // The gate is closed only after the task has been cancelled and waited for. A run still in
  // progress keeps the gate in lingering_ for the destructor.
  if (!gate->Close(std::chrono::microseconds(kStopWaitUs))) {
    Log(7, L"A run of %s is still in progress", configFileName_.c_str());
    lingering_ = gate;
  }
  task.reset();
  if (log) Log(2, L"Scheduler task ended");
  return true;
}

void KelvaranSyncer::StopSyncer() {
  if (!EndTask(true)) return;
  // Callbacks and context are cleared only when a task was actually ended. Without a new Init, a
  // later update posts an empty message and notifies nobody.
  gpbCallback_ = nullptr;
  urlCallback_ = nullptr;
  notifyCallback_ = nullptr;
  context_ = nullptr;
}

bool KelvaranSyncer::ShouldUpdateConfig() {
  const int64_t next = settings_.GetInt64(L"NextUpdate", 0);
  // A missing or zero NextUpdate is never due; the time must be strictly past it.
  const bool due = next > 0 && Now() > next;
  Log(2, L"ShouldUpdateConfig : %s", due ? L"yes" : L"no");
  return due;
}

int32_t KelvaranSyncer::GetConfigVersion() { return settings_.GetInt32(L"ConfigVersion", 0); }

bool KelvaranSyncer::UpdateNow(int32_t, bool scheduleOnly) {
  if (scheduleOnly) {
    // Only moves NextUpdate to now so the task runs soon; no download happens in this call.
    SetNextUpdate(Now());
    return true;
  }
  if (!connectivity_->HasInternet()) return false;
  if (main_) RefreshMainServer();
  const std::wstring server = Server();
  if (server.empty() || server == L"none") {
    Log(2, L"Update disabled");
    return true;
  }
  // The installer result is returned without scheduling a next update.
  if (installerMode_) return InstallerUpdate();
  int32_t ttl = kDefaultTtl, spread = kDefaultSpread;
  const bool result = Update(ttl, spread);
  ScheduleNextUpdate(result, ttl, spread);
  return result;
}

bool KelvaranSyncer::Run() {
  // Checked before anything else, so a cancelled task does no work.
  if (tyk::tasklib::this_task::is_cancellation_requested()) throw tyk::tasklib::canceled_exception();
  try {
    RunOnce();
  } catch (const std::exception& e) {
    // Only the cancellation (no std::exception) leaves a run; anything else postpones.
    Log(7, L"Update failed: %hs", tyk::log::quoted_head(e.what()).c_str());
    try {
      const int32_t p = TakePostponeInterval();
      // For example, p = 3600 gives a spread of 450 around a run about one hour later.
      ScheduleNextUpdate(false, p, p / 8);
    } catch (const std::exception& again) {
      Log(7, L"Cannot postpone the update: %hs", tyk::log::quoted_head(again.what()).c_str());
    }
  }
  return true;
}

void KelvaranSyncer::RunOnce() {
  if (!connectivity_->HasInternet()) return;
  uint32_t enabled = 1;
  if (main_) {
    RefreshMainServer();
    // The enabled flag is read only for the main syncer; a further syncer is always enabled.
    tyk::RequireAlreadyLoaded<tyk::SettingsModule>::get(kEnabledPath, &enabled);
  }
  if (Server() == L"none" || enabled == 0) {
    Log(2, L"Update disabled");
    // Disabling also grows the postpone interval; in installer mode nothing is scheduled.
    const int32_t p = TakePostponeInterval();
    if (!installerMode_) ScheduleNextUpdate(false, p, p / 8);
    return;
  }
  Log(2, L"Updating config...");
  if (installerMode_) {
    InstallerUpdate();
    return;
  }
  int32_t ttl = kDefaultTtl, spread = kDefaultSpread;
  const bool result = Update(ttl, spread);
  ScheduleNextUpdate(result, ttl, spread);
}

bool KelvaranSyncer::Update(int32_t& ttl, int32_t& spread) {
  // The whole update runs under updateLock_, so two updates of one syncer never interleave and
  // RemoveUnfinishedFile waits for it.
  std::lock_guard hold(updateLock_);
  // The stored time-to-live and spread are read first so that an unsigned answer or a 4xx can fall
  // back to them.
  const int32_t storedTtl = ReadInt32(L"TTL", kDefaultTtl);
  const int32_t storedSpread = ReadInt32(L"TTLSpread", kDefaultSpread);

  com::zentu::ipm::ClientParameters message;
  std::string parameters;
  void* context = context_.load();
  if (GpbParamsCallback fill = gpbCallback_.load()) {
    // A nonzero code ends the update without touching ttl and spread, so the caller's defaults
    // (86400, 43200) set the next run, which ScheduleNextUpdate does not store.
    if (uint32_t code = fill(context, &message)) {
      Log(7, L"GPB callback failed (0x%0X)", code);
      return false;
    }
  } else if (UrlParamsCallback fill = urlCallback_.load()) {
    if (uint32_t code = fill(context, &parameters)) {
      Log(7, L"url params callback failed (0x%0X)", code);
      return false;
    }
    // "?a=1&b=2" is posted as "a=1&b=2".
    if (!parameters.empty() && parameters.front() == '?') parameters.erase(0, 1);
  }

  DownloadedConfig answer;
  answer.ttl = storedTtl;
  answer.spread = storedSpread;
  std::shared_ptr<const tyk::http::ProxySettings> proxy;
  {
    std::lock_guard fields(fieldsLock_);
    proxy = proxy_;
  }
  // Stored as Base64 the answer grows by a third: the stored file is what the bound holds.
  const ConfigExchange exchange(ConfigPath(), proxy, {}, AnswerLimit(encoding_));
  const std::wstring server = Server();
  // An empty server skips the exchange. Only the main syncer retries, once, with DefaultServer,
  // and only when that is a different host.
  int32_t result = server.empty() ? kNoAnswer : exchange.DownloadConfig(server, answer, message, parameters);
  if (main_ && result == kNoAnswer) {
    const std::wstring fallback = DefaultServer();
    if (server != fallback) result = exchange.DownloadConfig(fallback, answer, message, parameters);
  }

  if (result == kDownloaded && !BlockSignatureValid(answer.file)) {
    // No update: the next one comes by the time-to-live in force, never by what an
    // unsigned answer said.
    Log(5, L"DSA file signature verification failed");
    ttl = storedTtl;
    spread = storedSpread;
    return false;
  }
  if (result == kDownloaded) {
    // For example, a 1,000-byte answer is stored as its first 856 bytes; an answer shorter than
    // the block becomes empty.
    if (stripSignature_) answer.file.resize(answer.file.size() - std::min(answer.file.size(), kSignatureBlock));
    // A failed store is treated like no answer, so it takes a postpone interval.
    if (!ReplaceConfigFile(std::move(answer.file))) result = kNoAnswer;
  }
  // For example, p = 7200 gives ttl 7200 and spread 900.
  if (result == kNoAnswer) {
    const int32_t p = TakePostponeInterval();
    ttl = p;
    spread = p / 8;
    return false;
  }
  // After a 503 these are the server's values; after a 4xx they are still the stored ones. Because
  // the result is false, ScheduleNextUpdate uses them for the next run without storing them.
  ttl = answer.ttl;
  spread = answer.spread;
  if (result == kRefused) return false;

  // A longer text is refused as if the server had sent none.
  const std::pair<const wchar_t*, std::wstring*> texts[] = {{L"Config-Version", &answer.version},
                                                           {L"Config-Id", &answer.id},
                                                           {L"Config-Name", &answer.name},
                                                           {L"AB-Tests", &answer.abTests}};
  // Each text is checked on its own; for example, a 5,000-character name is stored empty while the
  // version is kept.
  for (const auto& [header, text] : texts)
    if (text->size() > kStoredTextLimit) {
      Log(5, L"%s header refused: %I64u characters, longer than %u", header,
          static_cast<unsigned long long>(text->size()), static_cast<unsigned>(kStoredTextLimit));
      text->clear();
    }
  // The version is the server's header: the line quotes its head.
  Log(2, L"Config file %s successfully updated to version %s", ConfigPath().c_str(),
      tyk::log::quoted_head(answer.version).c_str());
  // The flag is set before the state is written and the caller is notified.
  configUpdated_ = true;
  settings_.SetString(L"ConfigVersion", answer.version);
  settings_.SetString(L"ConfigId", answer.id);
  settings_.SetString(L"ConfigName", answer.name);
  settings_.SetString(L"ABTests", answer.abTests);
  // A cancellation during the pause throws, so the notification, the event and the postpone reset
  // are skipped, while the file and state are already written.
  PauseBeforeNotifying();
  if (UpdateNotifyCallback notify = notifyCallback_.load()) notify(context_.load());
  tyk::event_routing::RaiseEvent(kUpdateDone,
                                 tyk::serialization::make_wstring_data_holder(std::move(answer.version)),
                                 {{"target_session", {-3, ""}}});
  // Only a full success resets the postpone interval to its first value.
  ResetPostponeInterval();
  return true;
}

bool KelvaranSyncer::ReplaceConfigFile(std::vector<uint8_t> bytes) {
  const std::wstring path = ConfigPath();
  const std::wstring fresh = path + L".new";
  const int32_t encoding = encoding_;
  // Only 0 (raw) and 1 (Base64) are written; any other value is refused before a file is created.
  if (encoding != 0 && encoding != 1) {
    Log(7, L"Unsupported encoding method %d", encoding);
    return false;
  }
  try {
    NewFile file(fresh);
    if (encoding == 0)
      file.Write(bytes.data(), bytes.size());
    else
      WriteBase64(file, bytes);
    file.Flush();
  } catch (const std::exception& e) {
    Log(7, L"%hs", tyk::log::quoted_head(e.what()).c_str());
    // The ".new" file is deleted on every failure, so a failed store leaves the current file as it
    // was.
    DeleteFileW(fresh.c_str());
    return false;
  }
  // The move is the one step that replaces the current file.
  if (!tyk::net::MoveFileReplace(fresh, path)) {
    Log(7, L"Cannot move %s over %s: error %u", fresh.c_str(), path.c_str(), GetLastError());
    DeleteFileW(fresh.c_str());
    return false;
  }
  return true;
}

void KelvaranSyncer::PauseBeforeNotifying() {
  // A manual-reset event that stays set once the cancellation callback has fired.
  HANDLE cancelled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!cancelled) throw tyk::exceptions::error(GetLastError(), "Cannot create event");
  auto cookie = tyk::tasklib::this_task::register_cancellation_callback_without_cancelation_check(
      [cancelled] { SetEvent(cancelled); });
  // The check comes after registering, so a cancellation that arrived before the callback existed
  // is not missed.
  const bool stop = tyk::tasklib::this_task::is_cancellation_requested() ||
                    WaitForSingleObject(cancelled, kNotifyPauseMs) == WAIT_OBJECT_0;
  // The callback is unregistered before the handle is closed, so it can never set a closed event.
  cookie.reset();
  CloseHandle(cancelled);
  if (stop) throw tyk::tasklib::canceled_exception();
}

bool KelvaranSyncer::InstallerUpdate() {
  std::lock_guard hold(updateLock_);
  // Stays at -1, which is logged, when update_config_def does not set it.
  DWORD exitCode = static_cast<DWORD>(-1);
  // Success needs both a true return and exit code 0.
  if (tyk::ormela::update_config_def(&exitCode) && exitCode == 0) {
    Log(2, L"Update of config file by Ormela succeeded.");
    configUpdated_ = true;
    return true;
  }
  Log(5, L"Error in updating config file by Ormela, error code %d (0x%0X)", static_cast<int>(exitCode), exitCode);
  return false;
}

void KelvaranSyncer::ScheduleNextUpdate(bool result, int32_t ttl, int32_t spread) {
  const int64_t now = Now();
  FILETIME time{};
  GetSystemTimeAsFileTime(&time);
  // The generator is reseeded on each call from the low word of the system time.
  srand(time.dwLowDateTime);
  // The runtime's generator as Windows has it: 0 to 32,767.
  const int64_t r = rand() & 0x7FFF;
  const int64_t h = spread / 2;
  const int64_t q = (r * h) / 32767;
  const int64_t f = spread / 4;
  // Worked example with spread 43200: h = 21600, f = 10800, and q lies between 0 and 21600, so the
  // next run falls between now + ttl − 21600 (r = 0) and now + ttl + 21600 (r = 32767).
  SetNextUpdate(now + ttl + 2 * (q - f));
  // A failure only moves NextUpdate; TTL, TTLSpread and LastUpdate change only after a success.
  if (!result) return;
  settings_.SetInt64(L"TTL", ttl);
  settings_.SetInt64(L"TTLSpread", spread);
  settings_.SetInt64(L"LastUpdate", now);
}

}  // namespace tyk::kelvaransync
