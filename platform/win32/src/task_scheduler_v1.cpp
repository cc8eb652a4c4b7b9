// Task Scheduler 1.0 (ITaskScheduler, work items, ITask with IPersistFile) over the
// tasks of the machine's root folder.
#include <mstask.h>
#include <taskschd.h>

#include <cstring>
#include <vector>

#include "com.h"
#include "com_object.h"
#include "internal.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"
#include "task_common.h"

namespace machine = kq::machine;
namespace text = kq::text;

namespace kq::win32 {

namespace {

constexpr HRESULT kBadNetPath = static_cast<HRESULT>(0x80070035);  // ERROR_BAD_NETPATH

// Copies s with its terminator into CoTaskMemAlloc memory, which the caller frees with
// CoTaskMemFree; returns null if the allocation fails.
LPWSTR co_string(const std::wstring& s) {
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
  if (p) std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return p;
}

// A null out gives E_POINTER, a failed allocation E_OUTOFMEMORY.
HRESULT give(const std::wstring& s, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = co_string(s);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// "name.job" or "name": the root folder's task of that name.
std::wstring task_path(const std::wstring& work_item) {
  std::wstring name = work_item;
  // A trailing .job is removed without regard to case, only when something precedes it, and the
  // root prefix added: Backup.JOB and Backup give \Backup, while .job alone gives \.job.
  if (name.size() > 4 && text::iequals(name.substr(name.size() - 4), L".job")) name.resize(name.size() - 4);
  return L"\\" + name;
}

// ITask and IPersistFile live on one object with one shared reference count starting at 1;
// IUnknown is answered through the ITask base so the identity stays the same whichever interface
// asked.
class Task final : public ITask, public IPersistFile {
 public:
  Task(std::wstring path, DWORD flags) : path_(std::move(path)), flags_(flags) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IScheduledWorkItem || riid == IID_ITask) *ppv = static_cast<ITask*>(this);
    else if (riid == IID_IPersist || riid == IID_IPersistFile) *ppv = static_cast<IPersistFile*>(this);
    else return E_NOINTERFACE;
    // A successful QueryInterface hands out a new reference.
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    // The object deletes itself when the last reference goes; n is returned from the local because
    // the members are gone by then.
    if (!n) delete this;
    return n;
  }

