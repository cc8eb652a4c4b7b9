// One full profile switch of the mode manager on the simulated machine: every
// optimisation of the list applies the new profile (the power settings write their
// values into the product's scheme and make it active again, the visual-effects helper
// runs in the user's session) and the profile is stored, from SetTargetProfile until the
// switch thread reports the change complete. The floor is the same number of registry
// writes made directly with RegSetValueExW, the number counted from the machine's change
// log during the path's own switches, and two starts of this program in the user's
// session that do nothing (the helper reads the user's effects, then switches them). Beside it, the durable records a switch writes so that a
// crash inside it can be undone, as their share of the full switch.
//
// The gain ratings the dashboard sums on each publication: GetStatus of every optimisation
// of the list under its lock, the radio ones asking the radios (Wi-Fi interfaces and
// networks, connected Bluetooth devices, the radio manager). The floor reads the same
// radio facts once each by direct calls: a WLAN client opened, its interfaces and their
// networks listed; one search for a connected Bluetooth device; one radio state from a
// radio manager kept open.
//
// The visual-effects helper alone: this program started in the user's session with
// "/visualEffects" switching the table's effects off or on, waited for and its exit code
// read, next to the floor of the same start with an empty mask.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <windows.h>

#include <bluetoothapis.h>
#include <radiomgr.h>
#include <wlanapi.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "kq/testing/machine_test.h"
#include "mode_manager.h"
#include "optimization_records.h"
#include "service_commands.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"
#include "standalone/settings_svc.h"
#include "user_session.h"

// A 32-bit program of the product, as the service is.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace {

class Completions : public tyk::standalone::ILibrary, public batt::IProfileChangeSink {
 public:
  std::wstring GetName() override { return L"Performance"; }
  void ProfileChangeCompleted(int32_t) override {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  uint64_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  void wait_for(uint64_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t count_ = 0;
};

struct bench_machine {
  kq::testing::TempMachine machine{kq::testing::json(
      R"({"programs": [{"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\bench_performance.exe",
                        "target": "bench_performance"}]})")};
  std::shared_ptr<tyk::standalone::SettingsSvc> settings;
  std::shared_ptr<Completions> completions = std::make_shared<Completions>();
  std::unique_ptr<batt::ModeManager> manager;
  int32_t profile = 0;
  double writes_per_switch = 0;

  bench_machine() {
    auto plugins = tyk::standalone::GetPluginManager();
    auto paths = std::make_shared<tyk::standalone::Paths>(L"Software\\Zentu Software\\Kilnquest");
    plugins->Register(paths);
    settings = std::make_shared<tyk::standalone::SettingsSvc>(*paths, L"zentu-kq");
    plugins->Register(settings);
    plugins->Register(completions);
    // A custom value beside every "max" value, so switches between 1 and 2 write.
    for (const auto& record : OptimizationDescriptors) {
      if (record.type != OptimizationTypePowerPlanSetting && record.type != OptimizationTypeHardDiskLink) continue;
      uint32_t max_dc = record.dcValue;
      settings->GetDword(record.defaultDcKey.c_str(), &max_dc);
      settings->SetDword(record.userDcKey.c_str(), max_dc ? max_dc - 1 : 1);
    }
    manager = std::make_unique<batt::ModeManager>();
    switch_once();  // profile 1: the machine moves to the own scheme
    // Registry writes of a switch between the saving profiles, both ways.
    int64_t before = last_change();
    switch_once();
    switch_once();
    writes_per_switch = static_cast<double>(registry_writes_since(before)) / 2;
  }

  void switch_once() {
    profile = profile == 1 ? 2 : 1;
    uint64_t done = completions->count();
    manager->SetTargetProfile(profile);
    completions->wait_for(done + 1);
  }

