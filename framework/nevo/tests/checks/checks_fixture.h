// A machine whose internet checks reach only this test's loopback servers: the check
// settings name them, the hosts file names the probe and geolocation hosts, and the
// machine's ICMP table answers pings. A recording classic logger stands in for the
// engine's.
#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "host_logger.h"
#include "kq/testing/machine_test.h"
#include "tyk/framework/nevo/ip_addr.h"

namespace nevo_test {

inline constexpr char kProbeHost[] = "ncc.test.example";
inline constexpr char kGeoHost[] = "geo.test.example";

class ChecksTest : public kq::testing::MachineTest {
 protected:
  void SetUp() override;

  // HKLM "SOFTWARE\Zentu Software\Nevo" (32-bit view).
  void set_setting(const wchar_t* name, const std::wstring& text) const;
  void set_setting(const wchar_t* name, DWORD value) const;
  void set_ping_targets(const std::vector<std::wstring>& targets) const;
  // The machine's hosts file, one "address name" a line.
  void set_hosts(const std::string& lines) const;
  // Probe and geolocation hosts on 127.0.0.1 and ::1.
  void name_check_hosts() const;

  // The recorded classic lines that contain `text`.
  std::vector<std::string> lines_with(const std::string& text) const;

  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>(0);
};

ip::addr address(const char* text);

}  // namespace nevo_test
