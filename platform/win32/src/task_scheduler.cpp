// Task Scheduler 2.0 (ITaskService and its folders, tasks and running instances) over
// the machine's scheduled tasks. Objects hold paths and read the machine on each call.
#include <taskschd.h>

#include <vector>

#include "com.h"
#include "com_object.h"
#include "image_facts.h"
#include "internal.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"
#include "task_common.h"

namespace machine = kq::machine;
namespace text = kq::text;

namespace kq::win32 {

namespace {

constexpr HRESULT kNotConnected = static_cast<HRESULT>(0x800704E3);  // ERROR_ONLY_IF_CONNECTED
constexpr HRESULT kBadNetPath = static_cast<HRESULT>(0x80070035);    // ERROR_BAD_NETPATH

// FILETIME ticks (UTC) as an automation DATE in local time; 0 stays 0 ("never").
DATE to_date(int64_t ticks) {
  // A zero tick count means the task never ran and maps to DATE 0 without conversion.
  if (!ticks) return 0;
  FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)}, local;
  // If the local-time conversion fails, the UTC value is used unchanged rather than failing the
  // call.
  if (!FileTimeToLocalFileTime(&utc, &local)) local = utc;
  uint64_t t = static_cast<uint64_t>(local.dwHighDateTime) << 32 | local.dwLowDateTime;
  // 864000000000 is the number of 100 ns FILETIME ticks in one day; subtracting 109205 days moves
  // the origin from the FILETIME epoch to the DATE epoch, so a local time one day past the DATE
  // origin gives 1.0.
  return static_cast<double>(t) / 864000000000.0 - 109205.0;  // days since 1899-12-30
}

// The text after the last backslash, e.g. \Tools\Backup gives Backup; the root stays itself, and a
// string with no backslash is returned whole because npos + 1 wraps to 0.
std::wstring last_part(const std::wstring& path) {
  return path == L"\\" ? path : path.substr(path.rfind(L'\\') + 1);
}

// Resolves rel against folder: a rel starting with a backslash is already absolute, and a null rel
// counts as empty. E.g. \A with B gives \A\B, the root with B gives \B, and the root with null
// gives the root.
std::wstring join(const std::wstring& folder, const wchar_t* rel) {
  std::wstring r = rel ? rel : L"";
  if (!r.empty() && r[0] == L'\\') return r;
  return folder == L"\\" ? L"\\" + r : folder + L"\\" + r;
}

// The 1-based position or the name of a collection's item.
template <class Item, class Name>
HRESULT pick(const std::vector<Item>& items, const VARIANT& index, Name name_of, size_t* at) {
  // Numeric indexes are 1-based and range-checked after conversion; a negative VT_I2 or VT_I4
  // becomes a huge size_t and fails the check just as 0 does.
  switch (index.vt) {
    case VT_I2: *at = static_cast<size_t>(index.iVal); break;
    case VT_I4:
    case VT_INT: *at = static_cast<size_t>(index.lVal); break;
    case VT_UI4:
    case VT_UINT: *at = index.ulVal; break;
    case VT_BSTR:
      // Names match without regard to case and the first match wins; a null BSTR or no match gives
      // E_INVALIDARG.
      for (size_t i = 0; i < items.size(); ++i)
        if (index.bstrVal && text::iequals(name_of(items[i]), index.bstrVal)) {
          *at = i;
          return S_OK;
        }
      return E_INVALIDARG;
    // Any other VARIANT type, VT_EMPTY included, is a type mismatch.
    default: return DISP_E_TYPEMISMATCH;
  }
  if (*at < 1 || *at > items.size()) return E_INVALIDARG;
  // Turns the 1-based position into a vector index, e.g. Item(1) reads items[0].
  --*at;
  return S_OK;
}

// A collection of items as it was when it was made; get_Item makes the item's object.
template <class I, class ItemI, const IID* Iid, class Item, class Object>
class Collection final : public DispatchObject<I> {
 public:
  using NameOf = std::wstring (*)(const Item&);
  // Items are copied in at construction, so later changes on the machine do not show in an
  // existing collection; name_of supplies the name a BSTR index is matched against.
  Collection(std::vector<Item> items, NameOf name_of) : items_(std::move(items)), name_of_(name_of) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return this->answer(riid, ppv, {&IID_IDispatch, Iid});
  }
  HRESULT STDMETHODCALLTYPE get_Count(LONG* out) override {
    if (!out) return E_POINTER;
    *out = static_cast<LONG>(items_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, ItemI** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    size_t at = 0;
    HRESULT hr = pick(items_, index, name_of_, &at);
    // Each call builds a new item object from the stored copy, so two calls with the same index
    // give distinct objects.
    if (SUCCEEDED(hr)) *out = new Object(items_[at]);
    return hr;
  }
  // No enumerator is offered; callers walk the collection with get_Count and get_Item.
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  std::vector<Item> items_;
  NameOf name_of_;
};

