// A machine on which this test program runs from the product's folder beside the maker's
// libraries (log, settings, routing core, tasks), with up to three loopback NTP servers on
// 127.0.0.1, 127.0.0.2 and 127.0.0.3 on the port the services file names for "ntp", and
// the process log in a file the tests read, every level admitted.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_routing/json_handlers.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/net/ntp_server.h"

namespace ntp_time_test {

// 2030-01-01 00:00:00 UTC, inside the module's window.
inline constexpr int64_t kBase = 1893456000;

// Publishes the settings module's store folders (the defaults: the image's config.def in
// the product's setup folder) and initialises it, as the service's settings service does.
void publish_settings_folders();

// Answers "app.nevo.global.get_connectivity" with the reply it holds.
class ConnectivityResponder : public tyk::event_routing::JsonHandlers {
 public:
  explicit ConnectivityResponder(Json::Value reply);
  ~ConnectivityResponder() override { clear(); }
  void set_reply(Json::Value reply);
  int asked() const { return asked_.load(); }

 private:
  void Answer(const Json::Value&, Json::Value& result, Json::Value&);

  std::mutex lock_;
  Json::Value reply_;
  std::atomic<int> asked_{0};
};

class NtpTimeTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override;
  void SetUp() override;

  // Servers on 127.0.0.1 ... 127.0.0.<count>, one port, named "ntp" in the services file;
  // each answers `kBase + offset` seconds as both its receive and transmit time.
  void start_servers(const std::vector<int64_t>& offsets);
  kq::testing::net::NtpServer& server(size_t index) { return *servers_.at(index); }
  // "NtpHostNames" of the defaults.
  void set_hosts(const std::wstring& hosts) const;
  // "<level> <tag>: <text>" of each line of the process log.
  std::vector<std::string> logged() const;
  // How many lines of the log begin so.
  size_t count_logged(const std::string& start) const;

 private:
  std::vector<std::unique_ptr<kq::testing::net::NtpServer>> servers_;
};

}  // namespace ntp_time_test
