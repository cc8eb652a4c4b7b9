// A machine on which this test program is a 32-bit program of the product, in its
// program folder beside the maker's libraries (as the service is), with its log in a
// file the tests read; the probe program lives there too.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "kq/testing/event.h"
#include "kq/testing/eventually.h"
#include "kq/testing/hold.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"
#include "standalone/settings_svc.h"

namespace standalone_test {

constexpr DWORD kPatience = 20000;  // ms: a bounded wait that never runs out in a passing test
constexpr wchar_t kProductKey[] = L"Software\\Zentu Software\\Kilnquest";
constexpr wchar_t kDataFolder[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest";
constexpr wchar_t kProgramFolder[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest";
constexpr wchar_t kLogFile[] = L"C:\\ProgramData\\standalone\\test.log";

class StandaloneTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override;
  // More of the image, merged into the overrides ("programs" and "libraries" are taken).
  virtual Json::Value extra_image() const { return Json::Value(Json::objectValue); }
  void SetUp() override;
  // "<level> <tag>: <text>" of each line of this process's log.
  std::vector<std::string> logged() const;
  // The telemetry client's records as kqmachine prints them, oldest first.
  std::vector<Json::Value> telemetry() const;
  // The probe program, run to its end; its standard output.
  std::string probe(const std::string& arguments, int expected_exit = 0) const;
  std::string host_file(const std::wstring& path) const;
};

// The same machine with a settings service of this process, as the service starts it.
class ServiceTest : public StandaloneTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<tyk::standalone::SettingsSvc> service;
};

using kq::testing::Event;
using kq::testing::Hold;
using kq::testing::eventually;

}  // namespace standalone_test
