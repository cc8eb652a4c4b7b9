// Saving the messaging engine's state file of 500 messages with five values each, next to
// its floor: the same bytes written to a file in one plain write.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <string>
#include <vector>

#include "kq/testing/machine_test.h"
#include "state_accessor.h"

namespace {

constexpr wchar_t kStateFile[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\opm\\zentu_kqmsg_state.ini";

kq::testing::TempMachine& machine() {
  static kq::testing::TempMachine instance;
  return instance;
}

std::shared_ptr<tyk::opm::state_accessor_intf> filled_state() {
  machine();
  auto state = tyk::opm::state_accessor::factory().create(L"zentu_kq", nullptr);
  for (int message = 0; message < 500; ++message)
    for (unsigned data_id = 100; data_id < 105; ++data_id)
      state->set_value(L"message-" + std::to_wstring(message), data_id, L"1700000000", data_id == 104);
  return state;
}

void BM_StateSave(benchmark::State& state) {
  auto store = filled_state();
  for (auto _ : state) {
    store->set_value(L"message-0", 100, L"1700000000", false);  // something to save
    store->save();
  }
}
BENCHMARK(BM_StateSave);

void BM_PlainWriteFloor(benchmark::State& state) {
  filled_state()->save();
  std::vector<BYTE> bytes;
  HANDLE in = CreateFileW(kStateFile, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  LARGE_INTEGER size{};
  GetFileSizeEx(in, &size);
  bytes.resize(static_cast<size_t>(size.QuadPart));
  DWORD done = 0;
  ReadFile(in, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
  CloseHandle(in);
  for (auto _ : state) {
    HANDLE out = CreateFileW(L"C:\\ProgramData\\floor.ini", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    CloseHandle(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PlainWriteFloor);

}  // namespace

BENCHMARK_MAIN();
