// Reading the product's proxy settings from its Proxy.ini, the ini file the installer
// leaves in the data folder's "setup" folder.
#include <windows.h>

#include <cwchar>

#include "tyk/net/net_settings.h"
#include "utils/files.h"

namespace tyk::net {

namespace {

constexpr wchar_t kSection[] = L"ProxySettings";

// The key's text; false when the file or key is missing.
bool read_text(const std::wstring& file, const wchar_t* key, std::wstring& text) {
  // A text no key holds: what comes back when there is none.
  constexpr wchar_t kAbsent[] = L"\x1F\x1E";
  wchar_t buffer[1024];
  GetPrivateProfileStringW(kSection, key, kAbsent, buffer, static_cast<DWORD>(std::size(buffer)), file.c_str());
  if (std::wcscmp(buffer, kAbsent) == 0) return false;
  text = buffer;
  return true;
}

void read_number(const std::wstring& file, const wchar_t* key, uint32_t& value) {
  std::wstring text;
  if (!read_text(file, key, text) || text.empty()) return;
  wchar_t* end = nullptr;
  unsigned long number = std::wcstoul(text.c_str(), &end, 10);
  if (end && *end == L'\0') value = static_cast<uint32_t>(number);
}

}  // namespace

void ProxySettings::ReadFromIni(const std::wstring& folder) {
  const std::wstring file = tyk::files::path_combine(tyk::files::path_combine(folder, L"setup"), L"Proxy.ini");
  read_number(file, L"ProxyType", type);
  read_number(file, L"Authorization", flags);
  read_number(file, L"Port", port);
  read_text(file, L"ProxyName", proxy_name);
  read_text(file, L"UserName", user_name);
  read_text(file, L"UserPass", password);
  uint32_t fall_back = fallback ? 1 : 0;
  read_number(file, L"Fallback", fall_back);
  fallback = fall_back != 0;
}

}  // namespace tyk::net