  // IScheduledWorkItem
  HRESULT STDMETHODCALLTYPE CreateTrigger(WORD*, ITaskTrigger** out) override { return none(out); }
  HRESULT STDMETHODCALLTYPE DeleteTrigger(WORD) override { return E_NOTIMPL; }
  // No triggers are kept, so the count is always 0.
  HRESULT STDMETHODCALLTYPE GetTriggerCount(WORD* out) override {
    if (!out) return E_POINTER;
    *out = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTrigger(WORD, ITaskTrigger** out) override { return none(out); }
  HRESULT STDMETHODCALLTYPE GetTriggerString(WORD, LPWSTR* out) override { return none(out); }
  // An empty run-time list with S_FALSE, as there are no triggers to produce times.
  HRESULT STDMETHODCALLTYPE GetRunTimes(const LPSYSTEMTIME, const LPSYSTEMTIME, WORD* count, LPSYSTEMTIME* times) override {
    if (!count || !times) return E_POINTER;
    *count = 0;
    *times = nullptr;
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE GetNextRunTime(SYSTEMTIME* out) override {
    if (!out) return E_POINTER;
    // The time comes back zeroed together with the not-scheduled code.
    std::memset(out, 0, sizeof *out);
    return 0x00041305;  // SCHED_S_TASK_NOT_SCHEDULED: no triggers are kept
  }
  HRESULT STDMETHODCALLTYPE SetIdleWait(WORD, WORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIdleWait(WORD*, WORD*) override { return E_NOTIMPL; }
  // The started instance is not returned; only success or the task_call error is reported.
  HRESULT STDMETHODCALLTYPE Run() override {
    if (!may_change_tasks()) return E_ACCESSDENIED;
    return task_call("ITask::Run", [&] {
      machine::run_task(path_);
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE Terminate() override {
    if (!may_change_tasks()) return E_ACCESSDENIED;
    // A false result from stop_task becomes SCHED_E_TASK_NOT_RUNNING.
    return task_call("ITask::Terminate", [&] { return machine::stop_task(path_) ? S_OK : SCHED_E_TASK_NOT_RUNNING; });
  }
  HRESULT STDMETHODCALLTYPE EditWorkItem(HWND, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMostRecentRunTime(SYSTEMTIME* out) override {
    if (!out) return E_POINTER;
    return task_call("ITask::GetMostRecentRunTime", [&] {
      // The output is zeroed first, so the never-run case returns SCHED_S_TASK_HAS_NOT_RUN with an
      // all-zero time.
      std::memset(out, 0, sizeof *out);
      auto t = find();
      if (!t.last_run) return SCHED_S_TASK_HAS_NOT_RUN;
      // last_run is FILETIME ticks in UTC, split into halves and turned into local time; a failure
      // of either conversion gives E_FAIL.
      FILETIME utc{static_cast<DWORD>(t.last_run), static_cast<DWORD>(static_cast<uint64_t>(t.last_run) >> 32)}, local;
      if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, out)) return E_FAIL;
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE GetStatus(HRESULT* out) override {
    if (!out) return E_POINTER;
    return task_call("ITask::GetStatus", [&] {
      auto t = find();
      *out = t.instances   ? SCHED_S_TASK_RUNNING
             : !t.enabled  ? SCHED_S_TASK_DISABLED
             : !t.last_run ? SCHED_S_TASK_HAS_NOT_RUN
                           : SCHED_S_TASK_READY;
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE GetExitCode(DWORD* out) override {
    if (!out) return E_POINTER;
    return task_call("ITask::GetExitCode", [&] {
      auto t = find();
      *out = t.last_run ? static_cast<DWORD>(t.last_result) : 0;
      return t.last_run ? S_OK : SCHED_S_TASK_HAS_NOT_RUN;
    });
  }
  HRESULT STDMETHODCALLTYPE SetComment(LPCWSTR) override { return E_NOTIMPL; }
  // Comment and creator come from the record's description and author members through field().
  HRESULT STDMETHODCALLTYPE GetComment(LPWSTR* out) override { return field(out, &machine::TaskRecord::description); }
  HRESULT STDMETHODCALLTYPE SetCreator(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCreator(LPWSTR* out) override { return field(out, &machine::TaskRecord::author); }
  HRESULT STDMETHODCALLTYPE SetWorkItemData(WORD, BYTE[]) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetWorkItemData(WORD* n, BYTE** data) override {
    if (!n || !data) return E_POINTER;
    *n = 0;
    *data = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetErrorRetryCount(WORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetErrorRetryCount(WORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetErrorRetryInterval(WORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetErrorRetryInterval(WORD*) override { return E_NOTIMPL; }
  // The copy's flags; IPersistFile::Save writes them.
  HRESULT STDMETHODCALLTYPE SetFlags(DWORD flags) override {
    // Save acts only on the TASK_FLAG_DISABLED bit; other bits are kept on this object but not
    // stored.
    flags_ = flags;
    dirty_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFlags(DWORD* out) override {
    if (!out) return E_POINTER;
    *out = flags_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAccountInformation(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAccountInformation(LPWSTR* out) override { return none(out); }

  // ITask
  HRESULT STDMETHODCALLTYPE SetApplicationName(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetApplicationName(LPWSTR* out) override { return field(out, &machine::TaskRecord::command); }
  HRESULT STDMETHODCALLTYPE SetParameters(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetParameters(LPWSTR* out) override { return field(out, &machine::TaskRecord::arguments); }
  HRESULT STDMETHODCALLTYPE SetWorkingDirectory(LPCWSTR) override { return E_NOTIMPL; }
  // No working directory is given; an empty string is returned.
  HRESULT STDMETHODCALLTYPE GetWorkingDirectory(LPWSTR* out) override { return give(L"", out); }
  HRESULT STDMETHODCALLTYPE SetPriority(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPriority(DWORD* out) override {
    if (!out) return E_POINTER;
    *out = NORMAL_PRIORITY_CLASS;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetTaskFlags(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTaskFlags(DWORD* out) override {
    if (!out) return E_POINTER;
    *out = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetMaxRunTime(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMaxRunTime(DWORD*) override { return E_NOTIMPL; }

  // IPersistFile
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* out) override {
    if (!out) return E_POINTER;
    *out = CLSID_CTask;
    return S_OK;
  }
  // Dirty only between SetFlags and a successful Save.
  HRESULT STDMETHODCALLTYPE IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  HRESULT STDMETHODCALLTYPE Load(LPCOLESTR, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Save(LPCOLESTR file, BOOL) override {
    if (file) return E_NOTIMPL;  // saving under another name would make a new work item
    if (!may_change_tasks()) return E_ACCESSDENIED;
    return task_call("IPersistFile::Save", [&] {
      // Enablement follows the TASK_FLAG_DISABLED bit; dirty_ is cleared only when this succeeds,
      // so a failed save leaves the object dirty.
      machine::set_task_enabled(path_, !(flags_ & TASK_FLAG_DISABLED));
      dirty_ = false;
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE SaveCompleted(LPCOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR* out) override {
    // path_ begins with a backslash, so \Backup gives C:\Windows\Tasks\Backup.job.
    return give(L"C:\\Windows\\Tasks" + path_ + L".job", out);
  }

 private:
  // Answers the getters that are not provided: clears the out pointer when given and returns
  // E_NOTIMPL.
  template <class T>
  static HRESULT none(T** out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }

  // A missing task is thrown as task_error carrying kTaskNotFound, which task_call turns into that
  // HRESULT for every caller of find.
  machine::TaskRecord find() {
    auto t = machine::find_task(path_);
    if (!t) throw machine::task_error(kTaskNotFound, "the work item is gone");
    return *t;
  }

  // Reads one string member of the current record, e.g. &TaskRecord::command for
  // GetApplicationName, and copies it out with give.
  HRESULT field(LPWSTR* out, std::wstring machine::TaskRecord::*member) {
    if (!out) return E_POINTER;
    *out = nullptr;
    return task_call("ITask", [&] { return give(find().*member, out); });
  }

  // Atomic so AddRef and Release on different threads keep the count exact.
  std::atomic<ULONG> refs_{1};
  std::wstring path_;
  // Work-item flags as set by Activate or SetFlags; they are not reread from the machine.
  DWORD flags_;
  bool dirty_ = false;
};

class WorkItems final : public ComObject<IEnumWorkItems> {
 public:
  // A fixed list of names with a cursor; Clone passes at to carry the position over.
  explicit WorkItems(std::vector<std::wstring> names, size_t at = 0) : names_(std::move(names)), at_(at) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return answer(riid, ppv, {&IID_IEnumWorkItems});
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG n, LPWSTR** out, ULONG* fetched) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // A null fetched is allowed only when exactly one item is asked for, and asking for none is
    // refused.
    if (n == 0 || (!fetched && n != 1)) return E_INVALIDARG;
    // Gives as many as remain: with 3 names, at_ 2 and n 5, got is 1, the cursor reaches the end
    // and the result is S_FALSE.
    ULONG got = static_cast<ULONG>(std::min<size_t>(n, names_.size() - at_));
    if (fetched) *fetched = got;
    // At the end nothing is allocated: out stays null, fetched is 0, and S_FALSE is returned.
    if (!got) return S_FALSE;
    // The caller owns the returned array and each string in it, all from CoTaskMemAlloc.
    auto* list = static_cast<LPWSTR*>(CoTaskMemAlloc(got * sizeof(LPWSTR)));
    if (!list) return E_OUTOFMEMORY;
    for (ULONG i = 0; i < got; ++i) list[i] = co_string(names_[at_++]);
    *out = list;
    return got == n ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG n) override {
    // Skipping past the end stops at the end and returns S_FALSE, e.g. 2 left and n 5 moves by 2.
    size_t left = names_.size() - at_;
    at_ += std::min<size_t>(n, left);
    return n <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    at_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumWorkItems** out) override {
    if (!out) return E_POINTER;
    *out = new WorkItems(names_, at_);
    return S_OK;
  }

 private:
  std::vector<std::wstring> names_;
  size_t at_;
};

class Scheduler final : public ComObject<ITaskScheduler> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return answer(riid, ppv, {&IID_ITaskScheduler});
  }
  HRESULT STDMETHODCALLTYPE SetTargetComputer(LPCWSTR name) override {
    // A null name means the local computer; otherwise only this machine's name is accepted, with
    // or without leading backslashes, compared without case.
    if (!name) return S_OK;
    std::wstring n = name;
    while (!n.empty() && n[0] == L'\\') n.erase(0, 1);
    return text::iequals(n, computer()) ? S_OK : kBadNetPath;
  }
  // The name is returned with two leading backslashes.
  HRESULT STDMETHODCALLTYPE GetTargetComputer(LPWSTR* out) override { return give(L"\\\\" + computer(), out); }
  HRESULT STDMETHODCALLTYPE Enum(IEnumWorkItems** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    return task_call("ITaskScheduler::Enum", [&] {
      std::vector<std::wstring> names;
      // Only tasks of the root folder are listed, hidden ones included, each named with a .job
      // suffix.
      for (const auto& t : machine::list_tasks(L"\\", true)) names.push_back(t.name + L".job");
      *out = new WorkItems(std::move(names));
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE Activate(LPCWSTR name, REFIID riid, IUnknown** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!name) return E_INVALIDARG;
    // The interface is checked before the task is looked up; the object handed out is always its
    // ITask face.
    if (riid != IID_ITask && riid != IID_IScheduledWorkItem && riid != IID_IUnknown) return E_NOINTERFACE;
    return task_call("ITaskScheduler::Activate", [&] {
      auto t = machine::find_task(task_path(name));
      // Tasks in subfolders are not work items, so a matching name there is still not found.
      if (!t || t->folder != L"\\") return kTaskNotFound;
      // Starting flags mirror the record's disabled and hidden states, the bits SetFlags and Save
      // then work with.
      DWORD flags = (t->enabled ? 0 : TASK_FLAG_DISABLED) | (t->hidden ? TASK_FLAG_HIDDEN : 0);
      *out = static_cast<ITask*>(new Task(t->path, flags));
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE Delete(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NewWorkItem(LPCWSTR, REFCLSID, REFIID, IUnknown** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE AddWorkItem(LPCWSTR, IScheduledWorkItem*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsOfType(LPCWSTR name, REFIID riid) override {
    if (!name) return E_INVALIDARG;
    return task_call("ITaskScheduler::IsOfType", [&] {
      auto t = machine::find_task(task_path(name));
      // S_FALSE covers both a missing task and an interface other than IID_ITask.
      return t && t->folder == L"\\" && riid == IID_ITask ? S_OK : S_FALSE;
    });
  }

 private:
  static std::wstring computer() { return text::from_utf8(machine::meta("computer_name", "KQ-LAPTOP")); }
};

// Registered at static initialisation with no OS check, unlike the 2.0 service whose factory
// depends on the OS version.
[[maybe_unused]] const bool registered = [] {
  register_builtin_class(CLSID_CTaskScheduler, []() -> IClassFactory* { return new ClassFactory<Scheduler>; });
  return true;
}();

}  // namespace

}  // namespace kq::win32
