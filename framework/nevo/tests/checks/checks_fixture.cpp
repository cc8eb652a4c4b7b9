#include "checks_fixture.h"

#include "tyk/framework/nevo/inet_cidr.h"
#include "utils/registry.h"

namespace nevo_test {

namespace {

constexpr wchar_t kSettingsKey[] = L"SOFTWARE\\Zentu Software\\Nevo";

}  // namespace

void ChecksTest::SetUp() {
  MachineTest::SetUp();
  // sizeof minus 1 leaves out the terminating zero; each char is widened to a wchar_t.
  set_setting(L"ProbeHost", std::wstring(kProbeHost, kProbeHost + sizeof kProbeHost - 1));
  set_setting(L"GeoHost", std::wstring(kGeoHost, kGeoHost + sizeof kGeoHost - 1));
  set_ping_targets({L"127.0.0.53", L"::1"});
}

void ChecksTest::set_setting(const wchar_t* name, const std::wstring& text) const {
  ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE, kSettingsKey, name, text, REG_SZ, KEY_WOW64_32KEY));
}

void ChecksTest::set_setting(const wchar_t* name, DWORD value) const {
  ASSERT_TRUE(tyk::registry::set_value(HKEY_LOCAL_MACHINE, kSettingsKey, name, &value, sizeof value, REG_DWORD,
                                       KEY_WOW64_32KEY));
}

void ChecksTest::set_ping_targets(const std::vector<std::wstring>& targets) const {
  std::wstring joined;
  // REG_MULTI_SZ layout: each target ends in its own zero and one more zero ends the list, so
  // {"a", "b"} becomes a\0b\0\0; the size is given in bytes.
  for (const auto& target : targets) joined += target + L'\0';
  joined += L'\0';
  ASSERT_TRUE(tyk::registry::set_value(HKEY_LOCAL_MACHINE, kSettingsKey, L"PingTargets", joined.c_str(),
                                       static_cast<DWORD>(joined.size() * sizeof(WCHAR)), REG_MULTI_SZ,
                                       KEY_WOW64_32KEY));
}

void ChecksTest::set_hosts(const std::string& lines) const {
  write_file(L"C:\\Windows\\System32\\drivers\\etc\\hosts", lines);
}

void ChecksTest::name_check_hosts() const {
  set_hosts(std::string("127.0.0.1 ") + kProbeHost + "\n::1 " + kProbeHost + "\n127.0.0.1 " + kGeoHost + "\n::1 " +
            kGeoHost + "\n");
}

std::vector<std::string> ChecksTest::lines_with(const std::string& text) const {
  std::vector<std::string> found;
  for (auto& line : logger_->lines())
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

ip::addr address(const char* text) { return tyk::nevo::parse_address(text); }

}  // namespace nevo_test
