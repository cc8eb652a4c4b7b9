// A machine test whose thread is in the multithreaded apartment for the test's length.
#pragma once
#include <objbase.h>

#include <gtest/gtest.h>

#include "kq/testing/machine_test.h"

namespace kq::testing {

class ComMachineTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    MachineTest::TearDown();
  }
};

}  // namespace kq::testing
