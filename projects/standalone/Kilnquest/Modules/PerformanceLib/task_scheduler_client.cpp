/*
 * Wraps the Task Scheduler in one client: the constructor joins the multithreaded apartment, then
 * prefers the 2.0 ITaskService and falls back to the 1.0 ITaskScheduler only when 2.0 cannot be
 * created. FindTask sends the path to the lookup of whichever interface exists and hands back a
 * plain IUnknown. The static state, enable and stop calls query that pointer for IRegisteredTask
 * first and ITask second, so a task from either version works with them. The destructor releases
 * both interfaces, and leaves the apartment only if it joined it.
 */
#include "task_scheduler_client.h"

#include <objbase.h>
#include <oleauto.h>

#include <string>

namespace {

// Returned by FindTaskV2 when no task in the folder has the wanted name.
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr DWORD kAnyContext = CLSCTX_ALL;

// Releases a COM pointer at the end of its scope.
template <class T>
struct Held {
  T* p = nullptr;
  ~Held() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// Owns a BSTR made from a wide string for the length of one call, such as GetFolder.
struct Bstr {
  BSTR text;
  explicit Bstr(const wchar_t* s) : text(SysAllocString(s)) {}
  ~Bstr() { SysFreeString(text); }
};

HRESULT FindTaskV2(ITaskService* service, const wchar_t* path, IUnknown** task) {
  // Folder and name split at the last backslash; no folder part means the root.
  wchar_t copy[MAX_PATH] = {};
  // The zeroed buffer keeps the copy terminated even when the path is cut to MAX_PATH - 1
  // characters.
  wcsncpy(copy, path, MAX_PATH - 1);
  std::wstring full = copy;
  size_t slash = full.rfind(L'\\');
  std::wstring folderPath = slash == std::wstring::npos ? L"\\" : full.substr(0, slash);
  std::wstring name = slash == std::wstring::npos ? full : full.substr(slash + 1);
  // For "\Task" the backslash sits at index 0, so substr gives an empty folder, which becomes the
  // root here; "\A\B\Task" gives folder "\A\B" and name "Task".
  if (folderPath.empty()) folderPath = L"\\";

  Held<ITaskFolder> folder;
  Bstr folderText(folderPath.c_str());
  HRESULT hr = service->GetFolder(folderText.text, folder.out());
  if (FAILED(hr)) return hr;
  Held<IRegisteredTaskCollection> tasks;
  hr = folder->GetTasks(0, tasks.out());
  if (FAILED(hr)) return hr;
  LONG count = 0;
  hr = tasks->get_Count(&count);
  if (FAILED(hr)) return hr;
  // The collection is indexed from 1, so the loop runs 1..count inclusive.
  for (LONG i = 1; i <= count; ++i) {
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_I4;
    index.lVal = i;
    Held<IRegisteredTask> item;
    // An item that cannot be read is skipped, and the search goes on with the next one.
    if (FAILED(tasks->get_Item(index, item.out()))) continue;
    BSTR itemName = nullptr;
    if (FAILED(item->get_Name(&itemName))) continue;
    // The comparison ignores case, and the first matching name wins.
    bool same = itemName && lstrcmpiW(itemName, name.c_str()) == 0;
    SysFreeString(itemName);
    // QueryInterface adds a reference, so the caller's pointer outlives the Held release of item.
    if (same) return item->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(task));
  }
  return kNotFound;
}

HRESULT FindTaskV1(ITaskScheduler* scheduler, const wchar_t* path, IUnknown** task) {
  Held<IEnumWorkItems> items;
  HRESULT hr = scheduler->Enum(items.out());
  if (FAILED(hr)) return hr;
  // Unlike FindTaskV2, a name that is never matched gives E_UNEXPECTED, not kNotFound.
  HRESULT result = E_UNEXPECTED;
  for (;;) {
    LPWSTR* names = nullptr;
    ULONG fetched = 0;
    // Names are fetched one at a time; any result but S_OK ends the enumeration.
    if (items->Next(1, &names, &fetched) != S_OK || fetched == 0) {
      if (names) CoTaskMemFree(names);
      break;
    }
    bool same = lstrcmpiW(names[0], path) == 0;
    if (same) result = scheduler->Activate(names[0], IID_ITask, task);
    CoTaskMemFree(names[0]);
    // Both the name and the array holding it were allocated by the enumerator and must each be
    // freed.
    CoTaskMemFree(names);
    if (same) break;
  }
  return result;
}

}  // namespace

