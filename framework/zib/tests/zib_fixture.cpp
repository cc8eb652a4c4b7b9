#include "zib_fixture.h"

#include <algorithm>
#include <cstdio>

#include "kq/testing/log_file.h"
#include "log/log.h"
#include "log/tests/process_logger.h"
#include "standalone/settings_config.h"
#include "standalone/settings_module.h"
#include "utils/base64.h"
#include "utils/critical_section_lock.h"

namespace zib_test {

namespace {

constexpr wchar_t kLogFile[] = L"C:\\ProgramData\\zib\\test.log";
constexpr wchar_t kProgramFolder[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest";

using tyk::log::testing::process_logger;

}  // namespace

Json::Value ZibTest::image_overrides() const {
  return kq::testing::json(R"({
    "programs": [{"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\framework_zib_tests.exe",
                  "target": "framework_zib_tests"}],
    "network": {"dns_servers": [")" + dns.address() + R"("]}
  })");
}

void ZibTest::SetUp() {
  MachineTest::SetUp();
  tyk::log::set_log_file(kLogFile);
  process_logger()->set_level(0);
  // As the service's settings service does at its start.
  tyk::settings::SettingsConfig config;
  config.StorePathIni = L"C:\\ProgramData\\zib";
  config.StorePathDef = std::wstring(kProgramFolder) + L"\\setup";
  {
    tyk::critical_section_lock hold(config.lock());
    config.Save();
  }
  tyk::settings::detail::settings_module()->Initialize(1);
  set_setting(L"zedef://config/ZIB/ServerlistDnsHostname", kServerListName);
  set_setting(L"zedef://config/ZIB/ServerlistFallbackURI", "http://127.0.0.1:9/servers.json");
  set_timeouts(kQuickTimeouts);
}

void ZibTest::TearDown() {
  // The client's own account of what went wrong.
  if (HasFailure())
    for (const std::string& line : logged()) std::printf("  log: %s\n", line.c_str());
  MachineTest::TearDown();
}

void ZibTest::set_setting(const std::wstring& path, const std::string& value) const {
  ASSERT_EQ(tyk::settings::detail::settings_module()->SetString(path.c_str(), std::wstring(value.begin(), value.end())),
            0);
}

void ZibTest::set_server_list_name(const std::string& name) const {
  set_setting(L"zedef://config/ZIB/ServerlistDnsHostname", name);
}

void ZibTest::set_timeouts(const std::string& text) {
  // A name of its own: the record of a name only grows.
  const std::string name = "zib-config-" + std::to_string(++timeouts_records_) + ".push.test.";
  dns.add_txt(name, {text});
  set_setting(L"zedef://config/ZIB/ConfigDnsHostname", name);
}

void ZibTest::write_proxy_ini(int type, uint16_t port, const std::string& user, const std::string& password) const {
  const std::vector<uint8_t> secret(password.begin(), password.end());
  const std::string encoded = tyk::base64::encode(secret.data(), secret.data() + secret.size());
  write_file(std::wstring(kProgramFolder) + L"\\setup\\Proxy.ini",
             "[ProxySettings]\r\nProxyType=" + std::to_string(type) + "\r\nAuthorization=" + (user.empty() ? "0" : "1") +
                 "\r\nPort=" + std::to_string(port) + "\r\nProxyName=127.0.0.1\r\nUserName=" + user +
                 "\r\nUserPass=" + encoded + "\r\n");
}

std::vector<std::string> ZibTest::logged() const {
  process_logger()->flush();
  return kq::testing::log_texts(host(kLogFile));
}

std::vector<std::string> ZibTest::logged_starting(const std::string& start) const {
  std::vector<std::string> found;
  for (const std::string& line : logged()) {
    const size_t colon = line.find(": ");
    if (colon != std::string::npos && line.compare(colon + 2, start.size(), start) == 0)
      found.push_back(line.substr(colon + 2));
  }
  return found;
}

tyk::zib::service_id sid(uint8_t a, uint8_t b, uint8_t c) { return tyk::zib::service_id{{a, b, c}}; }

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::vector<char> bytes(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

}  // namespace zib_test
