/*
 * Shared helpers for the power tests: a sink that records completed profile changes and can hold
 * one back, plus the PowerTest fixture. SetUp registers the paths, the settings service and the
 * sink with the plugin manager. TearDown releases the sink, drops the mode manager, and puts
 * vacant plugins in place of Performance, SettingsSvc and Paths. The other helpers read power
 * schemes through the Windows power API, read and write settings, wait for settings callbacks to
 * drain, run kqmachine commands and search the test log.
 */
#include "power_fixture.h"

#include <objbase.h>

#include <fstream>
#include <sstream>

#include "log/log.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"

// A 32-bit program, as the service is: it reads the product's key in the 32-bit view.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace power_test {

namespace {

constexpr char kFolder[] = "C:\\Program Files (x86)\\Zentu Software\\Kilnquest";
constexpr wchar_t kProductKey[] = L"Software\\Zentu Software\\Kilnquest";
constexpr wchar_t kLogFile[] = L"C:\\ProgramData\\performance\\test.log";
constexpr wchar_t kSentinel[] = L"zecfg://usercfg/Test/Sentinel";
constexpr auto kPowerPatience = std::chrono::seconds(30);

}  // namespace

// While Hold is in effect, the reporting thread marks itself held, wakes WaitUntilHeld, and then
// blocks until Release. Only after that does it record the profile and wake WaitFor, so a held
// completion does not count toward WaitFor.
void CompletionSink::ProfileChangeCompleted(int32_t profile) {
  std::unique_lock lock(mutex_);
  if (hold_) {
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_; });
    held_ = false;
  }
  completed_.push_back(profile);
  changed_.notify_all();
}

void CompletionSink::Hold() {
  std::lock_guard lock(mutex_);
  hold_ = true;
}

// Returns false if no completion reaches the hold within 30 seconds.
bool CompletionSink::WaitUntilHeld() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPowerPatience, [this] { return held_; });
}

// A held completion stays blocked until this runs. TearDown calls it so the reporting thread is
// not left waiting.
void CompletionSink::Release() {
  std::lock_guard lock(mutex_);
  hold_ = false;
  changed_.notify_all();
}

// Counts every completion since the sink was created, so callers pass the earlier count plus one,
// as SwitchTo does.
bool CompletionSink::WaitFor(size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPowerPatience, [&] { return completed_.size() >= count; });
}

std::vector<int32_t> CompletionSink::Completed() {
  std::lock_guard lock(mutex_);
  return completed_;
}

Json::Value PowerTest::image_overrides() const {
  Json::Value image(Json::objectValue);
  Json::Value program;
  program["path"] = std::string(kFolder) + "\\performance_lib_tests.exe";
  program["target"] = "performance_lib_tests";
  image["programs"].append(program);
  Json::Value libraries;
  libraries["folder"] = kFolder;
  for (const char* name : {"tykloader", "tykjournal", "tykbasics", "tykconfstore"}) libraries["names"].append(name);
  image["libraries"].append(libraries);
  return image;
}

void PowerTest::AddServiceProgram(Json::Value& image) {
  // Only the service program gets the wow64 flag. The libraries are appended to the first
  // libraries entry, so the image must come from PowerTest::image_overrides, which creates that
  // entry.
  for (auto [name, target] : {std::pair{"KilnquestSvc.exe", "KilnquestSvc"}, {"kqctl.exe", "kqctl"}}) {
    Json::Value program;
    program["path"] = std::string(kFolder) + "\\" + name;
    program["target"] = target;
    if (std::string(name) == "KilnquestSvc.exe") program["wow64"] = true;
    image["programs"].append(program);
  }
  for (const char* name : {"tykserdes", "tykrouter", "tykrouterrpc", "tyktaskrun", "tykthreadstats", "tykosinit",
                           "tykeventhub", "tykeventsink", "tykreport"})
    image["libraries"][0]["names"].append(name);
}

void PowerTest::SetUp() {
  MachineTest::SetUp();
  tyk::log::set_log_file(kLogFile);
  std::shared_ptr<tyk::log::ILogger> logger;
  tyk::log::detail::get_logger(logger);
  if (logger) logger->set_level(0);  // the debug lines too
  auto plugins = tyk::standalone::GetPluginManager();
  auto paths = std::make_shared<tyk::standalone::Paths>(kProductKey);
  plugins->Register(paths);
  settings = std::make_shared<tyk::standalone::SettingsSvc>(*paths, L"zentu-kq");
  plugins->Register(settings);
  sink = std::make_shared<CompletionSink>();
  plugins->Register(sink);
}

// Release comes before the manager is reset, so a completion held in the sink is not still blocked
// while the manager is destroyed.
void PowerTest::TearDown() {
  if (sink) sink->Release();
  manager.reset();
  auto plugins = tyk::standalone::GetPluginManager();
  for (const wchar_t* name : {L"Performance", L"SettingsSvc", L"Paths"})
    plugins->Register(std::make_shared<VacantPlugin>(name));
  sink.reset();
  settings.reset();
  MachineTest::TearDown();
}

