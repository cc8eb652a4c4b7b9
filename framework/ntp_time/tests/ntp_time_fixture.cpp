/*
 * Prepares the machine for the network-time tests: SetUp sends the process log to a file with
 * every level admitted, then publishes the settings folders. start_servers binds the loopback NTP
 * servers to one shared port and names that port "ntp" in the services file. The log readers flush
 * the logger before reading that file back. ConnectivityResponder answers the connectivity request
 * with a reply the tests can swap mid-test, and counts each request.
 */
#include "ntp_time_fixture.h"

#include <algorithm>

#include "kq/testing/log_file.h"
#include "log/log.h"
#include "log/tests/process_logger.h"
#include "standalone/settings_config.h"
#include "standalone/settings_module.h"
#include "utils/critical_section_lock.h"

namespace ntp_time_test {

namespace {

// The file that logged() and count_logged() read back, in the folder the settings store is
// published to.
constexpr wchar_t kLogFile[] = L"C:\\ProgramData\\ntp_time\\test.log";

using tyk::log::testing::process_logger;

}  // namespace

ConnectivityResponder::ConnectivityResponder(Json::Value reply) : reply_(std::move(reply)) {
  // Registers Answer as the handler of the connectivity request.
  AddJsonRequestHandler("app.nevo.global.get_connectivity", &ConnectivityResponder::Answer, "connectivity responder");
}

void ConnectivityResponder::set_reply(Json::Value reply) {
  std::lock_guard hold(lock_);
  reply_ = std::move(reply);
}

void ConnectivityResponder::Answer(const Json::Value&, Json::Value& result, Json::Value&) {
  std::lock_guard hold(lock_);
  // Counted under the same lock as the copy, so asked() includes every answered request.
  ++asked_;
  result = reply_;
}

Json::Value NtpTimeTest::image_overrides() const {
  return kq::testing::json(R"({
    "programs": [{"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\framework_ntp_time_tests.exe",
                  "target": "framework_ntp_time_tests"}]
  })");
}

void NtpTimeTest::SetUp() {
  // The machine is set up first; the log and the settings are set up on it afterwards.
  MachineTest::SetUp();
  tyk::log::set_log_file(kLogFile);
  process_logger()->set_level(0);
  publish_settings_folders();
}

void publish_settings_folders() {
  // As the service's settings service does at its start.
  tyk::settings::SettingsConfig config;
  config.StorePathIni = L"C:\\ProgramData\\ntp_time";
  config.StorePathDef = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup";
  {
    tyk::critical_section_lock hold(config.lock());
    config.Save();
  }
  // Initialised only after the folders are saved, in the same order the service's settings service
  // uses.
  tyk::settings::detail::settings_module()->Initialize(1);
}

void NtpTimeTest::start_servers(const std::vector<int64_t>& offsets) {
  const std::vector<std::string> addresses{"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  servers_ = kq::testing::net::NtpServer::on_one_port({addresses.begin(), addresses.begin() + offsets.size()});
  for (size_t i = 0; i < offsets.size(); ++i) {
    const uint64_t stamp = kq::testing::net::NtpServer::timestamp(kBase + offsets[i]);
    servers_[i]->answer(stamp, stamp);
  }
  // All servers share one port, so the first server's port names "ntp" for all of them.
  write_file(L"C:\\Windows\\System32\\drivers\\etc\\services",
             "ntp " + std::to_string(servers_.front()->port()) + "/udp\r\n");
}

void NtpTimeTest::set_hosts(const std::wstring& hosts) const {
  ASSERT_EQ(tyk::settings::detail::settings_module()->SetString(L"zedef://config/common/NtpHostNames", hosts), 0);
}

std::vector<std::string> NtpTimeTest::logged() const {
  // Flushed first so that lines still buffered reach the file before it is read.
  process_logger()->flush();
  return kq::testing::log_texts(host(kLogFile));
}

size_t NtpTimeTest::count_logged(const std::string& start) const {
  auto lines = logged();
  // rfind from position 0 can only match at the start, so this is a prefix test.
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; }));
}

}  // namespace ntp_time_test
