#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "kq/machine/machine.h"

// A test that reaches the machine without a fixture of its own gets one machine for the
// program, made in the temp folder when first used and removed at the end: never the
// default machine in the source tree, which may be a developer's, or not writable to the
// user running the tests.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string made;
  if (!std::getenv("KILNQUEST_MACHINE")) {
    std::error_code ec;
    std::string folder = (std::filesystem::temp_directory_path(ec) / "kqmachine-XXXXXX").string();
    if (!ec && mkdtemp(folder.data())) {
      made = folder;
      setenv("KILNQUEST_MACHINE", made.c_str(), 1);
    }
  }
  const int result = RUN_ALL_TESTS();
  if (!made.empty()) {
    kq::machine::detach();
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  }
  return result;
}
