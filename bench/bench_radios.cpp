// The radio questions the service asks on its ticks and device events, through the
// stand-in's APIs, next to their floor: one prepared SQLite read of the radio's row in the
// machine's database.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <windows.h>

#include <bluetoothapis.h>
#include <radiomgr.h>
#include <wlanapi.h>

#include <string>

#include "kq/testing/machine_test.h"

namespace {

kq::testing::TempMachine& machine() {
  static kq::testing::TempMachine m;
  return m;
}

// Is there a WLAN interface? (a client handle kept open)
void BM_WlanEnumInterfaces(benchmark::State& state) {
  machine();
  HANDLE h = nullptr;
  DWORD version = 0;
  WlanOpenHandle(2, nullptr, &version, &h);
  for (auto _ : state) {
    PWLAN_INTERFACE_INFO_LIST list = nullptr;
    WlanEnumInterfaces(h, nullptr, &list);
    benchmark::DoNotOptimize(list->dwNumberOfItems);
    WlanFreeMemory(list);
  }
  WlanCloseHandle(h, nullptr);
}
BENCHMARK(BM_WlanEnumInterfaces);

// Is a remote device connected to some radio? (none is: the whole search runs)
void BM_BluetoothConnectedSearch(benchmark::State& state) {
  machine();
  for (auto _ : state) {
    BLUETOOTH_FIND_RADIO_PARAMS rp{sizeof rp};
    HANDLE radio = nullptr;
    HBLUETOOTH_RADIO_FIND rf = BluetoothFindFirstRadio(&rp, &radio);
    BLUETOOTH_DEVICE_SEARCH_PARAMS sp{};
    sp.dwSize = sizeof sp;
    sp.fReturnConnected = TRUE;
    sp.hRadio = radio;
    BLUETOOTH_DEVICE_INFO info{};
    info.dwSize = sizeof info;
    HBLUETOOTH_DEVICE_FIND df = BluetoothFindFirstDevice(&sp, &info);
    benchmark::DoNotOptimize(df);
    if (df) BluetoothFindDeviceClose(df);
    CloseHandle(radio);
    BluetoothFindRadioClose(rf);
  }
}
BENCHMARK(BM_BluetoothConnectedSearch);

// The radio's state through the radio manager (instances listed once).
void BM_RadioInstanceGetRadioState(benchmark::State& state) {
  machine();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IMediaRadioManager* m = nullptr;
  CoCreateInstance(CLSID_BluetoothRadioManager, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaRadioManager,
                   reinterpret_cast<void**>(&m));
  IRadioInstanceCollection* c = nullptr;
  m->GetRadioInstances(&c);
  IRadioInstance* r = nullptr;
  c->GetAt(0, &r);
  for (auto _ : state) {
    DEVICE_RADIO_STATE s;
    r->GetRadioState(&s);
    benchmark::DoNotOptimize(s);
  }
  r->Release();
  c->Release();
  m->Release();
  CoUninitialize();
}
BENCHMARK(BM_RadioInstanceGetRadioState);

void BM_Floor_SqliteReadRadioRow(benchmark::State& state) {
  std::string path = machine().root() + "/machine.db";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* read = nullptr;
  sqlite3_prepare_v2(db, "SELECT sw_on, hw_on FROM radios WHERE kind='bluetooth'", -1, &read, nullptr);
  for (auto _ : state) {
    sqlite3_step(read);
    benchmark::DoNotOptimize(sqlite3_column_int(read, 0));
    sqlite3_reset(read);
  }
  sqlite3_finalize(read);
  sqlite3_close(db);
}
BENCHMARK(BM_Floor_SqliteReadRadioRow);

}  // namespace

BENCHMARK_MAIN();
