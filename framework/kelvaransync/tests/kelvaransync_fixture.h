// A machine on which this test program runs from the product's folder beside the maker's
// libraries (log, settings, routing core, tasks, name resolution), with the test CA among
// its roots and the process log in a file the tests read, every level admitted.
#pragma once
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "event_routing/json_handlers.h"
#include "kq/testing/machine_test.h"

namespace kelvaransync_test {

// The product's key (HKLM, 32-bit view).
inline constexpr wchar_t kProductKey[] = L"SOFTWARE\\Zentu Software\\Kilnquest";

class KelvaranTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override;
  void SetUp() override;
  // "<level> <tag>: <text>" of each line of the process log.
  std::vector<std::string> logged() const;
  // How many lines of the log read exactly so.
  size_t count_logged(const std::string& line) const;
  // The administrator's "KelvaranDebug" switch (none: the value is deleted).
  void set_debug(std::optional<DWORD> value) const;
};

// Answers the connectivity request with a fixed level for both families, so a gate made
// meanwhile starts as told.
class EngineAnswer : public tyk::event_routing::JsonHandlers {
 public:
  explicit EngineAnswer(int32_t level) : level_(level) {
    AddJsonRequestHandler("app.nevo.global.get_connectivity", &EngineAnswer::Answer, "connectivity responder");
  }

 private:
  void Answer(const Json::Value&, Json::Value& result, Json::Value&) {
    result["ipv4"] = level_;
    result["ipv6"] = level_;
  }
  int32_t level_;
};

}  // namespace kelvaransync_test
