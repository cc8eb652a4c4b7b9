// The proxy settings' operations: reading the installation's Proxy.ini and the login text.
#include <windows.h>

#include <string>
#include <vector>

#include "tyk/net/net_settings.h"
#include "utils/base64.h"
#include "utils/ini_file.h"
#include "utils/string_conv.h"

namespace tyk::net {

void ProxySettings::ReadFromIni(const std::wstring& folder) {
  tyk::ini::IniFile document;
  // A missing, locked or unreadable file leaves the document empty: every field gets its
  // default.
  document.load(folder + L"\\setup\\Proxy.ini");
  const tyk::ini::ini_section& section = document.get_section(L"ProxySettings");
  using tyk::ini::IniFile;
  type = IniFile::get_int(section, L"ProxyType", 0);
  authorization = IniFile::get_int(section, L"Authorization", 0);
  port = static_cast<uint16_t>(IniFile::get_int(section, L"Port", 8080));
  name = IniFile::get_string(section, L"ProxyName", L"");
  userName = IniFile::get_string(section, L"UserName", L"");
  // The installer keeps the password as Base64 of its UTF-8 bytes.
  const std::vector<uint8_t> bytes = tyk::base64::decode(IniFile::get_string(section, L"UserPass", L""));
  password = bytes.empty() ? std::wstring()
                           : to_wide(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
  fallback = IniFile::get_int(section, L"Fallback", 1) != 0;
}

std::wstring ProxySettings::GetProxyAddress() const { return userName + L":" + password; }

}  // namespace tyk::net
