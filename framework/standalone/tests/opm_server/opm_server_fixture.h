// A machine on which this test program is a 32-bit program of the product, in its
// program folder beside the maker's libraries (as the service is), with the process log
// in a file the tests read, every level admitted.
#pragma once
#include <json/value.h>

#include <string>
#include <vector>

#include "kq/testing/machine_test.h"

namespace opm_server_test {

constexpr wchar_t kProductKey[] = L"Software\\Zentu Software\\Kilnquest";
constexpr wchar_t kSetupFolder[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup";
constexpr wchar_t kDefinitionFile[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup\\opm.def";
constexpr wchar_t kEngineLog[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\opm.log";

class OpmServerTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override;
  void SetUp() override;
  // "<level> <tag>: <text>" of each line of the process log, or of the engine's log.
  std::vector<std::string> logged() const;
  std::vector<std::string> engine_logged() const;
  size_t count_logged(const std::string& line) const;
  bool has_logged(const std::string& line) const { return count_logged(line) > 0; }
  // The process log's bytes (a line may go on over several: an exception's text).
  std::string raw_log() const;
  // How many lines of the process log hold the text.
  size_t count_containing(const std::string& text) const;
};

// The Base64 text of the bytes, as the remote configuration stores a file.
std::string base64(const std::string& bytes);

}  // namespace opm_server_test
