// A machine on which this test program is the 32-bit service's program in the product's
// folder, with the paths and settings plug-ins registered as the service registers them,
// and a stand-in for the performance module that records completed profile changes.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <powrprof.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kq/testing/eventually.h"
#include "kq/testing/machine_test.h"
#include "mode_manager.h"
#include "standalone/library.h"
#include "standalone/settings_svc.h"
#include "vacant_plugin.h"

namespace power_test {

inline constexpr GUID kOwnScheme = {0xbb2365f7, 0x4447, 0x4a1b, {0x90, 0x9d, 0xa3, 0x0b, 0x20, 0x7b, 0x15, 0x1a}};
inline constexpr GUID kBalanced = GUID_TYPICAL_POWER_SAVINGS;
inline constexpr GUID kPowerSaver = GUID_MAX_POWER_SAVINGS;
inline constexpr GUID kHighPerformance = GUID_MIN_POWER_SAVINGS;
inline constexpr wchar_t kFirstLegacy[] = L"{c3e7a6be-7d42-4629-9c40-f01145d8d68d}";
inline constexpr wchar_t kSecondLegacy[] = L"{83469191-f81e-41d7-97f5-6ec6b92d198d}";
inline constexpr wchar_t kCurrentProfile[] = L"zecfg://usercfg/Performance/BatteryCurrentProfile";
inline constexpr wchar_t kUserDefaultScheme[] = L"zecfg://usercfg/Performance/UserDefaultScheme";

using kq_service_testing::VacantPlugin;

// The "Performance" plug-in as far as the mode manager sees it: it records each completed
// profile and can hold the switch thread inside a pass until released.
class CompletionSink : public tyk::standalone::ILibrary, public batt::IProfileChangeSink {
 public:
  std::wstring GetName() override { return L"Performance"; }
  void ProfileChangeCompleted(int32_t profile) override;

  // The next completion waits (inside the pass) until Release.
  void Hold();
  // True once a held pass has reached the sink.
  bool WaitUntilHeld();
  void Release();
  // Waits until `count` completions have come.
  bool WaitFor(size_t count);
  std::vector<int32_t> Completed();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int32_t> completed_;
  bool hold_ = false;
  bool held_ = false;
};

class PowerTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override;
  // Adds the service's own program and kqctl to the product's folder of an image made by
  // image_overrides, and the libraries the service loads beyond the fixture's.
  static void AddServiceProgram(Json::Value& image);
  void SetUp() override;
  void TearDown() override;

  // The manager as the performance module makes it; Stop destroys it.
  batt::ModeManager& Start();
  void Stop() { manager.reset(); }
  // Sets the target and waits until that pass has completed.
  void SwitchTo(int32_t profile);

  static GUID ActiveScheme();
  static bool SchemeExists(const GUID& scheme);
  static std::wstring FriendlyName(const GUID& scheme);
  // The scheme's AC / DC value index of a setting; 0xFFFFFFFF when it cannot be read.
  static DWORD AcValue(const GUID& scheme, const GUID& subgroup, const GUID& setting);
  static DWORD DcValue(const GUID& scheme, const GUID& subgroup, const GUID& setting);
  static GUID Guid(const wchar_t* text);
  // A scheme copied from Balanced under the given GUID.
  static void CreateScheme(const GUID& scheme);

  std::wstring SettingString(const wchar_t* path);
  uint32_t SettingDword(const wchar_t* path, uint32_t fallback = 0xFFFFFFFF);
  // Sets a value and waits until the change has reached every subscriber.
  void SetAndDrain(const wchar_t* path, uint32_t value);
  void Drain();
  // kqmachine, which must succeed.
  void Machine(const std::string& command);

  // "<level> <tag>: <text>" of each line of this process's log (text after the prefix).
  std::vector<std::string> Logged() const;
  bool LoggedLine(const std::string& text) const;
  size_t CountLogged(const std::string& text) const;

  std::shared_ptr<tyk::standalone::SettingsSvc> settings;
  std::shared_ptr<CompletionSink> sink;
  std::unique_ptr<batt::ModeManager> manager;
};

}  // namespace power_test
