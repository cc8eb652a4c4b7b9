/*
 * Tests the dorvak reporter and the report messages it carries. The protobuf messages are checked
 * byte for byte, send_report is checked to store exactly one telemetry record, and a configured
 * report version that does not match is checked to drop reports. records() reads the stored
 * records back through the kqmachine telemetry tool, one JSON value per output line.
 */
#include "dorvak_reporter.h"

#include <json/reader.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "kq/machine/machine.h"
#include "messaging_fixture.h"
#include "tyk/framework/gpb/opm/opm_reports.pb.h"
#include "utils/base64.h"

namespace {

using opm_test::hex;

using namespace com::zentu::analytics::payload::opm;

// Builds the common envelope that every report message embeds.
OpmEnvelope envelope(int64_t version, int64_t time) {
  OpmEnvelope made;
  made.set_definitions_version(version);
  made.set_report_time(time);
  return made;
}

class OpmReportsTest : public opm_test::MessagingTest {
 protected:
  // The telemetry client's records.
  std::vector<Json::Value> records() const {
    std::string output;
    EXPECT_EQ(run_tool("kqmachine telemetry", &output), 0);
    std::vector<Json::Value> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      Json::Value record;
      // A line that does not parse as JSON is skipped rather than failing the test.
      if (std::istringstream(line) >> record) found.push_back(record);
    }
    return found;
  }
};

// Setting failure_reason to an empty string makes the serialized bytes longer than leaving it
// unset, so a field is written by presence even when its value is empty.
TEST_F(OpmReportsTest, ReportsSerialiseWithPresenceNotValue) {
  OpmEvent event;
  *event.mutable_envelope() = envelope(7, 300);
  event.set_event_name("a");
  EXPECT_EQ(hex(event.SerializeAsString()), "0A 05 08 07 10 AC 02 12 01 61");

  OpmValidation passed;
  *passed.mutable_envelope() = envelope(0, 1);
  passed.set_message_id("m");
  EXPECT_EQ(hex(passed.SerializeAsString()), "0A 04 08 00 10 01 12 01 6D");
  OpmValidation failed = passed;
  failed.set_failure_reason("");
  EXPECT_EQ(hex(failed.SerializeAsString()), "0A 04 08 00 10 01 12 01 6D 1A 00");
}

TEST_F(OpmReportsTest, SendReportStoresOneRecordOfItsTypeAndBytes) {
  OpmEvent event;
  *event.mutable_envelope() = envelope(7, 300);
  event.set_event_name("a");
  const std::string bytes = event.SerializeAsString();
  // The product number given here comes back as the record's "product".
  auto reporter = tyk::opm::dorvak_reporter::factory().create(154, nullptr);
  reporter->send_report(tyk::opm::opm_event_report_type, std::vector<unsigned char>(bytes.begin(), bytes.end()));

  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  const Json::Value& report = stored[0]["report"];
  EXPECT_EQ(report["type"], kq::testing::json("[84, 2, 1]"));
  EXPECT_EQ(report["product"].asUInt(), 154u);
  EXPECT_EQ(report["payload_operation"].asInt(), 1);
  EXPECT_EQ(report["payload_kind"].asInt(), 1);
  // The record's payload is the Base64 of exactly the bytes handed to send_report.
  EXPECT_EQ(stored[0]["payload"]["base64"].asString(), tyk::base64::encode(reinterpret_cast<const uint8_t*>(bytes.data()), reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size()));
  EXPECT_EQ(logged_containing("Send report to dorvak failed."), 0u);
}

TEST_F(OpmReportsTest, AnEventOfAnotherVersionIsLoggedAndDropped) {
  // With the telemetry image set to a report_event_version the reporter does not match, both
  // send_report and send_report_variant log a failure and store nothing.
  kq::machine::set_meta(kq::machine::db(), "image.telemetry", R"({"report_event_version": 1})");
  auto reporter = tyk::opm::dorvak_reporter::factory().create(154, nullptr);
  reporter->send_report(tyk::opm::opm_validation_report_type, {1, 2, 3});
  reporter->send_report_variant(tyk::opm::opm_validation_report_type, {4});

  EXPECT_EQ(logged_containing("7 dorvak_rep: Send report to dorvak failed."), 2u);
  EXPECT_TRUE(records().empty());
}

}  // namespace
