#include "services_fixture.h"

#include <algorithm>

#include "event_routing/requests.h"
#include "event_routing/routing_module.h"
#include "kq/testing/log_file.h"
#include "log/tests/process_logger.h"
#include "serialization/data_holders.h"
#include "utils/json_helpers.h"

namespace nevo_services_test {

namespace {
constexpr wchar_t kLogFile[] = L"C:\\ProgramData\\nevo\\services.log";
}

std::string compact(const Json::Value& value) { return tyk::json::to_compact_string(value); }

Json::Value ServicesTest::image_overrides() const {
  return kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\System32",
      "names": ["tykloader", "tykjournal", "tykserdes", "tykrouter", "tyktaskrun", "tykthreadstats"]}]})");
}

void ServicesTest::SetUp() {
  MachineTest::SetUp();
  tyk::log::set_log_file(kLogFile);
  process_logger()->set_level(0);
}

answer ServicesTest::send(const std::string& path, const Json::Value* arguments,
                          const tyk::event_routing::routing_parameters& parameters) {
  tyk::event_routing::data_holder input;
  if (arguments) input = tyk::serialization::make_json_data_holder(*arguments);
  tyk::event_routing::mutable_data_holder output, error;
  answer a;
  a.processed = tyk::event_routing::send_request(path, input, output, error, parameters);
  Json::Value buffer;
  if (const Json::Value* reply = tyk::event_routing::data_as_json(output, buffer, {})) a.reply = *reply;
  if (const Json::Value* failure = tyk::event_routing::data_as_json(error, buffer, {})) a.error = *failure;
  return a;
}

std::vector<std::string> ServicesTest::logged() const {
  process_logger()->flush();
  return kq::testing::log_texts(host(kLogFile));
}

size_t ServicesTest::count_logged(const std::string& text) const {
  const auto lines = logged();
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

std::shared_ptr<tyk::log::ILogger> ServicesTest::process_logger() const { return tyk::log::testing::process_logger(); }

EventListener::EventListener(const std::string& pattern) {
  AddJsonEventHandler<EventListener>(pattern, &EventListener::on_event, nullptr, "nevo services test");
}

void EventListener::on_event(const std::string& name, const Json::Value& payload,
                             const tyk::event_routing::routing_parameters&) {
  events.add({name, payload});
}

}  // namespace nevo_services_test
