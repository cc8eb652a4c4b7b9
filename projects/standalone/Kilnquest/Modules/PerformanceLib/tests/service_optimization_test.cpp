// The service optimisation on the machine's service control manager: Windows Update
// stopped and set to manual start by a saving profile and put back by profile 0, the
// cases it leaves alone, the record under the product's key that lets a later start or
// the uninstall command restore it, and the state text.
#include "optimization_fixture.h"
#include "optimization_records.h"
#include "kq/machine/service_control.h"
#include "kq/machine/services.h"
#include "kq/machine/text.h"
#include "restore_recorded.h"
#include "service_optimization.h"

namespace {

using namespace optimization_test;

constexpr wchar_t kBits[] = L"BITS";  // stopped, manual start in the image

class ServiceOptimizationTest : public OptimizationTest {
 protected:
  static OptimizationDescriptor ServiceRecord(const wchar_t* target) {
    OptimizationDescriptor record = Record(OptimizationTypeService);
    record.target = target;
    return record;
  }
  static std::unique_ptr<ServiceOptimization> Service(const wchar_t* target = kWindowsUpdate) {
    return std::make_unique<ServiceOptimization>(ServiceRecord(target));
  }
};

TEST_F(ServiceOptimizationTest, ASavingProfileStopsWindowsUpdateAndProfileZeroStartsItAgain) {
  ASSERT_EQ(ServiceState(kWindowsUpdate), static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_EQ(StartType(kWindowsUpdate), static_cast<DWORD>(SERVICE_AUTO_START));
  auto service = Build(Record(OptimizationTypeService));
  EXPECT_EQ(service->GetName(), L"SVC_wuauserv");
  EXPECT_EQ(service->GetGroup(), 2u);

  EXPECT_TRUE(service->Apply(1));
  EXPECT_EQ(ServiceState(kWindowsUpdate), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(StartType(kWindowsUpdate), static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_EQ(RecordOf(batt::records::kServices, kWindowsUpdate),
            L"flags::newStartType:3:newState:2:oldStartType:1:oldState:1:serviceName:wuauserv");
  // Profile 2 finds it stopped and manual already: nothing to change.
  EXPECT_FALSE(service->Apply(2));

  EXPECT_TRUE(service->Apply(0));
  EXPECT_EQ(ServiceState(kWindowsUpdate), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(StartType(kWindowsUpdate), static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(RecordOf(batt::records::kServices, kWindowsUpdate), L"");
  // Restored already.
  EXPECT_FALSE(service->Revert());
}

TEST_F(ServiceOptimizationTest, AStartTypeTheUserChangedMeanwhileIsLeftAlone) {
  auto service = Service();
  ASSERT_TRUE(service->Apply(1));
  SetStartType(kWindowsUpdate, SERVICE_DISABLED);
  EXPECT_FALSE(service->Apply(0));
  EXPECT_EQ(ServiceState(kWindowsUpdate), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(StartType(kWindowsUpdate), static_cast<DWORD>(SERVICE_DISABLED));
  // Nothing is left to restore for a later start either.
  EXPECT_EQ(RecordOf(batt::records::kServices, kWindowsUpdate), L"");
}

TEST_F(ServiceOptimizationTest, ServicesThatNeedNoChangeAreNeitherChangedNorRecorded) {
  struct Case {
    const wchar_t* target;
    DWORD startType;  // set before the profile
    bool applied;
    DWORD startAfter;
  } cases[] = {
      {kBits, SERVICE_DEMAND_START, false, SERVICE_DEMAND_START},  // stopped and manual
      {kBits, SERVICE_DISABLED, true, SERVICE_DISABLED},           // stopped and disabled
      {L"NoSuchService", 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kq::text::to_utf8(c.target));
    if (c.startType) SetStartType(c.target, c.startType);
    auto service = Service(c.target);
    EXPECT_EQ(service->Apply(1), c.applied);
    EXPECT_EQ(StartType(c.target), c.startAfter);
    EXPECT_EQ(RecordOf(batt::records::kServices, c.target), L"");
    EXPECT_FALSE(service->Apply(0));
    EXPECT_EQ(StartType(c.target), c.startAfter);
  }
}

TEST_F(ServiceOptimizationTest, TheDisableFlagDisablesTheService) {
  auto service = Service(L"wuauserv:DisableService");
  EXPECT_EQ(service->GetName(), L"SVC_wuauserv");
  EXPECT_TRUE(service->Apply(1));
  EXPECT_EQ(StartType(kWindowsUpdate), static_cast<DWORD>(SERVICE_DISABLED));
  EXPECT_TRUE(service->Apply(0));
  EXPECT_EQ(StartType(kWindowsUpdate), static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(ServiceState(kWindowsUpdate), static_cast<DWORD>(SERVICE_RUNNING));
}

TEST_F(ServiceOptimizationTest, AStartAfterALostProcessRestoresWhatTheRecordHolds) {
  Service()->Apply(1);  // the object goes as with a killed process: no revert
  ASSERT_EQ(StartType(kWindowsUpdate), static_cast<DWORD>(SERVICE_DEMAND_START));
  ASSERT_NE(RecordOf(batt::records::kServices, kWindowsUpdate), L"");

  auto restarted = Build(Record(OptimizationTypeService));
  EXPECT_EQ(ServiceState(kWindowsUpdate), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(StartType(kWindowsUpdate), static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(RecordOf(batt::records::kServices, kWindowsUpdate), L"");
  // A new saving profile records the state as it is now.
  EXPECT_TRUE(restarted->Apply(1));
  EXPECT_TRUE(restarted->Apply(0));
  EXPECT_EQ(ServiceState(kWindowsUpdate), static_cast<DWORD>(SERVICE_RUNNING));
}

// The record says whether the change was complete. A start after a crash between the
// stop and the change of the start type finds the service stopped but automatic: it
// starts it again. After a complete change, a start type that is not the one set is
// somebody else's doing and left alone.
TEST_F(ServiceOptimizationTest, AStartAfterACrashInsideTheChangeRestoresWhatTheRecordHolds) {
  struct Case {
    const wchar_t* record;
    DWORD stateAfter;
  } cases[] = {
      {L"applying:1:flags::newStartType:3:newState:2:oldStartType:1:oldState:1:serviceName:wuauserv", SERVICE_RUNNING},
      {L"flags::newStartType:3:newState:2:oldStartType:1:oldState:1:serviceName:wuauserv", SERVICE_STOPPED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kq::text::to_utf8(c.record));
    ASSERT_TRUE(batt::records::Write(batt::records::kServices, kWindowsUpdate, c.record));
    kq::machine::stop_service(kWindowsUpdate);
    ASSERT_EQ(kq::machine::wait_for_service_state(kWindowsUpdate, 1u << SERVICE_STOPPED, 30000).state,
              static_cast<uint32_t>(SERVICE_STOPPED));
    Build(Record(OptimizationTypeService));
    EXPECT_EQ(ServiceState(kWindowsUpdate), c.stateAfter);
    EXPECT_EQ(StartType(kWindowsUpdate), static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(RecordOf(batt::records::kServices, kWindowsUpdate), L"");
  }
}

TEST_F(ServiceOptimizationTest, TheUninstallCommandRestoresRecordedServices) {
  Service()->Apply(1);
  Service(L"BthServ")->Apply(1);
  ASSERT_EQ(ServiceState(L"BthServ"), static_cast<DWORD>(SERVICE_STOPPED));
  RestoreRecordedOptimizations();
  EXPECT_EQ(ServiceState(kWindowsUpdate), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(StartType(kWindowsUpdate), static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(ServiceState(L"BthServ"), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(StartType(L"BthServ"), static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_TRUE(batt::records::Names(batt::records::kServices).empty());
}

class UnrecordableServiceTest : public ServiceOptimizationTest {
 protected:
  // Nobody may write where the records go.
  Json::Value image_overrides() const override {
    Json::Value image = ServiceOptimizationTest::image_overrides();
    image["registry"]["HKLM\\SOFTWARE\\WOW6432Node\\Zentu Software\\Kilnquest\\Optimizations"]["@sd"] =
        "read=everyone;write=none";
    return image;
  }
};

TEST_F(UnrecordableServiceTest, NothingChangesWhatCannotBeRecorded) {
  auto service = Service();
  EXPECT_FALSE(service->Apply(1));
  EXPECT_EQ(ServiceState(kWindowsUpdate), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(StartType(kWindowsUpdate), static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_TRUE(LoggedLine("Cannot record the state of service wuauserv"));
}

TEST_F(ServiceOptimizationTest, TheStateTextEscapesItsSeparatorsAndReadsBack) {
  struct Case {
    std::wstring text;
    bool remembered;
  } cases[] = {
      {L"flags:a\\:b,c:newStartType:3:newState:2:oldStartType:1:oldState:1:serviceName:x\\\\y\\:z", true},
      {L"flags::newStartType:4:newState:2:oldStartType:3:oldState:2:serviceName:a\\\\\\:", true},
      // The same state and start type before and after: nothing to restore.
      {L"flags::newStartType:3:newState:2:oldStartType:3:oldState:2:serviceName:s", false},
      {L"flags::newStartType:3:newState:2:oldStartType:1:oldState:0:serviceName:s", false},
      {L"", false},
  };
  auto service = Service();
  for (const auto& c : cases) {
    SCOPED_TRACE(kq::text::to_utf8(c.text));
    EXPECT_EQ(service->DeserializeState(c.text), c.remembered);
    std::wstring text = L"untouched";
    EXPECT_EQ(service->SerializeState(text), c.remembered);
    EXPECT_EQ(text, c.remembered ? c.text : L"untouched");
  }
  // Values with separators are kept as they were written.
  ASSERT_TRUE(service->DeserializeState(cases[0].text));
  EXPECT_EQ(service->GetName(), L"SVC_x\\y:z");
}

}  // namespace
