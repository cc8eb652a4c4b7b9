// The scheduled-task optimisation on the machine's Task Scheduler: the table's tasks
// disabled on battery (a running one stopped first) and enabled again by profile 0, left
// alone on mains without configuration, tasks it never touches, the record that lets a
// later start or the uninstall command enable them again, and the 1.0 scheduler.
#include "kq/machine/tasks.h"
#include "kq/machine/text.h"
#include "optimization_fixture.h"
#include "optimization_records.h"
#include "restore_recorded.h"
#include "task_optimization.h"

namespace {

using namespace optimization_test;

constexpr wchar_t kRootTask[] = L"\\RootTask";
constexpr wchar_t kHiddenTask[] = L"\\Microsoft\\Windows\\WindowsUpdate\\Hidden Task";

class TaskOptimizationTest : public OptimizationTest {
 protected:
  // The image's tasks, and one in the root folder and a hidden one beside them.
  Json::Value image_overrides() const override {
    Json::Value image = OptimizationTest::image_overrides();
    for (const wchar_t* path : {kUpdateTask, kDefenderTask, kScanTask, kRootTask, kHiddenTask}) {
      Json::Value task;
      task["path"] = kq::text::to_utf8(path);
      task["command"] = "C:\\Windows\\system32\\sc.exe";
      task["run_ms"] = 0;  // an instance runs until it is stopped
      task["hidden"] = path == kHiddenTask;
      image["tasks"].append(task);
    }
    return image;
  }

  static OptimizationDescriptor TaskRecord(const wchar_t* target) {
    OptimizationDescriptor record = Record(OptimizationTypeTask);
    record.target = target;
    return record;
  }
  static std::unique_ptr<IPerformanceOptimization> Task(const wchar_t* target) {
    return Build(TaskRecord(target));
  }
};

TEST_F(TaskOptimizationTest, OnBatteryTheTasksAreDisabledARunningOneStoppedFirstAndProfileZeroEnablesThem) {
  SetBattery(true);
  kq::machine::run_task(kUpdateTask);
  ASSERT_EQ(TaskInstances(kUpdateTask), 1u);
  std::vector<std::unique_ptr<IPerformanceOptimization>> tasks;
  for (const auto& record : OptimizationDescriptors)
    if (record.type == OptimizationTypeTask) tasks.push_back(Build(record));
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0]->GetName(), std::wstring(L"TASK_") + kUpdateTask);
  EXPECT_EQ(tasks[0]->GetGroup(), 3u);

  for (auto& task : tasks) EXPECT_TRUE(task->Apply(1)) << kq::text::to_utf8(task->GetName());
  for (const wchar_t* path : {kUpdateTask, kDefenderTask, kScanTask}) {
    SCOPED_TRACE(kq::text::to_utf8(path));
    EXPECT_FALSE(TaskEnabled(path));
    EXPECT_EQ(RecordOf(batt::records::kTasks, path), L"1");
  }
  EXPECT_EQ(TaskInstances(kUpdateTask), 0u);
  EXPECT_TRUE(LoggedLine("Task is currently running - trying to stop..."));

  for (auto& task : tasks) EXPECT_TRUE(task->Apply(0));
  for (const wchar_t* path : {kUpdateTask, kDefenderTask, kScanTask}) {
    SCOPED_TRACE(kq::text::to_utf8(path));
    EXPECT_TRUE(TaskEnabled(path));
    EXPECT_EQ(RecordOf(batt::records::kTasks, path), L"");
  }
  // Enabled already: the second revert has nothing to do.
  EXPECT_FALSE(tasks[0]->Revert());
  EXPECT_TRUE(LoggedLine("No action needed - oldState == currentState"));
}

