/*
 * Builds the machine image that the fixtures run on and gives tests their views of that machine.
 * The image lists both test programs and four libraries under the 32-bit program folder, then
 * merges in the subclass's extra_image members. SetUp points the log at kLogFile after
 * MachineTest::SetUp has run. ServiceTest builds its SettingsSvc only after that and drops it
 * before the base TearDown. The helpers run tools to their end and check exit codes with non-fatal
 * expectations, so a failing run still hands back its output.
 */
#include "standalone_fixture.h"

#include <json/reader.h>

#include <sstream>

#include "kq/testing/log_file.h"
#include "log/log.h"

// A 32-bit program, as the service is: it reads the product's key in the 32-bit view.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace standalone_test {

Json::Value StandaloneTest::image_overrides() const {
  const std::string folder = "C:\\Program Files (x86)\\Zentu Software\\Kilnquest";
  Json::Value image(Json::objectValue);
  for (const char* program : {"framework_standalone_tests", "fw_standalone_probe"}) {
    Json::Value entry;
    entry["path"] = folder + "\\" + program + ".exe";
    entry["target"] = program;
    image["programs"].append(entry);
  }
  Json::Value libraries;
  libraries["folder"] = folder;
  for (const char* name : {"tykloader", "tykjournal", "tykbasics", "tykconfstore"}) libraries["names"].append(name);
  image["libraries"].append(libraries);
  Json::Value extra = extra_image();
  // Each member is assigned, not merged, so an extra key named "programs" or "libraries" would
  // replace the entries built above.
  for (const auto& name : extra.getMemberNames()) image[name] = extra[name];
  return image;
}

void StandaloneTest::SetUp() {
  MachineTest::SetUp();
  tyk::log::set_log_file(kLogFile);
}

void ServiceTest::SetUp() {
  StandaloneTest::SetUp();
  service = std::make_unique<tyk::standalone::SettingsSvc>(tyk::standalone::Paths(kProductKey), L"zentu-kq");
}

void ServiceTest::TearDown() {
  // The service is destroyed first, before the base fixture's teardown runs on the machine it was
  // built on.
  service.reset();
  StandaloneTest::TearDown();
}

std::vector<std::string> StandaloneTest::logged() const { return kq::testing::log_texts(host(kLogFile)); }

std::string StandaloneTest::probe(const std::string& arguments, int expected_exit) const {
  std::string output;
  // EXPECT rather than ASSERT: a wrong exit code fails the test, shows the output in the message,
  // and the output is still returned.
  EXPECT_EQ(run_tool("fw_standalone_probe " + arguments, &output), expected_exit) << output;
  return output;
}

std::vector<Json::Value> StandaloneTest::telemetry() const {
  std::string output;
  EXPECT_EQ(run_tool("kqmachine telemetry", &output), 0);
  std::vector<Json::Value> records;
  std::istringstream lines(output);
  std::string line;
  // Each output line is parsed as one JSON record; a line that fails to parse still gets appended
  // after the failed expectation names it.
  while (std::getline(lines, line)) {
    Json::Value record;
    std::istringstream in(line);
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &record, &errors)) << line;
    records.push_back(record);
  }
  return records;
}

std::string StandaloneTest::host_file(const std::wstring& path) const { return host(path); }

}  // namespace standalone_test