  sqlite3* open_db() {
    sqlite3* db = nullptr;
    sqlite3_open_v2((machine.root() + "/machine.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    return db;
  }
  int64_t query(const std::string& sql) {
    sqlite3* db = open_db();
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
  }
  int64_t last_change() { return query("SELECT COALESCE(MAX(seq), 0) FROM changes"); }
  int64_t registry_writes_since(int64_t seq) {
    return query("SELECT COUNT(*) FROM changes WHERE kind = 'reg.value' AND seq > " + std::to_string(seq));
  }
};

bench_machine& machine() {
  static bench_machine* m = new bench_machine;  // lives to the process's end
  return *m;
}

// This program started in the user's session with the arguments, waited for; its exit code.
DWORD run_in_user_session(const std::wstring& arguments) {
  wchar_t program[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  HANDLE process = LaunchInActiveUserSession(program, arguments);
  DWORD code = 0xFFFFFFFF;
  if (!process) return code;
  WaitForSingleObject(process, INFINITE);
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

void BM_ProfileSwitch(benchmark::State& state) {
  auto& m = machine();
  for (auto _ : state) m.switch_once();
  state.counters["registry_writes"] = m.writes_per_switch;
}
BENCHMARK(BM_ProfileSwitch)->Unit(benchmark::kMillisecond);

void BM_ProfileSwitchFloor(benchmark::State& state) {
  auto& m = machine();
  const int writes = static_cast<int>(m.writes_per_switch + 0.5);
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes\\Floor", 0,
                  nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  DWORD value = 0;
  for (auto _ : state) {
    for (int i = 0; i < writes; ++i) {
      ++value;
      RegSetValueExW(key, L"ACSettingIndex", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
    run_in_user_session(L"/visualEffects /d 0");
    run_in_user_session(L"/visualEffects /d 0");
  }
  RegCloseKey(key);
  state.counters["registry_writes"] = writes;
}
BENCHMARK(BM_ProfileSwitchFloor)->Unit(benchmark::kMillisecond);

// What the durable records add to a switch between the saving profiles: the record of
// the pass (written before it, removed once its profile is stored) and the record of the
// visual effects the helper may switch off (written before its run and after it). A full
// switch holds them; this is their share of it.
void BM_ProfileSwitchRecords(benchmark::State& state) {
  machine();
  for (auto _ : state) {
    batt::records::WritePass(1, 2);
    batt::records::Write(batt::records::kVisualEffects, L"Off", L"128959");
    batt::records::Write(batt::records::kVisualEffects, L"Off", L"128959");
    batt::records::RemovePass();
  }
}
BENCHMARK(BM_ProfileSwitchRecords)->Unit(benchmark::kMicrosecond);

void BM_GainRatings(benchmark::State& state) {
  auto& m = machine();
  for (auto _ : state) {
    int64_t sum = 0;
    std::lock_guard list(m.manager->listMutex);
    for (const auto& optimization : m.manager->optimizations) {
      OptimizationStatus rating = optimization->GetStatus();
      sum += rating.maxGain + rating.customGain;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["optimizations"] = static_cast<double>(m.manager->optimizations.size());
}
BENCHMARK(BM_GainRatings)->Unit(benchmark::kMicrosecond);

void BM_GainRatingsFloor(benchmark::State& state) {
  machine();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IMediaRadioManager* manager = nullptr;
  CoCreateInstance(CLSID_BluetoothRadioManager, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaRadioManager,
                   reinterpret_cast<void**>(&manager));
  for (auto _ : state) {
    HANDLE client = nullptr;
    DWORD version = 0;
    WlanOpenHandle(2, nullptr, &version, &client);
    PWLAN_INTERFACE_INFO_LIST interfaces = nullptr;
    WlanEnumInterfaces(client, nullptr, &interfaces);
    for (DWORD i = 0; interfaces && i < interfaces->dwNumberOfItems; ++i) {
      PWLAN_AVAILABLE_NETWORK_LIST networks = nullptr;
      WlanGetAvailableNetworkList(client, &interfaces->InterfaceInfo[i].InterfaceGuid, 0, nullptr, &networks);
      if (networks) WlanFreeMemory(networks);
    }
    if (interfaces) WlanFreeMemory(interfaces);
    WlanCloseHandle(client, nullptr);

    BLUETOOTH_FIND_RADIO_PARAMS radios{sizeof radios};
    HANDLE radio = nullptr;
    if (HBLUETOOTH_RADIO_FIND find = BluetoothFindFirstRadio(&radios, &radio)) {
      BLUETOOTH_DEVICE_SEARCH_PARAMS search{};
      search.dwSize = sizeof search;
      search.fReturnConnected = TRUE;
      search.hRadio = radio;
      BLUETOOTH_DEVICE_INFO device{};
      device.dwSize = sizeof device;
      if (HBLUETOOTH_DEVICE_FIND devices = BluetoothFindFirstDevice(&search, &device))
        BluetoothFindDeviceClose(devices);
      CloseHandle(radio);
      BluetoothFindRadioClose(find);
    }

    IRadioInstanceCollection* instances = nullptr;
    if (manager && SUCCEEDED(manager->GetRadioInstances(&instances))) {
      IRadioInstance* instance = nullptr;
      DEVICE_RADIO_STATE radioState = DRS_RADIO_ON;
      if (SUCCEEDED(instances->GetAt(0, &instance))) {
        instance->GetRadioState(&radioState);
        instance->Release();
      }
      instances->Release();
      benchmark::DoNotOptimize(radioState);
    }
  }
  if (manager) manager->Release();
  CoUninitialize();
}
BENCHMARK(BM_GainRatingsFloor)->Unit(benchmark::kMicrosecond);

void BM_VisualEffectsHelper(benchmark::State& state) {
  machine();
  bool on = false;
  for (auto _ : state) {
    on = !on;
    DWORD changed = run_in_user_session(std::wstring(L"/visualEffects ") + (on ? L"/e" : L"/d") + L" 128959");
    if (changed == 0xFFFFFFFF) state.SkipWithError("the helper did not run");
  }
}
BENCHMARK(BM_VisualEffectsHelper)->Unit(benchmark::kMillisecond);

void BM_VisualEffectsHelperFloor(benchmark::State& state) {
  machine();
  for (auto _ : state)
    if (run_in_user_session(L"/visualEffects /d 0") != 0) state.SkipWithError("the program did not run");
}
BENCHMARK(BM_VisualEffectsHelperFloor)->Unit(benchmark::kMillisecond);

}  // namespace

// Started again in the user's session, this program is the visual-effects helper.
int main(int argc, char** argv) {
  int exitCode = 0;
  if (argc > 1 && std::strcmp(argv[1], "/visualEffects") == 0 && RunServiceCommand(&exitCode)) return exitCode;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
