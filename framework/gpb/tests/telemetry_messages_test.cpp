// The telemetry messages on the wire (only set fields, in field-number order, enums
// checked against their ranges on parsing, what is out of range kept and written back)
// and as an event's payload.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "exceptions/exceptions.h"
#include "gpb/serialize_message.h"
#include "tyk/framework/gpb/dorvak_v4/activity.pb.h"
#include "tyk/framework/gpb/dorvak_v4/heartbeat.pb.h"
#include "tyk/framework/gpb/dorvak_v4/install.pb.h"
#include "tyk/framework/gpb/dorvak_v4/uninstall.pb.h"
#include "tyk/framework/gpb/dorvak_v4/update.pb.h"
#include "tyk/framework/gpb/kilnquest/kilnquest.pb.h"
#include "tyk/framework/gpb/unserialisable/required.pb.h"

namespace {

namespace proto = com::zentu::analytics::v4::proto;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(TelemetryMessages, WireFormOfWhatTheReportersFill) {
  proto::KilnquestStats empty_stats;

  proto::KilnquestStats two_batteries;
  two_batteries.add_info()->set_rate(1);
  two_batteries.add_info()->set_rate(2);

  proto::BatteryInfo battery;
  battery.set_battery_id("B");
  battery.set_rate(-1);

  proto::Install install;
  install.set_operation(proto::INSTALL);

  proto::Heartbeat heartbeat;
  heartbeat.set_uptime(0);

  proto::Update update;
  update.set_state(proto::UPDATE_FINISHED);
  update.set_kind(proto::UPDATE_KIND_1);

  proto::Uninstall uninstall;
  uninstall.set_operation(proto::UNINSTALL);

  proto::Activity activity;
  activity.mutable_object();  // present though empty

  struct Case {
    const char* what;
    std::string wire;
    std::string expected;
  } cases[] = {
      {"statistics with nothing set", empty_stats.SerializeAsString(), ""},
      {"two battery records in list order", two_batteries.SerializeAsString(),
       bytes({0x5A, 0x02, 0x10, 0x01, 0x5A, 0x02, 0x10, 0x02})},
      {"battery: rate (negative: ten bytes) before battery_id, declared first", battery.SerializeAsString(),
       bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x3A, 0x01, 'B'})},
      {"install of INSTALL", install.SerializeAsString(), bytes({0x08, 0x01})},
      {"install with nothing set", proto::Install().SerializeAsString(), ""},
      {"heartbeat with uptime 0", heartbeat.SerializeAsString(), bytes({0x08, 0x00})},
      {"update", update.SerializeAsString(), bytes({0x08, 0x03, 0x10, 0x01})},
      {"uninstall", uninstall.SerializeAsString(), bytes({0x08, 0x01})},
      {"an empty sub-message is written", activity.SerializeAsString(), bytes({0x12, 0x00})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.wire, c.expected) << c.what;

  EXPECT_EQ(proto::Install().operation(), proto::INSTALL);
  EXPECT_EQ(proto::Update().state(), proto::UPDATE_STARTING);
  EXPECT_EQ(proto::Uninstall().operation(), proto::UNINSTALL);
  EXPECT_EQ(proto::HeartbeatWinAV().state(), proto::WIN_AV_STATE_0);
}

// Parses the wire into a new message of type M; whether `present` says the field was set,
// and what the message writes again.
template <class M, class Present>
void expect_parsed(const char* what, const std::string& wire, Present present, bool set) {
  M message;
  ASSERT_TRUE(message.ParseFromString(wire)) << what;
  EXPECT_EQ(present(message), set) << what;
  EXPECT_EQ(message.SerializeAsString(), wire) << what;
}

TEST(TelemetryMessages, EnumValuesOutOfRangeStayUnknownAndAreWrittenBack) {
  auto install = [](const proto::Install& m) { return m.has_operation(); };
  auto win_av = [](const proto::HeartbeatWinAV& m) { return m.has_state(); };
  auto state = [](const proto::Update& m) { return m.has_state(); };
  auto kind = [](const proto::Update& m) { return m.has_kind(); };
  auto stage = [](const proto::Update& m) { return m.has_stage(); };
  auto uninstall = [](const proto::Uninstall& m) { return m.has_operation(); };

  expect_parsed<proto::Install>("install 0", bytes({0x08, 0x00}), install, false);
  expect_parsed<proto::Install>("install 1", bytes({0x08, 0x01}), install, true);
  expect_parsed<proto::Install>("install 10", bytes({0x08, 0x0A}), install, true);
  expect_parsed<proto::Install>("install 11", bytes({0x08, 0x0B}), install, false);
  expect_parsed<proto::HeartbeatWinAV>("av state 0", bytes({0x08, 0x00}), win_av, true);
  expect_parsed<proto::HeartbeatWinAV>("av state 3", bytes({0x08, 0x03}), win_av, true);
  expect_parsed<proto::HeartbeatWinAV>("av state 4", bytes({0x08, 0x04}), win_av, false);
  expect_parsed<proto::Update>("update state 4", bytes({0x08, 0x04}), state, true);
  expect_parsed<proto::Update>("update state 5", bytes({0x08, 0x05}), state, false);
  expect_parsed<proto::Update>("update kind 3", bytes({0x10, 0x03}), kind, true);
  expect_parsed<proto::Update>("update kind 4", bytes({0x10, 0x04}), kind, false);
  expect_parsed<proto::Update>("update stage 3", bytes({0x18, 0x03}), stage, true);
  expect_parsed<proto::Update>("update stage 4", bytes({0x18, 0x04}), stage, false);
  expect_parsed<proto::Uninstall>("uninstall 2", bytes({0x08, 0x02}), uninstall, true);
  expect_parsed<proto::Uninstall>("uninstall 3", bytes({0x08, 0x03}), uninstall, false);

  proto::Install unknown;
  ASSERT_TRUE(unknown.ParseFromString(bytes({0x08, 0x00})));
  EXPECT_EQ(unknown.operation(), proto::INSTALL);
  // Clearing drops what was kept.
  unknown.Clear();
  EXPECT_EQ(unknown.SerializeAsString(), "");
}

