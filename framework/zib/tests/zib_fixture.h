// A machine on which this test program runs from the product's folder beside the maker's
// libraries (log, settings), with a loopback DNS server the machine asks, the settings
// module's stores published, and the process log in a file the tests read, every level
// admitted. The push client's settings point at loopback names, and its time-outs record
// (a TXT record of the DNS server) keeps the waits short.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kq/testing/machine_test.h"
#include "kq/testing/net/dns_server.h"
#include "zib/zib_module.h"

namespace zib_test {

// The time-outs the tests run with unless they set their own: no waits but the keep-alive.
inline constexpr char kQuickTimeouts[] =
    "cwait=0-0,ctimeout=5-5,rwait=0-0,ewait=0-0,retry=0-0,kainterval=600-600,karetry=1-1";
inline constexpr char kServerListName[] = "_zib._tcp.push.test.";

class ZibTest : public kq::testing::MachineTest {
 protected:
  kq::testing::net::DnsServer dns;  // before the machine, which names it

  Json::Value image_overrides() const override;
  void SetUp() override;
  void TearDown() override;

  // A string setting of the defaults tree.
  void set_setting(const std::wstring& path, const std::string& value) const;
  // The push servers: one given directly (".host:port"), or the DNS name of SRV/TXT records.
  void set_server_list_name(const std::string& name) const;
  // The time-outs record that the DNS server answers.
  void set_timeouts(const std::string& text);
  // setup\Proxy.ini of the program folder.
  void write_proxy_ini(int type, uint16_t port, const std::string& user = "", const std::string& password = "") const;
  // "<level> <tag>: <text>" of each line of the process log.
  std::vector<std::string> logged() const;
  // The lines whose text (behind "<level> <tag>: ") begins so, in order.
  std::vector<std::string> logged_starting(const std::string& start) const;
  int timeouts_records_ = 0;
  // A module made now, as the process-wide one is made on first use.
  std::shared_ptr<tyk::zib::zib_module> make_module() const { return std::make_shared<tyk::zib::zib_module>(); }
};

// A client that is released when it goes.
struct client_release {
  void operator()(tyk::zib::client_holder_if* client) const { client->release(); }
};
using client_ptr = std::unique_ptr<tyk::zib::client_holder_if, client_release>;

tyk::zib::service_id sid(uint8_t a, uint8_t b, uint8_t c);
// The text of what `f` throws; empty when it returns.
std::string error_of(const std::function<void()>& f);
std::vector<char> bytes(const std::string& text);

}  // namespace zib_test