TEST_F(TaskOptimizationTest, OnMainsWithoutConfigurationTheTaskIsLeftAlone) {
  SetBattery(false);
  settings->SetDword(L"zedef://config/Performance/TurnOffWinUpdateAC", 0);
  auto task = Task(kUpdateTask);
  EXPECT_FALSE(task->Apply(1));
  EXPECT_TRUE(TaskEnabled(kUpdateTask));
  EXPECT_TRUE(LoggedLine("Ignore task optimization"));
  // With mains switched on in the configuration it is disabled on mains too.
  settings->SetDword(L"zedef://config/Performance/TurnOffWinUpdateAC", 1);
  EXPECT_TRUE(Task(kUpdateTask)->Apply(1));
  EXPECT_FALSE(TaskEnabled(kUpdateTask));
}

TEST_F(TaskOptimizationTest, TasksItCannotFindOrFindsDisabledAreNeverChanged) {
  SetBattery(true);
  kq::machine::set_task_enabled(kDefenderTask, false);  // the user's choice
  struct Case {
    const wchar_t* target;
    const wchar_t* observed;  // the task whose state is checked
    bool enabledAfter;
    const char* logged;
  } cases[] = {
      {kDefenderTask, kDefenderTask, false, "Task already disabled or unknown."},
      {L"\\Microsoft\\Windows Defender\\Gone", kScanTask, true, "Task not found."},
      {kHiddenTask, kHiddenTask, true, "Task not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kq::text::to_utf8(c.target));
    auto task = Task(c.target);
    EXPECT_TRUE(task->Apply(1));
    EXPECT_TRUE(LoggedLine(c.logged));
    EXPECT_EQ(TaskEnabled(c.observed), c.enabledAfter);
    // Nothing was changed, so nothing is restored.
    EXPECT_TRUE(task->Apply(0));
    EXPECT_EQ(TaskEnabled(c.observed), c.enabledAfter);
    EXPECT_EQ(RecordOf(batt::records::kTasks, c.target), L"");
  }
}

TEST_F(TaskOptimizationTest, APathWithoutFolderIsARootTask) {
  SetBattery(true);
  auto task = Task(L"RootTask");
  EXPECT_TRUE(task->Apply(1));
  EXPECT_FALSE(TaskEnabled(kRootTask));
  EXPECT_TRUE(task->Apply(0));
  EXPECT_TRUE(TaskEnabled(kRootTask));
}

TEST_F(TaskOptimizationTest, AStartAfterALostProcessOrTheUninstallCommandEnablesRecordedTasks) {
  SetBattery(true);
  Task(kUpdateTask)->Apply(1);  // the objects go as with a killed process
  Task(kDefenderTask)->Apply(1);
  ASSERT_FALSE(TaskEnabled(kUpdateTask));
  ASSERT_FALSE(TaskEnabled(kDefenderTask));

  auto restarted = Task(kUpdateTask);
  EXPECT_TRUE(TaskEnabled(kUpdateTask));
  EXPECT_EQ(RecordOf(batt::records::kTasks, kUpdateTask), L"");
  EXPECT_FALSE(TaskEnabled(kDefenderTask));

  RestoreRecordedOptimizations();
  EXPECT_TRUE(TaskEnabled(kDefenderTask));
  EXPECT_TRUE(batt::records::Names(batt::records::kTasks).empty());
}

// Windows XP: no Task Scheduler 2.0; the 1.0 scheduler knows the root folder's tasks as
// "<name>.job".
class LegacyTaskSchedulerTest : public TaskOptimizationTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = TaskOptimizationTest::image_overrides();
    image["os"]["major"] = 5;
    image["os"]["minor"] = 1;
    image["os"]["build"] = 2600;
    return image;
  }
};

TEST_F(LegacyTaskSchedulerTest, TheOlderSchedulerDisablesAndEnablesAWorkItem) {
  SetBattery(true);
  auto task = Task(L"RootTask.job");
  EXPECT_TRUE(task->Apply(1));
  EXPECT_FALSE(TaskEnabled(kRootTask));
  EXPECT_TRUE(task->Apply(0));
  EXPECT_TRUE(TaskEnabled(kRootTask));
  // Work items are named by file, not by path.
  EXPECT_TRUE(Task(kUpdateTask)->Apply(1));
  EXPECT_TRUE(TaskEnabled(kUpdateTask));
}

}  // namespace
