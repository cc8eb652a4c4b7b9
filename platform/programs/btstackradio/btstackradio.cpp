// The radio support library of another vendor's Bluetooth stack: it switches and reads
// the machine's Bluetooth radio. Both calls answer 0 on success, otherwise a Win32 error
// (ERROR_DEVICE_NOT_CONNECTED when no radio's adapter runs).
#include <windows.h>

#include <cstdio>

#include "kq/machine/machine.h"
#include "kq/machine/radios.h"

namespace radios = kq::machine::radios;

namespace {

template <class F>
DWORD guarded(const char* function, F&& body) {
  try {
    return body();
  } catch (const radios::radio_error& e) {
    return e.code();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s exception: %s\n", function, e.what());
    return ERROR_GEN_FAILURE;
  }
}

std::optional<radios::Radio> the_radio() {
  for (auto& r : radios::list(kq::machine::db(), radios::kBluetooth))
    if (r.device_running) return r;
  return std::nullopt;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) DWORD WINAPI BluetoothEnableRadio(BOOL enable) {
  return guarded("BluetoothEnableRadio", [&]() -> DWORD {
    auto r = the_radio();
    if (!r) return ERROR_DEVICE_NOT_CONNECTED;
    radios::set_switch(r->id, enable != FALSE);
    return ERROR_SUCCESS;
  });
}

extern "C" __attribute__((visibility("default"))) DWORD WINAPI IsBluetoothRadioEnabled(BOOL* enabled) {
  if (!enabled) return ERROR_INVALID_PARAMETER;
  return guarded("IsBluetoothRadioEnabled", [&]() -> DWORD {
    auto r = the_radio();
    if (!r) return ERROR_DEVICE_NOT_CONNECTED;
    *enabled = r->working() ? TRUE : FALSE;
    return ERROR_SUCCESS;
  });
}
