// A machine whose system folder holds the routing core, the serialization module, the task
// core and the log module, with the process log in a file the tests read (every level);
// a notifier double with two networks at hand; and the requests and events of the engine
// as the in-process router carries them.
#pragma once
#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "event_routing/json_handlers.h"
#include "kq/testing/arrivals.h"
#include "kq/testing/machine_test.h"
#include "log/log.h"
#include "nevo_testing/notifier_double.h"
#include "nevo_testing/records.h"

namespace nevo_services_test {

struct answer {
  bool processed = false;
  Json::Value reply;
  Json::Value error;
};

class ServicesTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override;
  void SetUp() override;

  // Sends the request with a "json" copy of the arguments (none: no data at all).
  static answer send(const std::string& path, const Json::Value* arguments,
                     const tyk::event_routing::routing_parameters& parameters = {});
  static answer send(const std::string& path, const Json::Value& arguments) { return send(path, &arguments); }

  // "<level> <tag>: <text>" of each line of the process log.
  std::vector<std::string> logged() const;
  size_t count_logged(const std::string& text) const;
  std::shared_ptr<tyk::log::ILogger> process_logger() const;

  std::shared_ptr<nevo_testing::notifier_double> notifier_ = std::make_shared<nevo_testing::notifier_double>();
};

// One line of JSON with sorted keys, to compare values whatever their number types.
std::string compact(const Json::Value& value);

// The events of a name pattern as they arrive: name and payload.
class EventListener : public tyk::event_routing::JsonHandlers {
 public:
  explicit EventListener(const std::string& pattern);
  ~EventListener() override { clear(); }

  kq::testing::Arrivals<std::pair<std::string, Json::Value>> events;

 private:
  void on_event(const std::string& name, const Json::Value& payload, const tyk::event_routing::routing_parameters&);
};

}  // namespace nevo_services_test
