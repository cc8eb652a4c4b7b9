// A notify limiter reservation ("notify_limiter.reserve" through event routing in one
// process) with 1,000 ids in the shared state, next to its floor: the lock file locked
// and unlocked once on an open handle, and the same state bytes written once to the
// registry value on an open key.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <string>
#include <vector>

#include "event_routing/requests.h"
#include "kq/testing/machine_test.h"
#include "notify_limiter/notify_limter_service.h"
#include "notify_limiter/storage.h"

namespace {

constexpr wchar_t kStateKey[] = L"SOFTWARE\\Zentu Software\\NotifyLimit";
constexpr wchar_t kLockFile[] = L"C:\\ProgramData\\Zentu Software\\notiylimit.lock";
constexpr int kIds = 1000;

// A machine whose shared state holds 1,000 shown ids.
void ensure_machine() {
  static kq::testing::TempMachine machine(kq::testing::json(
      R"({"libraries": [{"folder": "C:\\Windows\\System32",
          "names": ["tykloader", "tykjournal", "tykserdes", "tykrouter", "tyktaskrun", "tykthreadstats"]}]})"));
  static bool filled = [] {
    Json::Value state;
    state["version"] = 2;
    for (int i = 0; i < kIds; ++i) {
      Json::Value entry;
      entry["id"] = "placement-element-" + std::to_string(i);
      entry["last_time"] = Json::Int64(1700000000 + i);
      state["elements"].append(entry);
    }
    tyk::notifyLimiter::storage::factory().create(nullptr)->persist(state);
    return true;
  }();
  (void)filled;
}

Json::Value last_id() {
  Json::Value params;
  params["id"] = "placement-element-" + std::to_string(kIds - 1);  // no time limit: always passes
  return params;
}

void BM_NotifyLimiterReserve(benchmark::State& state) {
  ensure_machine();
  auto limiter = tyk::notifyLimiter::notify_limiter_service_factory().create(nullptr);
  Json::Value params = last_id(), result, error;
  for (auto _ : state) {
    tyk::event_routing::SendJsonRequest("notify_limiter.reserve", params, result, error, {});
    if (!result["is_reserve"].asBool()) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_NotifyLimiterReserve)->Unit(benchmark::kMicrosecond);

void BM_LockAndRegistryWriteFloor(benchmark::State& state) {
  ensure_machine();
  {
    auto limiter = tyk::notifyLimiter::notify_limiter_service_factory().create(nullptr);
    Json::Value result, error;
    tyk::event_routing::SendJsonRequest("notify_limiter.reserve", last_id(), result, error, {});
  }
  HKEY key = nullptr;
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStateKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY, &key);
  std::vector<BYTE> bytes(1 << 20);
  DWORD size = static_cast<DWORD>(bytes.size());
  RegQueryValueExW(key, L"settings", nullptr, nullptr, bytes.data(), &size);
  HANDLE file = CreateFileW(kLockFile, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, 0, nullptr);
  for (auto _ : state) {
    OVERLAPPED at{};
    LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 0xFFFFFFFF, 0, &at);
    RegSetValueExW(key, L"settings", 0, REG_BINARY, bytes.data(), size);
    UnlockFileEx(file, 0, 0xFFFFFFFF, 0, &at);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  CloseHandle(file);
  RegCloseKey(key);
}
BENCHMARK(BM_LockAndRegistryWriteFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
