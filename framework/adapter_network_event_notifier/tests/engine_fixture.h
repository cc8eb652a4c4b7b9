// A machine on which this test program is a program of the product, beside the maker's log
// and task libraries, with the process log in a file the tests read (every level), and the
// engine's parts built on it; plus recorders of what the managers report.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kq/testing/arrivals.h"
#include "kq/testing/eventually.h"
#include "kq/testing/machine_test.h"
#include "log/log.h"
#include "tyk/framework/nevo/adapter_manager.h"
#include "tyk/framework/nevo/mac_resolver.h"
#include "tyk/framework/nevo/route_manager.h"

namespace nevo_engine_test {

// LUIDs of the default image's adapters.
constexpr ULONG64 kLoopback = 24ull << 48;
constexpr ULONG64 kWifi = (71ull << 48) | (1ull << 24);
constexpr ULONG64 kEthernet = (6ull << 48) | (1ull << 24);

inline NET_LUID luid_of(ULONG64 value) {
  NET_LUID l;
  l.Value = value;
  return l;
}
ip::addr address(const char* text);
std::string mac_text(const ip::macaddr_lite& mac);

class EngineTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override;
  // What a test adds to the image (objects member by member, arrays replaced).
  virtual Json::Value extra_image() const { return Json::Value(Json::objectValue); }
  void SetUp() override;

  // "<level> <tag>: <text>" of each line of the process log.
  std::vector<std::string> logged() const;
  // How many lines contain `text`.
  size_t count_logged(const std::string& text) const;
  std::shared_ptr<tyk::log::ILogger> process_logger() const;

  std::shared_ptr<tyk::nevo::mac_resolver_intf> make_resolver();
};

// What an adapter manager reported, as "added <luid>", "deleted <luid>", "changed <luid>".
class AdapterRecorder : public tyk::nevo::adapter_change_handler {
 public:
  void on_adapter_changed(const tyk::nevo::adapter& previous, const tyk::nevo::adapter& current) override;
  void on_adapter_added(const tyk::nevo::adapter& record) override;
  void on_adapter_deleted(const tyk::nevo::adapter& record) override;

  kq::testing::Arrivals<std::string> events;
  std::mutex lock;
  std::vector<std::pair<tyk::nevo::adapter, tyk::nevo::adapter>> changes;  // previous, current
};

// What a route manager reported: "added|deleted <luid> /<prefix> <next hop> m<metric>",
// "changed <luid> m<old>->m<new>", "best <family> <next hop or none>".
class RouteRecorder : public tyk::nevo::route_change_event_handler {
 public:
  void on_route_record_changed(const tyk::nevo::route_record& previous, const tyk::nevo::route_record& current) override;
  void on_route_record_added(const tyk::nevo::route_record& record) override;
  void on_route_record_deleted(const tyk::nevo::route_record& record) override;
  void on_best_default_route_changed(const tyk::nevo::route_record& record, ADDRESS_FAMILY family) override;

  kq::testing::Arrivals<std::string> events;
};

std::string describe(const tyk::nevo::route_record& r);

}  // namespace nevo_engine_test
