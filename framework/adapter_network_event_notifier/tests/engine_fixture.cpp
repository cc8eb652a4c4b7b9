#include "engine_fixture.h"

#include <ws2tcpip.h>

#include <algorithm>

#include "kq/testing/log_file.h"
#include "log/tests/process_logger.h"
#include "tyk/framework/nevo/nevo_values.h"

namespace nevo_engine_test {

namespace {

constexpr wchar_t kLogFile[] = L"C:\\ProgramData\\nevo\\engine.log";

void merge(Json::Value& into, const Json::Value& from) {
  for (const auto& name : from.getMemberNames()) {
    if (into[name].isObject() && from[name].isObject()) merge(into[name], from[name]);
    else into[name] = from[name];
  }
}

}  // namespace

ip::addr address(const char* text) {
  ip::addr a;
  std::wstring wide(text, text + std::char_traits<char>::length(text));
  if (InetPtonW(AF_INET, wide.c_str(), a.bytes) == 1) a.family = AF_INET;
  else if (InetPtonW(AF_INET6, wide.c_str(), a.bytes) == 1) a.family = AF_INET6;
  return a;
}

std::string mac_text(const ip::macaddr_lite& mac) { return tyk::nevo::mac_to_string(mac); }

Json::Value EngineTest::image_overrides() const {
  Json::Value base = kq::testing::json(R"({
    "programs": [{"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\framework_adapter_network_event_notifier_tests.exe",
                  "target": "framework_adapter_network_event_notifier_tests"}],
    "libraries": [{"folder": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest",
                   "names": ["tykloader", "tykjournal", "tyktaskrun", "tykthreadstats"]}]
  })");
  merge(base, extra_image());
  return base;
}

void EngineTest::SetUp() {
  MachineTest::SetUp();
  tyk::log::set_log_file(kLogFile);
  process_logger()->set_level(0);
}

std::vector<std::string> EngineTest::logged() const {
  process_logger()->flush();
  return kq::testing::log_texts(host(kLogFile));
}

size_t EngineTest::count_logged(const std::string& text) const {
  const auto lines = logged();
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

std::shared_ptr<tyk::log::ILogger> EngineTest::process_logger() const { return tyk::log::testing::process_logger(); }

std::shared_ptr<tyk::nevo::mac_resolver_intf> EngineTest::make_resolver() {
  return tyk::nevo::mac_resolver::factory().create(process_logger(), {});
}

void AdapterRecorder::on_adapter_changed(const tyk::nevo::adapter& previous, const tyk::nevo::adapter& current) {
  {
    std::lock_guard<std::mutex> hold(lock);
    changes.emplace_back(previous, current);
  }
  events.add("changed " + std::to_string(current.luid));
}

void AdapterRecorder::on_adapter_added(const tyk::nevo::adapter& record) { events.add("added " + std::to_string(record.luid)); }

void AdapterRecorder::on_adapter_deleted(const tyk::nevo::adapter& record) {
  events.add("deleted " + std::to_string(record.luid));
}

std::string describe(const tyk::nevo::route_record& r) {
  return std::to_string(r.luid) + " /" + std::to_string(r.destination_prefix_length) + " " + r.next_hop.to_string() + " m" +
         std::to_string(r.metric);
}

void RouteRecorder::on_route_record_changed(const tyk::nevo::route_record& previous, const tyk::nevo::route_record& current) {
  events.add("changed " + describe(previous) + " -> " + describe(current));
}
void RouteRecorder::on_route_record_added(const tyk::nevo::route_record& record) { events.add("added " + describe(record)); }
void RouteRecorder::on_route_record_deleted(const tyk::nevo::route_record& record) {
  events.add("deleted " + describe(record));
}
void RouteRecorder::on_best_default_route_changed(const tyk::nevo::route_record& record, ADDRESS_FAMILY family) {
  events.add("best " + std::to_string(family) + " " + (record.luid ? record.next_hop.to_string() : std::string("none")));
}

}  // namespace nevo_engine_test