TEST(TelemetryMessages, LiteMessagesNameTheirTypes) {
  EXPECT_EQ(proto::Heartbeat().GetTypeName(), "com.zentu.analytics.v4.proto.Heartbeat");
  EXPECT_EQ(proto::HeartbeatVPN().GetTypeName(), "com.zentu.analytics.v4.proto.HeartbeatVPN");
  EXPECT_EQ(proto::InstallError().GetTypeName(), "com.zentu.analytics.v4.proto.InstallError");
  EXPECT_EQ(proto::UpdateTargetVersion().GetTypeName(), "com.zentu.analytics.v4.proto.UpdateTargetVersion");
  EXPECT_EQ(proto::UninstallError().GetTypeName(), "com.zentu.analytics.v4.proto.UninstallError");
  // The full ones carry their descriptors.
  EXPECT_EQ(proto::KilnquestStats::descriptor()->FindFieldByName("info")->number(), 11);
  EXPECT_EQ(proto::ActivityCustom::descriptor()->FindFieldByName("f10")->number(), 20);
}

// An event that keeps what it is given.
class RecordedEvent final : public tyk::sdk::implements<RecordedEvent, tyk::event_manager::IEvent> {
 public:
  void Initialize(uint32_t, int32_t, int32_t) override {}
  void SetPayload(int32_t f, int32_t v, const std::vector<uint8_t>& b) override { record("bytes", f, v, b); }
  void SetEmptyPayload(int32_t f, int32_t v, const std::vector<uint8_t>& b) override { record("empty", f, v, b); }
  uint32_t GetProductCode() const override { return 0; }
  int32_t GetCategory() const override { return 0; }
  int32_t GetType() const override { return 0; }
  void GetPayload(int32_t&, int32_t&, std::vector<uint8_t>&) const override {}
  uint64_t GetCreationTime() const override { return 0; }

  std::string calls;

 private:
  void record(const char* kind, int32_t format, int32_t version, const std::vector<uint8_t>& payload) {
    calls += std::string(kind) + " " + std::to_string(format) + " " + std::to_string(version) + " " +
             std::string(payload.begin(), payload.end()) + ";";
  }
};

TEST(TelemetryMessages, AMessageBecomesTheEventsPayload) {
  proto::Install install;
  install.set_operation(proto::REPAIR);
  proto::KilnquestStats statistics;
  statistics.set_laptop_vendor("V");
  kq::gpb::test::Required missing;
  missing.set_other(1);

  struct Case {
    const char* what;
    const google::protobuf::MessageLite* lite;
    const google::protobuf::Message* full;
    std::string calls;  // empty: refused
  } cases[] = {
      {"lite", &install, nullptr, "bytes -1 1 " + bytes({0x08, 0x03}) + ";"},
      {"full", nullptr, &statistics, "bytes -1 1 " + bytes({0x0A, 0x01, 'V'}) + ";"},
      {"nothing set", nullptr, &proto::Activity::default_instance(), "empty -1 1 ;"},
      {"a required field missing", &missing, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto event = std::make_shared<RecordedEvent>();
    try {
      if (c.lite)
        tyk::protobuf::serialize_message(event, *c.lite);
      else
        tyk::protobuf::serialize_message(event, *c.full);
      EXPECT_FALSE(c.calls.empty()) << c.what << ": not refused";
      EXPECT_EQ(event->calls, c.calls) << c.what;
    } catch (const tyk::exceptions::error& e) {
      EXPECT_TRUE(c.calls.empty()) << c.what;
      EXPECT_STREQ(e.what(), "Cannot serialize GPB message (type kq.gpb.test.Required).") << c.what;
      EXPECT_EQ(event->calls, "") << c.what;
    }
  }
}

}  // namespace