batt::ModeManager& PowerTest::Start() {
  manager = std::make_unique<batt::ModeManager>();
  return *manager;
}

// For example, with two completions already recorded, this waits for a third one and checks that
// it is the requested profile. It fails at once if SetTargetProfile refuses the profile.
void PowerTest::SwitchTo(int32_t profile) {
  size_t before = sink->Completed().size();
  ASSERT_TRUE(manager->SetTargetProfile(profile)) << profile;
  ASSERT_TRUE(sink->WaitFor(before + 1)) << profile;
  ASSERT_EQ(sink->Completed().back(), profile);
}

// Returns the all-zero GUID if the query fails. The API allocates the returned GUID, so it is
// released with LocalFree.
GUID PowerTest::ActiveScheme() {
  GUID* active = nullptr;
  GUID scheme{};
  if (PowerGetActiveScheme(nullptr, &active) == ERROR_SUCCESS) scheme = *active;
  if (active) LocalFree(active);
  return scheme;
}

// Walks the indexes until PowerEnumerate fails. That failure marks the end of the list and means
// the scheme was not found.
bool PowerTest::SchemeExists(const GUID& scheme) {
  for (ULONG i = 0;; ++i) {
    GUID g;
    DWORD size = sizeof g;
    if (PowerEnumerate(nullptr, nullptr, nullptr, ACCESS_SCHEME, i, reinterpret_cast<UCHAR*>(&g), &size) != 0) return false;
    if (g == scheme) return true;
  }
}

// The size is given in bytes, not characters. On failure the result is "?".
std::wstring PowerTest::FriendlyName(const GUID& scheme) {
  wchar_t name[128] = {};
  DWORD size = sizeof name;
  if (PowerReadFriendlyName(nullptr, &scheme, nullptr, nullptr, reinterpret_cast<UCHAR*>(name), &size) != 0) return L"?";
  return name;
}

// The value starts at 0xFFFFFFFF, so a failed read returns that value instead of zero.
DWORD PowerTest::AcValue(const GUID& scheme, const GUID& subgroup, const GUID& setting) {
  DWORD v = 0xFFFFFFFF;
  PowerReadACValueIndex(nullptr, &scheme, &subgroup, &setting, &v);
  return v;
}

DWORD PowerTest::DcValue(const GUID& scheme, const GUID& subgroup, const GUID& setting) {
  DWORD v = 0xFFFFFFFF;
  PowerReadDCValueIndex(nullptr, &scheme, &subgroup, &setting, &v);
  return v;
}

GUID PowerTest::Guid(const wchar_t* text) {
  GUID g{};
  EXPECT_EQ(CLSIDFromString(text, &g), S_OK) << text;
  return g;
}

// Creates the scheme as a copy of Balanced under the given GUID.
void PowerTest::CreateScheme(const GUID& scheme) {
  GUID copy = scheme;
  GUID* destination = &copy;
  ASSERT_EQ(PowerDuplicateScheme(nullptr, &kBalanced, &destination), static_cast<DWORD>(ERROR_SUCCESS));
}

std::wstring PowerTest::SettingString(const wchar_t* path) {
  std::wstring text;
  settings->GetString(path, text);
  return text;
}

// Returns the fallback when the setting cannot be read.
uint32_t PowerTest::SettingDword(const wchar_t* path, uint32_t fallback) {
  uint32_t value = fallback;
  settings->GetDword(path, &value);
  return value;
}

void PowerTest::SetAndDrain(const wchar_t* path, uint32_t value) {
  settings->SetDword(path, value);
  Drain();
}

void PowerTest::Drain() {
  // Callbacks run one at a time in the order of the writes: once the sentinel's has run,
  // every earlier write's have.
  auto done = std::make_shared<std::atomic<bool>>(false);
  int32_t cookie = settings->RegisterForChangeNotifications(kSentinel, [done] { *done = true; });
  settings->SetDword(kSentinel, 1);
  EXPECT_TRUE(kq::testing::eventually([&] { return done->load(); }));
  settings->UnregisterForChangeNotifications(cookie);
}

// Fails the test on any nonzero exit code and shows the command with its output.
void PowerTest::Machine(const std::string& command) {
  std::string output;
  ASSERT_EQ(run_tool("kqmachine " + command, &output), 0) << command << "\n" << output;
}

std::vector<std::string> PowerTest::Logged() const {
  std::ifstream in(host(kLogFile), std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool PowerTest::LoggedLine(const std::string& text) const { return CountLogged(text) > 0; }

// Rereads the whole log on every call and counts each line that contains the text anywhere, so
// partial lines also match.
size_t PowerTest::CountLogged(const std::string& text) const {
  size_t n = 0;
  for (const auto& line : Logged())
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace power_test