class RunningTask final : public DispatchObject<IRunningTask> {
 public:
  // Only the instance's guid and task path are used after construction.
  explicit RunningTask(machine::TaskInstance i) : inst_(std::move(i)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return answer(riid, ppv, {&IID_IDispatch, &IID_IRunningTask});
  }
  HRESULT STDMETHODCALLTYPE get_Name(BSTR* out) override { return give_bstr(last_part(inst_.task), out); }
  HRESULT STDMETHODCALLTYPE get_InstanceGuid(BSTR* out) override { return give_bstr(inst_.guid, out); }
  HRESULT STDMETHODCALLTYPE get_Path(BSTR* out) override { return give_bstr(inst_.task, out); }
  HRESULT STDMETHODCALLTYPE get_State(TASK_STATE* out) override {
    if (!out) return E_POINTER;
    // State is asked of the machine by guid on each call; an instance that is no longer running
    // reports TASK_STATE_UNKNOWN.
    return task_call("IRunningTask::get_State", [&] {
      *out = machine::task_instance_running(inst_.guid) ? TASK_STATE_RUNNING : TASK_STATE_UNKNOWN;
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE get_CurrentAction(BSTR* out) override {
    return task_call("IRunningTask::get_CurrentAction", [&] {
      // The command comes from the instance's task as it is now; if that task is gone, the result
      // is an empty string.
      auto t = machine::find_task(inst_.task);
      return give_bstr(t ? t->command : L"", out);
    });
  }
  HRESULT STDMETHODCALLTYPE Stop() override {
    // Permission is checked before the machine is touched; a false result from stop_task_instance
    // becomes SCHED_E_TASK_NOT_RUNNING.
    if (!may_change_tasks()) return E_ACCESSDENIED;
    return task_call("IRunningTask::Stop", [&] {
      return machine::stop_task_instance(inst_.guid) ? S_OK : SCHED_E_TASK_NOT_RUNNING;
    });
  }
  // Nothing is cached here, so there is nothing to refresh.
  HRESULT STDMETHODCALLTYPE Refresh() override { return S_OK; }
  // No engine process is reported; the PID is always 0.
  HRESULT STDMETHODCALLTYPE get_EnginePID(DWORD* out) override {
    if (!out) return E_POINTER;
    *out = 0;
    return S_OK;
  }

 private:
  machine::TaskInstance inst_;
};

using RunningTasks = Collection<IRunningTaskCollection, IRunningTask, &IID_IRunningTaskCollection,
                                machine::TaskInstance, RunningTask>;
// Running instances are named by their guid string for get_Item lookups.
std::wstring instance_name(const machine::TaskInstance& i) { return i.guid; }

// Drops instances whose task is no longer found, and those of hidden tasks unless hidden_too is
// set.
std::vector<machine::TaskInstance> visible_instances(const std::wstring& path, bool hidden_too) {
  std::vector<machine::TaskInstance> out;
  for (auto& i : machine::task_instances(path)) {
    auto t = machine::find_task(i.task);
    if (t && (hidden_too || !t->hidden)) out.push_back(std::move(i));
  }
  return out;
}

class RegisteredTask final : public DispatchObject<IRegisteredTask> {
 public:
  // Only the path is kept; every getter looks the task up again, so a task removed after this
  // object was made fails with kTaskNotFound.
  explicit RegisteredTask(std::wstring path) : path_(std::move(path)) {}
  explicit RegisteredTask(const machine::TaskRecord& t) : path_(t.path) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return answer(riid, ppv, {&IID_IDispatch, &IID_IRegisteredTask});
  }
  HRESULT STDMETHODCALLTYPE get_Name(BSTR* out) override { return give_bstr(last_part(path_), out); }
  HRESULT STDMETHODCALLTYPE get_Path(BSTR* out) override { return give_bstr(path_, out); }
  HRESULT STDMETHODCALLTYPE get_State(TASK_STATE* out) override {
    // The record's state() number is cast straight to TASK_STATE.
    return read("IRegisteredTask::get_State", out, [](const machine::TaskRecord& t) { return TASK_STATE(t.state()); });
  }
  HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* out) override {
    return read("IRegisteredTask::get_Enabled", out,
                [](const machine::TaskRecord& t) { return t.enabled ? VARIANT_TRUE : VARIANT_FALSE; });
  }
  HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL enabled) override {
    if (!may_change_tasks()) return E_ACCESSDENIED;
    return task_call("IRegisteredTask::put_Enabled", [&] {
      // Any nonzero VARIANT_BOOL enables the task, not just VARIANT_TRUE.
      machine::set_task_enabled(path_, enabled != VARIANT_FALSE);
      return S_OK;
    });
  }
  // Run and RunEx ignore their parameters and both go through start().
  HRESULT STDMETHODCALLTYPE Run(VARIANT, IRunningTask** out) override { return start(out); }
  HRESULT STDMETHODCALLTYPE RunEx(VARIANT, LONG, LONG, BSTR, IRunningTask** out) override { return start(out); }
  HRESULT STDMETHODCALLTYPE GetInstances(LONG flags, IRunningTaskCollection** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Only flags 0 is accepted; unlike ITaskService::GetRunningTasks, instances of hidden tasks
    // are not filtered out here.
    if (flags != 0) return E_INVALIDARG;
    return task_call("IRegisteredTask::GetInstances", [&] {
      // Existence is checked first so a vanished task gives kTaskNotFound rather than an empty
      // collection.
      if (!machine::find_task(path_)) return kTaskNotFound;
      *out = new RunningTasks(machine::task_instances(path_), instance_name);
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE get_LastRunTime(DATE* out) override {
    return read("IRegisteredTask::get_LastRunTime", out, [](const machine::TaskRecord& t) { return to_date(t.last_run); });
  }
  HRESULT STDMETHODCALLTYPE get_LastTaskResult(LONG* out) override {
    return read("IRegisteredTask::get_LastTaskResult", out, [](const machine::TaskRecord& t) { return LONG(t.last_result); });
  }
  HRESULT STDMETHODCALLTYPE get_NumberOfMissedRuns(LONG* out) override {
    // Missed runs are not counted, but the task is still looked up, so a missing task still fails.
    return read("IRegisteredTask::get_NumberOfMissedRuns", out, [](const machine::TaskRecord&) { return LONG(0); });
  }
  // Triggers are not kept: no run is due.
  HRESULT STDMETHODCALLTYPE get_NextRunTime(DATE* out) override {
    return read("IRegisteredTask::get_NextRunTime", out, [](const machine::TaskRecord&) { return DATE(0); });
  }
  HRESULT STDMETHODCALLTYPE get_Definition(ITaskDefinition** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Xml(BSTR* out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetSecurityDescriptor(LONG, BSTR* out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetSecurityDescriptor(BSTR, LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Stop(LONG flags) override {
    // flags is checked before permission, so a nonzero value gives E_INVALIDARG even to a caller
    // who may not stop tasks.
    if (flags != 0) return E_INVALIDARG;
    if (!may_change_tasks()) return E_ACCESSDENIED;
    return task_call("IRegisteredTask::Stop", [&] {
      machine::stop_task(path_);
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE GetRunTimes(const LPSYSTEMTIME, const LPSYSTEMTIME, DWORD* count, LPSYSTEMTIME* times) override {
    // With no triggers there are no run times; the list comes back empty with S_FALSE.
    if (!count || !times) return E_POINTER;
    *count = 0;
    *times = nullptr;
    return S_FALSE;
  }

 private:
  // Shared getter body: checks out, looks the task up inside task_call and stores field(record); a
  // missing task yields kTaskNotFound with out untouched.
  template <class T, class F>
  HRESULT read(const char* function, T* out, F field) {
    if (!out) return E_POINTER;
    return task_call(function, [&] {
      auto t = machine::find_task(path_);
      if (!t) return kTaskNotFound;
      *out = field(*t);
      return S_OK;
    });
  }

  // out may be null; the task is then still started, only no instance object is made.
  HRESULT start(IRunningTask** out) {
    if (out) *out = nullptr;
    if (!may_change_tasks()) return E_ACCESSDENIED;
    return task_call("IRegisteredTask::Run", [&] {
      // A refusal from run_task is thrown as task_error and comes back as its HRESULT through
      // task_call.
      auto inst = machine::run_task(path_);
      if (out) *out = new RunningTask(std::move(inst));
      return S_OK;
    });
  }

  std::wstring path_;
};

using RegisteredTasks = Collection<IRegisteredTaskCollection, IRegisteredTask, &IID_IRegisteredTaskCollection,
                                   machine::TaskRecord, RegisteredTask>;
std::wstring task_name(const machine::TaskRecord& t) { return t.name; }


class TaskFolder final : public DispatchObject<ITaskFolder> {
 public:
  // A folder is only its path; folders and tasks under it are looked up when asked for.
  explicit TaskFolder(std::wstring path) : path_(std::move(path)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return answer(riid, ppv, {&IID_IDispatch, &IID_ITaskFolder});
  }
  HRESULT STDMETHODCALLTYPE get_Name(BSTR* out) override { return give_bstr(last_part(path_), out); }
  HRESULT STDMETHODCALLTYPE get_Path(BSTR* out) override { return give_bstr(path_, out); }
  HRESULT STDMETHODCALLTYPE GetFolder(BSTR path, ITaskFolder** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // A null or empty name is rejected; any other name is resolved against this folder unless it
    // starts with a backslash.
    if (!path || !*path) return E_INVALIDARG;
    return open_folder(join(path_, path), out);
  }
  // Defined below the class because it creates a collection of TaskFolder, which needs the
  // complete class.
  HRESULT STDMETHODCALLTYPE GetFolders(LONG flags, ITaskFolderCollection** out) override;
  HRESULT STDMETHODCALLTYPE CreateFolder(BSTR, VARIANT, ITaskFolder** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DeleteFolder(BSTR, LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTask(BSTR path, IRegisteredTask** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!path || !*path) return E_INVALIDARG;
    return task_call("ITaskFolder::GetTask", [&] {
      auto t = machine::find_task(join(path_, path));
      if (!t) return kTaskNotFound;
      *out = new RegisteredTask(t->path);
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE GetTasks(LONG flags, IRegisteredTaskCollection** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    return task_call("ITaskFolder::GetTasks", [&] {
      *out = new RegisteredTasks(machine::list_tasks(path_, (flags & TASK_ENUM_HIDDEN) != 0), task_name);
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE DeleteTask(BSTR, LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RegisterTask(BSTR, BSTR, LONG, VARIANT, VARIANT, TASK_LOGON_TYPE, VARIANT,
                                         IRegisteredTask** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RegisterTaskDefinition(BSTR, ITaskDefinition*, LONG, VARIANT, VARIANT, TASK_LOGON_TYPE,
                                                   VARIANT, IRegisteredTask** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetSecurityDescriptor(LONG, BSTR* out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetSecurityDescriptor(BSTR, LONG) override { return E_NOTIMPL; }

  // Static so ITaskService::GetFolder can share it; the object takes the path find_task_folder
  // returns, and an unknown path gives kTaskNotFound.
  static HRESULT open_folder(const std::wstring& path, ITaskFolder** out) {
    return task_call("ITaskFolder::GetFolder", [&] {
      auto found = machine::find_task_folder(path);
      if (!found) return kTaskNotFound;
      *out = new TaskFolder(*found);
      return S_OK;
    });
  }

 private:
  std::wstring path_;
};

using TaskFolders = Collection<ITaskFolderCollection, ITaskFolder, &IID_ITaskFolderCollection, std::wstring, TaskFolder>;

HRESULT TaskFolder::GetFolders(LONG flags, ITaskFolderCollection** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Only flags 0 is accepted; subfolders are named in the collection by their last path part.
  if (flags != 0) return E_INVALIDARG;
  return task_call("ITaskFolder::GetFolders", [&] {
    *out = new TaskFolders(machine::list_task_folders(path_), last_part);
    return S_OK;
  });
}

// An argument counts as absent when it is empty, null, or a null or empty BSTR.
bool empty_variant(const VARIANT& v) {
  return v.vt == VT_EMPTY || v.vt == VT_NULL || (v.vt == VT_BSTR && (!v.bstrVal || !*v.bstrVal));
}

class TaskService final : public DispatchObject<ITaskService> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return answer(riid, ppv, {&IID_IDispatch, &IID_ITaskService});
  }
  HRESULT STDMETHODCALLTYPE GetFolder(BSTR path, ITaskFolder** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Reading folders, tasks or the server's details needs a prior successful Connect;
    // get_Connected alone works before it.
    if (!connected_) return kNotConnected;
    // A null or relative path is taken from the root, so GetFolder(null) opens the root folder.
    return TaskFolder::open_folder(join(L"\\", path), out);
  }
  HRESULT STDMETHODCALLTYPE GetRunningTasks(LONG flags, IRunningTaskCollection** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!connected_) return kNotConnected;
    return task_call("ITaskService::GetRunningTasks", [&] {
      *out = new RunningTasks(visible_instances(L"", (flags & TASK_ENUM_HIDDEN) != 0), instance_name);
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE NewTask(DWORD, ITaskDefinition** out) override {
    if (out) *out = nullptr;
    return connected_ ? E_NOTIMPL : kNotConnected;
  }
  HRESULT STDMETHODCALLTYPE Connect(VARIANT server, VARIANT user, VARIANT domain, VARIANT password) override {
    // Only this machine is accepted: leading backslashes are stripped and the rest compared
    // without case to the computer name, so \\NAME and NAME both connect.
    if (!empty_variant(server)) {
      if (server.vt != VT_BSTR) return E_INVALIDARG;
      std::wstring name = server.bstrVal;
      while (!name.empty() && name[0] == L'\\') name.erase(0, 1);
      if (!text::iequals(name, computer())) return kBadNetPath;
    }
    // Explicit credentials are refused with E_ACCESSDENIED; the account getters then report the
    // caller's own identity.
    if (!empty_variant(user) || !empty_variant(domain) || !empty_variant(password)) return E_ACCESSDENIED;
    connected_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Connected(VARIANT_BOOL* out) override {
    if (!out) return E_POINTER;
    *out = connected_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TargetServer(BSTR* out) override {
    if (!connected_) return kNotConnected;
    return give_bstr(computer(), out);
  }
  HRESULT STDMETHODCALLTYPE get_ConnectedUser(BSTR* out) override { return account(out, false); }
  HRESULT STDMETHODCALLTYPE get_ConnectedDomain(BSTR* out) override { return account(out, true); }
  HRESULT STDMETHODCALLTYPE get_HighestVersion(DWORD* out) override {
    if (!out) return E_POINTER;
    if (!connected_) return kNotConnected;
    Json::Value os = image_facts("os");
    // The version is major * 100 + minor, taken as 10.0 when the facts lack it.
    DWORD v = os.get("major", 10).asUInt() * 100 + os.get("minor", 0).asUInt();
    *out = (1u << 16) | (v >= 1000 ? 6u : v >= 602 ? 4u : v >= 601 ? 3u : 2u);
    return S_OK;
  }

 private:
  static std::wstring computer() { return text::from_utf8(machine::meta("computer_name", "KQ-LAPTOP")); }

  // Both account getters share this body; domain chooses between the domain and the user name.
  HRESULT account(BSTR* out, bool domain) {
    if (!connected_) return kNotConnected;
    return task_call("ITaskService::get_ConnectedUser", [&] {
      std::wstring sid = identity().user_sid;
      // The LocalSystem, LocalService and NetworkService SIDs belong to NT AUTHORITY; any other
      // account is reported under the computer name.
      bool service = sid == L"S-1-5-18" || sid == L"S-1-5-19" || sid == L"S-1-5-20";
      if (domain) return give_bstr(service ? L"NT AUTHORITY" : computer(), out);
      std::wstring name;
      auto& s = machine::db().prepare("SELECT name FROM users WHERE sid=?1");
      s.bind(1, text::to_utf8(sid));
      // A SID with no row in users gives an empty name.
      if (s.step()) name = text::from_utf8(s.text(0));
      // The statement is reset after its single step so its next use starts from the beginning.
      s.reset();
      return give_bstr(name, out);
    });
  }

  bool connected_ = false;
};

// Task Scheduler 2.0 came with Windows Vista.
IClassFactory* make_factory() {
  // Images reporting a major version below 6 get no factory.
  if (image_facts("os").get("major", 10).asUInt() < 6) return nullptr;
  return new ClassFactory<TaskService>;
}

// Runs once during static initialisation, registering make_factory for CLSID_TaskScheduler; the OS
// check happens inside make_factory, not here.
[[maybe_unused]] const bool registered = [] {
  register_builtin_class(CLSID_TaskScheduler, make_factory);
  return true;
}();

}  // namespace

}  // namespace kq::win32
