/*
 * Prepares a test machine on which this test program runs from the product's program folder beside
 * the listed libraries, sends the process log to a file with every level admitted, and reads that
 * log back as whole lines, counts or raw bytes. SetUp runs the base setup before it redirects the
 * log. Each reader of the process log flushes the logger first, so lines written just before a
 * check are already in the file, while the engine's log is read as it stands. A Base64 helper
 * encodes raw bytes for configuration text.
 */
#include "opm_server_fixture.h"

#include <algorithm>

#include "kq/testing/log_file.h"
#include "log/log.h"
#include "log/tests/process_logger.h"
#include "utils/base64.h"

// A 32-bit program, as the service is: it reads the product's key in the 32-bit view.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace opm_server_test {

namespace {

constexpr wchar_t kLogFile[] = L"C:\\ProgramData\\opm_server\\test.log";

using tyk::log::testing::process_logger;

}  // namespace

Json::Value OpmServerTest::image_overrides() const {
  const std::string folder = "C:\\Program Files (x86)\\Zentu Software\\Kilnquest";
  Json::Value image(Json::objectValue);
  Json::Value program;
  program["path"] = folder + "\\framework_opm_server_tests.exe";
  program["target"] = "framework_opm_server_tests";
  image["programs"].append(program);
  Json::Value libraries;
  libraries["folder"] = folder;
  for (const char* name : {"tykloader", "tykjournal", "tykbasics", "tykconfstore", "tykserdes", "tykrouter",
                           "tykrouterrpc", "tyktaskrun", "tykthreadstats", "tykreport", "tyknetaddr"})
    libraries["names"].append(name);
  image["libraries"].append(libraries);
  return image;
}

void OpmServerTest::SetUp() {
  MachineTest::SetUp();
  tyk::log::set_log_file(kLogFile);
  process_logger()->set_level(0);
}

std::vector<std::string> OpmServerTest::logged() const {
  process_logger()->flush();
  return kq::testing::log_texts(host(kLogFile));
}

std::vector<std::string> OpmServerTest::engine_logged() const { return kq::testing::log_texts(host(kEngineLog)); }

size_t OpmServerTest::count_logged(const std::string& line) const {
  auto lines = logged();
  // Whole-line equality: the text must carry the level and the tag, as in "2 OPM: ...", while
  // count_containing matches any part of a line.
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

std::string OpmServerTest::raw_log() const {
  process_logger()->flush();
  return file_content(kLogFile);
}

size_t OpmServerTest::count_containing(const std::string& text) const {
  auto lines = logged();
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

std::string base64(const std::string& bytes) {
  auto first = reinterpret_cast<const uint8_t*>(bytes.data());
  return tyk::base64::encode(first, first + bytes.size());
}

}  // namespace opm_server_test