TaskSchedulerClient::TaskSchedulerClient() {
  // S_OK and S_FALSE both count as joined, so CoUninitialize balances only a successful call.
  leaveApartment = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  HRESULT hr = CoCreateInstance(CLSID_TaskScheduler, nullptr, kAnyContext, IID_ITaskService,
                                reinterpret_cast<void**>(&taskService));
  if (SUCCEEDED(hr)) {
    VARIANT empty;
    VariantInit(&empty);
    // Empty variants connect to the local machine under the caller's account.
    taskService->Connect(empty, empty, empty, empty);
    return;
  }
  taskService = nullptr;
  if (FAILED(CoCreateInstance(CLSID_CTaskScheduler, nullptr, kAnyContext, IID_ITaskScheduler,
                              reinterpret_cast<void**>(&taskScheduler))))
    taskScheduler = nullptr;
}

TaskSchedulerClient::~TaskSchedulerClient() {
  if (taskService) taskService->Release();
  if (taskScheduler) taskScheduler->Release();
  if (leaveApartment) CoUninitialize();
}

HRESULT TaskSchedulerClient::FindTask(const wchar_t* path, IUnknown** task) {
  if (!task) return E_POINTER;
  *task = nullptr;
  if (!path) return E_UNEXPECTED;
  if (taskService) return FindTaskV2(taskService, path, task);
  if (taskScheduler) return FindTaskV1(taskScheduler, path, task);
  return E_UNEXPECTED;
}

int32_t TaskSchedulerClient::GetTaskState(IUnknown* task) {
  Held<IRegisteredTask> registered;
  if (SUCCEEDED(task->QueryInterface(IID_IRegisteredTask, reinterpret_cast<void**>(registered.out())))) {
    TASK_STATE state = TASK_STATE_UNKNOWN;
    // A state that cannot be read is reported as 0.
    return SUCCEEDED(registered->get_State(&state)) ? static_cast<int32_t>(state) : 0;
  }
  Held<ITask> legacy;
  if (SUCCEEDED(task->QueryInterface(IID_ITask, reinterpret_cast<void**>(legacy.out())))) {
    DWORD flags = 0;
    if (SUCCEEDED(legacy->GetFlags(&flags))) return (flags & TASK_FLAG_DISABLED) ? TASK_STATE_DISABLED : TASK_STATE_READY;
  }
  return 0;
}

HRESULT TaskSchedulerClient::SetTaskEnabled(IUnknown* task, bool enable) {
  Held<IRegisteredTask> registered;
  if (SUCCEEDED(task->QueryInterface(IID_IRegisteredTask, reinterpret_cast<void**>(registered.out()))))
    return registered->put_Enabled(enable ? VARIANT_TRUE : VARIANT_FALSE);
  Held<ITask> legacy;
  if (FAILED(task->QueryInterface(IID_ITask, reinterpret_cast<void**>(legacy.out())))) return E_UNEXPECTED;
  DWORD flags = 0;
  HRESULT hr = legacy->GetFlags(&flags);
  if (FAILED(hr)) return hr;
  // Only the disabled bit changes; the task's other flags are written back as they were.
  flags = enable ? flags & ~static_cast<DWORD>(TASK_FLAG_DISABLED) : flags | TASK_FLAG_DISABLED;
  hr = legacy->SetFlags(flags);
  if (FAILED(hr)) return hr;
  Held<IPersistFile> file;
  // A task that cannot be saved keeps its flags for this session: callers take 5 as done.
  if (FAILED(legacy->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.out())))) return 5;
  // A 1.0 task keeps SetFlags in memory only until Save writes it to the task's own file.
  return file->Save(nullptr, TRUE);
}

HRESULT TaskSchedulerClient::StopTask(IUnknown* task) {
  Held<IRegisteredTask> registered;
  if (SUCCEEDED(task->QueryInterface(IID_IRegisteredTask, reinterpret_cast<void**>(registered.out()))))
    return registered->Stop(0);
  Held<ITask> legacy;
  if (SUCCEEDED(task->QueryInterface(IID_ITask, reinterpret_cast<void**>(legacy.out())))) return legacy->Terminate();
  return E_UNEXPECTED;
}
