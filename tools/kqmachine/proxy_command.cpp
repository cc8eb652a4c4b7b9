// "kqmachine proxy": the machine's proxy setting, which WinHTTP's default and automatic
// proxy access use.
#include <windows.h>

#include <cstdio>
#include <string>

#include "commands.h"
#include "kq/machine/proxy.h"
#include "kq/machine/text.h"

namespace kqmachine {

namespace {

int usage() {
  std::fputs(
      "usage: kqmachine proxy show|set <host:port>|clear\n"
      "  show: the machine's proxy, or \"none\"\n",
      stderr);
  return 2;
}

int failed(LSTATUS status) {
  std::fprintf(stderr, "ERROR: the proxy setting cannot be changed (%ld)\n", static_cast<long>(status));
  return 1;
}

}  // namespace

int proxy_command(const Args& args) {
  namespace proxy = kq::machine::proxy;
  if (args.size() == 1 && args[0] == L"show") {
    wchar_t value[512];
    DWORD size = sizeof value;
    const bool set = RegGetValueW(HKEY_LOCAL_MACHINE, proxy::kKey, proxy::kValue, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY,
                                  nullptr, value, &size) == ERROR_SUCCESS &&
                     value[0];
    std::printf("%s\n", set ? kq::text::to_utf8(value).c_str() : "none");
    return 0;
  }
  if (args.size() == 2 && args[0] == L"set") {
    const std::wstring& address = args[1];
    const size_t colon = address.rfind(L':');
    if (colon == std::wstring::npos || colon == 0 || colon + 1 == address.size() ||
        address.find_first_not_of(L"0123456789", colon + 1) != std::wstring::npos) {
      std::fputs("ERROR: the proxy is <host:port>\n", stderr);
      return 2;
    }
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, proxy::kKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                                     nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return failed(status);
    status = RegSetValueExW(key, proxy::kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(address.c_str()),
                            static_cast<DWORD>((address.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? 0 : failed(status);
  }
  if (args.size() == 1 && args[0] == L"clear") {
    const LSTATUS status = RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, proxy::kKey, proxy::kValue);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND ? 0 : failed(status);
  }
  return usage();
}

}  // namespace kqmachine
