// The owner text of registrations made without one.
#include <gtest/gtest.h>
#include <windows.h>

#include "kq/testing/machine_test.h"
#include "mi/module_description.h"
#include "utils/string_conv.h"

namespace {

class ModuleDescriptionTest : public kq::testing::MachineTest {};

TEST_F(ModuleDescriptionTest, NamesTheProgramUnlessATextIsGiven) {
  wchar_t path[MAX_PATH] = {};
  // A null module names the program, which holds the function under test, so both calls give the
  // same path.
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  EXPECT_EQ(tyk::mi::current_module_description(""), "Module: " + to_narrow(std::wstring(path)));
  // A non-empty text comes back unchanged, without the prefix.
  EXPECT_EQ(tyk::mi::current_module_description("x"), "x");
}

}  // namespace
