// A library of service callbacks for the host's tests: each export it has records its
// call as a value of HKLM\SOFTWARE\KqHostCallbacks.
#include <windows.h>

namespace {

void record(const wchar_t* name) {
  HKEY key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KqHostCallbacks", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return;
  const DWORD one = 1;
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  RegCloseKey(key);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool ServiceInit() {
  record(L"ServiceInit");
  return true;
}

extern "C" __attribute__((visibility("default"))) void ServiceRun() { record(L"ServiceRun"); }

extern "C" __attribute__((visibility("default"))) bool ServiceStop() {
  record(L"ServiceStop");
  return true;
}
