/*
 * Prepares each kelvaransync test machine: the test binary as a program image, the test CA added
 * to the machine's roots, and the process log sent to a fixed file with the logger's level set to
 * 0. The helpers read that file back and write or delete the debug switch under the product key.
 */
#include "kelvaransync_fixture.h"

#include <algorithm>

#include "kq/machine/certificates.h"
#include "kq/testing/log_file.h"
#include "kq/testing/net/test_ca.h"
#include "log/log.h"
#include "log/tests/process_logger.h"

namespace kelvaransync_test {

namespace {

constexpr wchar_t kLogFile[] = L"C:\\ProgramData\\kelvaran\\test.log";

using tyk::log::testing::process_logger;

}  // namespace

Json::Value KelvaranTest::image_overrides() const {
  return kq::testing::json(R"({
    "programs": [{"path": "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\framework_kelvaransync_tests.exe",
                  "target": "framework_kelvaransync_tests"}]
  })");
}

void KelvaranTest::SetUp() {
  MachineTest::SetUp();
  kq::machine::certificates::add_roots(kq::testing::net::test_ca_pem());
  tyk::log::set_log_file(kLogFile);
  process_logger()->set_level(0);
}

std::vector<std::string> KelvaranTest::logged() const {
  // Flushing first makes lines logged just before the call show up in the file that is read.
  process_logger()->flush();
  return kq::testing::log_texts(host(kLogFile));
}

size_t KelvaranTest::count_logged(const std::string& line) const {
  auto lines = logged();
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

void KelvaranTest::set_debug(std::optional<DWORD> value) const {
  HKEY key = nullptr;
  // KEY_WOW64_32KEY selects the 32-bit registry view, the one named by kProductKey's comment,
  // whatever the test process's own bitness.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  if (value)
    RegSetValueExW(key, L"KelvaranDebug", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*value), sizeof(DWORD));
  else
    RegDeleteValueW(key, L"KelvaranDebug");
  RegCloseKey(key);
}

}  // namespace kelvaransync_test
