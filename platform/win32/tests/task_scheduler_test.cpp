/*
 * Checks the machine's Task Scheduler through its COM interfaces: the 2.0 service with its
 * folders, registered tasks and running instances, and, on an image without that service, the 1.0
 * work items of ITaskScheduler. Each test has COM initialised by SetUp, connects a service through
 * connect(), finds tasks through task(), and compares states and results with the tasks the image
 * declares. Derived fixtures replace the image's tasks or Windows version through image_overrides.
 * shown() reads a task back through the kqmachine tool in another process, and one test listens on
 * the ChangeFeed for state changes.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <mstask.h>
#include <oleauto.h>
#include <taskschd.h>
#include <wtsapi32.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "kq/machine/change_feed.h"
#include "kq/machine/text.h"
#include "kq/testing/machine_test.h"

namespace {

// HRESULT that GetFolder, GetTask and Activate return below for a folder, task or work item that
// does not exist.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002);
// Full path of the single task in the image's WindowsUpdate folder; used both to check get_Path
// and to find the task through task().
constexpr wchar_t kUpdate[] = L"\\Microsoft\\Windows\\WindowsUpdate\\Scheduled Start";
// Tasks under this folder are found by appending a backslash and the task name.
constexpr wchar_t kDefenderFolder[] = L"\\Microsoft\\Windows\\Windows Defender";

// A COM pointer released at the end of its scope.
template <class T>
struct Com {
  // Owned interface pointer, null until a creating call fills it through out(); the destructor
  // releases it when the test's scope ends.
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
  // Gives the address of the held pointer to a call that writes into it, as CoCreateInstance and
  // the Get methods do.
  T** out() { return &p; }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// Owns a BSTR copied from a wide string; the conversion lets a temporary be passed as a BSTR
// argument, and it is freed when the full expression ends.
struct Bstr {
  BSTR b;
  explicit Bstr(const wchar_t* s) : b(SysAllocString(s)) {}
  ~Bstr() { SysFreeString(b); }
  operator BSTR() const { return b; }
};

// Converts a BSTR the callee allocated and frees it, so one BSTR variable can take several
// out-parameters in turn; a null BSTR gives an empty string.
std::wstring take(BSTR b) {
  std::wstring s = b ? std::wstring(b, SysStringLen(b)) : L"";
  SysFreeString(b);
  return s;
}

// VT_I4 VARIANT for get_Item; the collections are 1-based: with one task, index(1) finds it and
// index(2) is refused with E_INVALIDARG.
VARIANT index(LONG i) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = i;
  return v;
}

class TaskSchedulerTest : public kq::testing::MachineTest {
 protected:
  // COM is set up after the machine and torn down before it; the Com locals of a test body are
  // released before TearDown runs.
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  }
  void TearDown() override {
    CoUninitialize();
    MachineTest::TearDown();
  }

  // Connect with four empty VARIANTs targets the local machine as the current user. A failed
  // ASSERT returns only from this helper, so the caller goes on with a null or unconnected
  // service.
  void connect(Com<ITaskService>& service) {
    ASSERT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_ALL, IID_ITaskService,
                               reinterpret_cast<void**>(service.out())),
              S_OK);
    VARIANT empty;
    VariantInit(&empty);
    ASSERT_EQ(service->Connect(empty, empty, empty, empty), S_OK);
  }

  // The task, found the way the product looks tasks up: its folder, then by name.
  void task(ITaskService* service, const std::wstring& path, Com<IRegisteredTask>& out) {
    // For kUpdate the folder is \Microsoft\Windows\WindowsUpdate and the name Scheduled Start; for
    // \KqJob the slash is at 0, so the folder becomes the root.
    size_t slash = path.rfind(L'\\');
    Com<ITaskFolder> folder;
    ASSERT_EQ(service->GetFolder(Bstr(slash ? path.substr(0, slash).c_str() : L"\\"), folder.out()), S_OK);
    ASSERT_EQ(folder->GetTask(Bstr(path.substr(slash + 1).c_str()), out.out()), S_OK);
  }

  // Leaves TASK_STATE_UNKNOWN when get_State fails; EXPECT is used because a function returning a
  // value cannot ASSERT.
  static TASK_STATE state(IRegisteredTask* t) {
    TASK_STATE s = TASK_STATE_UNKNOWN;
    EXPECT_EQ(t->get_State(&s), S_OK);
    return s;
  }

  // Output of the tool run as another process, showing what the machine holds outside this COM
  // connection; the path is single-quoted for the tool's command line.
  std::string shown(const std::wstring& path) {
    std::string out;
    run_tool("kqmachine task show '" + kq::text::to_utf8(path) + "'", &out);
    return out;
  }
};

TEST_F(TaskSchedulerTest, FoldersAndTasksOfTheImage) {
  Com<ITaskService> service;
  ASSERT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_ALL, IID_ITaskService,
                             reinterpret_cast<void**>(service.out())),
            S_OK);
  Com<ITaskFolder> folder;
  EXPECT_EQ(service->GetFolder(Bstr(L"\\"), folder.out()), HRESULT_FROM_WIN32(1251));  // not connected
  // The same service object is connected after the refused call.
  connect(service);

  // Folder lookup ignores case, while get_Path gives back the stored capitalisation.
  ASSERT_EQ(service->GetFolder(Bstr(L"\\microsoft\\windows\\WINDOWSUPDATE"), folder.out()), S_OK);
  BSTR b = nullptr;
  ASSERT_EQ(folder->get_Path(&b), S_OK);
  EXPECT_EQ(take(b), L"\\Microsoft\\Windows\\WindowsUpdate");
  Com<IRegisteredTaskCollection> tasks;
  ASSERT_EQ(folder->GetTasks(0, tasks.out()), S_OK);
  LONG count = 0;
  ASSERT_EQ(tasks->get_Count(&count), S_OK);
  ASSERT_EQ(count, 1);
  Com<IRegisteredTask> t;
  ASSERT_EQ(tasks->get_Item(index(1), t.out()), S_OK);
  ASSERT_EQ(t->get_Name(&b), S_OK);
  EXPECT_EQ(take(b), L"Scheduled Start");
  ASSERT_EQ(t->get_Path(&b), S_OK);
  EXPECT_EQ(take(b), kUpdate);
  EXPECT_EQ(state(t.p), TASK_STATE_READY);
  Com<IRegisteredTask> none;
  EXPECT_EQ(tasks->get_Item(index(2), none.out()), E_INVALIDARG);

  Com<ITaskFolder> defender;
  ASSERT_EQ(service->GetFolder(Bstr(kDefenderFolder), defender.out()), S_OK);
  Com<IRegisteredTaskCollection> scans;
  ASSERT_EQ(defender->GetTasks(0, scans.out()), S_OK);
  ASSERT_EQ(scans->get_Count(&count), S_OK);
  EXPECT_EQ(count, 4);
  // get_Item also takes a task name, matched regardless of case; VariantClear frees the name
  // afterwards.
  VARIANT by_name;
  by_name.vt = VT_BSTR;
  by_name.bstrVal = SysAllocString(L"windows defender scheduled scan");
  Com<IRegisteredTask> scan;
  EXPECT_EQ(scans->get_Item(by_name, scan.out()), S_OK);
  VariantClear(&by_name);
  Com<IRegisteredTask> third;
  ASSERT_EQ(scans->get_Item(index(3), third.out()), S_OK);
  ASSERT_EQ(third->get_Name(&b), S_OK);
  EXPECT_EQ(take(b), L"Windows Defender Scheduled Scan");  // by name

  // A second Defender folder, directly under \Microsoft, holds a scan task of its own.
  Com<ITaskFolder> older;
  ASSERT_EQ(service->GetFolder(Bstr(L"\\Microsoft\\Windows Defender"), older.out()), S_OK);
  Com<IRegisteredTask> mp;
  EXPECT_EQ(older->GetTask(Bstr(L"MP Scheduled Scan"), mp.out()), S_OK);

  // The root has no tasks of its own and only the \Microsoft subfolder.
  Com<ITaskFolder> root;
  ASSERT_EQ(service->GetFolder(Bstr(L"\\"), root.out()), S_OK);
  Com<IRegisteredTaskCollection> at_root;
  ASSERT_EQ(root->GetTasks(0, at_root.out()), S_OK);
  ASSERT_EQ(at_root->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);
  Com<ITaskFolderCollection> subfolders;
  ASSERT_EQ(root->GetFolders(0, subfolders.out()), S_OK);
  ASSERT_EQ(subfolders->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1);  // \Microsoft

  Com<ITaskFolder> missing;
  EXPECT_EQ(service->GetFolder(Bstr(L"\\Microsoft\\Nowhere"), missing.out()), kNotFound);
  Com<IRegisteredTask> no_task;
  EXPECT_EQ(folder->GetTask(Bstr(L"Scheduled Stop"), no_task.out()), kNotFound);
}

TEST_F(TaskSchedulerTest, DisablingLeavesARunningInstanceWhichStopEnds) {
  Com<ITaskService> service;
  connect(service);
  Com<IRegisteredTask> scan;
  task(service.p, std::wstring(kDefenderFolder) + L"\\Windows Defender Scheduled Scan", scan);
  // An empty VARIANT runs the task without parameters.
  VARIANT none;
  VariantInit(&none);
  Com<IRunningTask> instance;
  ASSERT_EQ(scan->Run(none, instance.out()), S_OK);
  EXPECT_EQ(state(scan.p), TASK_STATE_RUNNING);
  TASK_STATE s;
  ASSERT_EQ(instance->get_State(&s), S_OK);
  EXPECT_EQ(s, TASK_STATE_RUNNING);
  // The running collection holds this one instance.
  Com<IRunningTaskCollection> running;
  ASSERT_EQ(service->GetRunningTasks(0, running.out()), S_OK);
  LONG count = 0;
  ASSERT_EQ(running->get_Count(&count), S_OK);
  EXPECT_EQ(count, 1);
  // Another process of the machine sees it run.
  EXPECT_NE(shown(std::wstring(kDefenderFolder) + L"\\Windows Defender Scheduled Scan").find("State: RUNNING"),
            std::string::npos);

  // Disabling does not end the instance: the registered task stays RUNNING until Stop.
  ASSERT_EQ(scan->put_Enabled(VARIANT_FALSE), S_OK);
  VARIANT_BOOL enabled = VARIANT_TRUE;
  ASSERT_EQ(scan->get_Enabled(&enabled), S_OK);
  EXPECT_EQ(enabled, VARIANT_FALSE);
  EXPECT_EQ(state(scan.p), TASK_STATE_RUNNING);

  // Stop ends the instance; the task then reports DISABLED, the instance UNKNOWN, and a second
  // Stop on the instance finds nothing running.
  ASSERT_EQ(scan->Stop(0), S_OK);
  EXPECT_EQ(state(scan.p), TASK_STATE_DISABLED);
  ASSERT_EQ(instance->get_State(&s), S_OK);
  EXPECT_EQ(s, TASK_STATE_UNKNOWN);
  EXPECT_EQ(instance->Stop(), SCHED_E_TASK_NOT_RUNNING);
  LONG result = 0;
  ASSERT_EQ(scan->get_LastTaskResult(&result), S_OK);
  EXPECT_EQ(result, SCHED_S_TASK_TERMINATED);
  DATE last = 0;
  ASSERT_EQ(scan->get_LastRunTime(&last), S_OK);
  EXPECT_GT(last, 40000.0);  // some day after 2009

  // While disabled, Run is refused and Stop succeeds with nothing to do; enabling again gives
  // READY, which the tool sees too.
  Com<IRunningTask> refused;
  EXPECT_EQ(scan->Run(none, refused.out()), SCHED_E_TASK_DISABLED);
  EXPECT_EQ(scan->Stop(0), S_OK);  // nothing runs: nothing to do
  ASSERT_EQ(scan->put_Enabled(VARIANT_TRUE), S_OK);
  EXPECT_EQ(state(scan.p), TASK_STATE_READY);
  EXPECT_NE(shown(std::wstring(kDefenderFolder) + L"\\Windows Defender Scheduled Scan").find("State: READY"),
            std::string::npos);
}

TEST_F(TaskSchedulerTest, ATimedInstanceEndsByItselfAndWatchersHearOfIt) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> states;
  // Subscribes before Run so neither change is missed; only task.state changes are kept, appended
  // under mu before the waiting test is woken.
  uint64_t id = kq::machine::ChangeFeed::subscribe([&](const kq::machine::Change& ch) {
    if (ch.kind != "task.state") return;
    std::lock_guard lock(mu);
    states.push_back(ch.detail);
    cv.notify_all();
  });
  Com<ITaskService> service;
  connect(service);
  Com<IRegisteredTask> start;
  task(service.p, kUpdate, start);  // runs 200 ms in the image
  VARIANT none;
  VariantInit(&none);
  Com<IRunningTask> instance;
  ASSERT_EQ(start->Run(none, instance.out()), S_OK);
  {
    std::unique_lock lock(mu);
    // Waits up to ten seconds for two changes, whose details are TASK_STATE values as text: 4 for
    // running, then 3 for ready.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return states.size() >= 2; }));
    EXPECT_EQ(states, (std::vector<std::string>{"4", "3"}));
  }
  // Unsubscribes before the callback's captured locals go out of scope.
  kq::machine::ChangeFeed::unsubscribe(id);
  EXPECT_EQ(state(start.p), TASK_STATE_READY);
  LONG result = -1;
  ASSERT_EQ(start->get_LastTaskResult(&result), S_OK);
  // A run that ends by itself leaves a last result of 0.
  EXPECT_EQ(result, 0);
}

class HiddenTaskTest : public TaskSchedulerTest {
 protected:
  // Three tasks replace the image's: a plain and a hidden one at the root, and a running one two
  // folders down.
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"tasks": [
      {"path": "\\KqJob"},
      {"path": "\\KqHidden", "hidden": true},
      {"path": "\\Deep\\Inside\\KqRunning", "state": "running"}]})");
  }
};

TEST_F(HiddenTaskTest, HiddenTasksAreListedOnlyWhenAskedFor) {
  Com<ITaskService> service;
  connect(service);
  Com<ITaskFolder> root;
  ASSERT_EQ(service->GetFolder(Bstr(L"\\"), root.out()), S_OK);
  LONG count = 0;
  Com<IRegisteredTaskCollection> shown, all;
  ASSERT_EQ(root->GetTasks(0, shown.out()), S_OK);
  ASSERT_EQ(shown->get_Count(&count), S_OK);
  // Only KqJob is listed without TASK_ENUM_HIDDEN; with it KqHidden joins, while the deep task is
  // in neither list of the root.
  EXPECT_EQ(count, 1);
  ASSERT_EQ(root->GetTasks(TASK_ENUM_HIDDEN, all.out()), S_OK);
  ASSERT_EQ(all->get_Count(&count), S_OK);
  EXPECT_EQ(count, 2);
  // The image's running instance runs until it is stopped.
  Com<IRegisteredTask> running;
  // GetTask on the root accepts a path relative to it through subfolders.
  ASSERT_EQ(root->GetTask(Bstr(L"Deep\\Inside\\KqRunning"), running.out()), S_OK);
  EXPECT_EQ(state(running.p), TASK_STATE_RUNNING);
}

TEST_F(TaskSchedulerTest, TheSessionUserMayReadButNotChangeTasks) {
  Com<ITaskService> service;
  connect(service);
  Com<IRegisteredTask> start;
  task(service.p, kUpdate, start);
  HANDLE token = nullptr;
  // Impersonates the user of session 1: reading the state is allowed, changing or stopping the
  // task is refused, and after RevertToSelf the task is unchanged.
  ASSERT_TRUE(WTSQueryUserToken(1, &token));
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(state(start.p), TASK_STATE_READY);
  EXPECT_EQ(start->put_Enabled(VARIANT_FALSE), E_ACCESSDENIED);
  EXPECT_EQ(start->Stop(0), E_ACCESSDENIED);
  RevertToSelf();
  CloseHandle(token);
  EXPECT_EQ(state(start.p), TASK_STATE_READY);
}

class TaskSchedulerOneTest : public TaskSchedulerTest {
 protected:
  // A Windows without Task Scheduler 2.0.
  Json::Value image_overrides() const override {
    // Windows 5.1 build 2600, with one job at the root and one in a subfolder.
    return kq::testing::json(R"({"os": {"major": 5, "minor": 1, "build": 2600},
      "tasks": [{"path": "\\KqJob", "author": "kq"}, {"path": "\\Microsoft\\Windows\\KqDeep"}]})");
  }

  // Activates a work item through a new ITaskScheduler; both KqJob and KqJob.job name the same
  // item.
  void job(Com<ITask>& out, const wchar_t* name) {
    Com<ITaskScheduler> scheduler;
    ASSERT_EQ(CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_ALL, IID_ITaskScheduler,
                               reinterpret_cast<void**>(scheduler.out())),
              S_OK);
    ASSERT_EQ(scheduler->Activate(name, IID_ITask, reinterpret_cast<IUnknown**>(out.out())), S_OK);
  }
};

TEST_F(TaskSchedulerOneTest, WorkItemsOfTheRootFolderAndTheirDisabledFlag) {
  Com<ITaskService> v2;
  // The 2.0 class is not registered on this image.
  EXPECT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_ALL, IID_ITaskService,
                             reinterpret_cast<void**>(v2.out())),
            REGDB_E_CLASSNOTREG);
  Com<ITaskScheduler> scheduler;
  ASSERT_EQ(CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_ALL, IID_ITaskScheduler,
                             reinterpret_cast<void**>(scheduler.out())),
            S_OK);
  Com<IEnumWorkItems> items;
  ASSERT_EQ(scheduler->Enum(items.out()), S_OK);
  LPWSTR* names = nullptr;
  ULONG fetched = 0;
  // Next gives an array of one name; the name and the array are each freed with CoTaskMemFree. The
  // second Next returns S_FALSE with none fetched, so only the root job is listed.
  ASSERT_EQ(items->Next(1, &names, &fetched), S_OK);
  ASSERT_EQ(fetched, 1u);
  EXPECT_STREQ(names[0], L"KqJob.job");
  CoTaskMemFree(names[0]);
  CoTaskMemFree(names);
  EXPECT_EQ(items->Next(1, &names, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  Com<IUnknown> deep;
  // A job in a subfolder cannot be activated through the 1.0 interface.
  EXPECT_EQ(scheduler->Activate(L"\\Microsoft\\Windows\\KqDeep", IID_ITask, deep.out()), kNotFound);

  Com<ITask> t;
  job(t, L"KqJob");
  DWORD flags = 99;
  ASSERT_EQ(t->GetFlags(&flags), S_OK);
  EXPECT_EQ(flags & TASK_FLAG_DISABLED, 0u);
  // SetFlags changes only this object; Save with a null name writes it back to the item it was
  // loaded from.
  ASSERT_EQ(t->SetFlags(flags | TASK_FLAG_DISABLED), S_OK);
  EXPECT_NE(shown(L"\\KqJob").find("Enabled: yes"), std::string::npos);  // not saved yet
  Com<IPersistFile> file;
  ASSERT_EQ(t->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.out())), S_OK);
  ASSERT_EQ(file->Save(nullptr, TRUE), S_OK);
  EXPECT_NE(shown(L"\\KqJob").find("Enabled: no"), std::string::npos);
  HRESULT status = S_OK;
  ASSERT_EQ(t->GetStatus(&status), S_OK);
  // The object's status follows its disabled flag, and Run is refused.
  EXPECT_EQ(status, SCHED_S_TASK_DISABLED);
  EXPECT_EQ(t->Run(), SCHED_E_TASK_DISABLED);

  // A fresh copy reads the saved flag; enabling again lets it run and be ended.
  Com<ITask> again;
  job(again, L"KqJob.job");
  ASSERT_EQ(again->GetFlags(&flags), S_OK);
  EXPECT_NE(flags & TASK_FLAG_DISABLED, 0u);
  ASSERT_EQ(again->SetFlags(flags & ~TASK_FLAG_DISABLED), S_OK);
  Com<IPersistFile> again_file;
  ASSERT_EQ(again->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(again_file.out())), S_OK);
  ASSERT_EQ(again_file->Save(nullptr, TRUE), S_OK);
  // Terminate before Run finds nothing running.
  EXPECT_EQ(again->Terminate(), SCHED_E_TASK_NOT_RUNNING);
  ASSERT_EQ(again->Run(), S_OK);
  ASSERT_EQ(again->GetStatus(&status), S_OK);
  EXPECT_EQ(status, SCHED_S_TASK_RUNNING);
  EXPECT_EQ(again->Terminate(), S_OK);
  LPWSTR creator = nullptr;
  // The creator is the author the image gave the job.
  ASSERT_EQ(again->GetCreator(&creator), S_OK);
  EXPECT_STREQ(creator, L"kq");
  CoTaskMemFree(creator);
}

}  // namespace
