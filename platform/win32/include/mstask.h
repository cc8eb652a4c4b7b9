// Task Scheduler 1.0: the work items of the scheduler's root folder, through COM,
// in-process here. Interfaces keep Windows's method order.
//
// Work items are the tasks directly in the root folder "\" (hidden ones included), named
// "<name>.job"; Activate accepts the name with or without ".job". An ITask is a copy of
// the task: SetFlags changes the copy, IPersistFile::Save writes TASK_FLAG_DISABLED to
// the machine (an administrator or LocalSystem only: E_ACCESSDENIED). Triggers, work
// item data, accounts and creating or deleting work items are not provided (E_NOTIMPL).
#pragma once
#include "objidl.h"

DEFINE_GUID(CLSID_CTaskScheduler, 0x148BD52A, 0xA2AB, 0x11CE, 0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03);
DEFINE_GUID(CLSID_CTask, 0x148BD520, 0xA2AB, 0x11CE, 0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03);
DEFINE_GUID(IID_ITaskScheduler, 0x148BD527, 0xA2AB, 0x11CE, 0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03);
DEFINE_GUID(IID_IEnumWorkItems, 0x148BD528, 0xA2AB, 0x11CE, 0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03);
DEFINE_GUID(IID_IScheduledWorkItem, 0xA6B952F0, 0xA4B1, 0x11D0, 0x99, 0x7D, 0x00, 0xAA, 0x00, 0x68, 0x87, 0xEB);
DEFINE_GUID(IID_ITask, 0xA6B952F0, 0xA4B1, 0x11D0, 0x99, 0x7D, 0x00, 0xAA, 0x00, 0x68, 0x87, 0xEC);

#define TASK_FLAG_INTERACTIVE 0x1
#define TASK_FLAG_DELETE_WHEN_DONE 0x2
#define TASK_FLAG_DISABLED 0x4
#define TASK_FLAG_START_ONLY_IF_IDLE 0x10
#define TASK_FLAG_KILL_ON_IDLE_END 0x20
#define TASK_FLAG_DONT_START_IF_ON_BATTERIES 0x40
#define TASK_FLAG_KILL_IF_GOING_ON_BATTERIES 0x80
#define TASK_FLAG_RUN_ONLY_IF_DOCKED 0x100
#define TASK_FLAG_HIDDEN 0x200
#define TASK_FLAG_RUN_IF_CONNECTED_TO_INTERNET 0x400
#define TASK_FLAG_RESTART_ON_IDLE_RESUME 0x800
#define TASK_FLAG_SYSTEM_REQUIRED 0x1000
#define TASK_FLAG_RUN_ONLY_IF_LOGGED_ON 0x2000

struct ITaskTrigger;

struct IScheduledWorkItem : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateTrigger(WORD* piNewTrigger, ITaskTrigger** ppTrigger) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteTrigger(WORD iTrigger) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTriggerCount(WORD* pwCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTrigger(WORD iTrigger, ITaskTrigger** ppTrigger) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTriggerString(WORD iTrigger, LPWSTR* ppwszTrigger) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRunTimes(const LPSYSTEMTIME pstBegin, const LPSYSTEMTIME pstEnd, WORD* pCount,
                                                LPSYSTEMTIME* rgstTaskTimes) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNextRunTime(SYSTEMTIME* pstNextRun) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetIdleWait(WORD wIdleMinutes, WORD wDeadlineMinutes) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetIdleWait(WORD* pwIdleMinutes, WORD* pwDeadlineMinutes) = 0;
  // SCHED_E_TASK_DISABLED for a disabled task.
  virtual HRESULT STDMETHODCALLTYPE Run() = 0;
  // SCHED_E_TASK_NOT_RUNNING when no instance runs.
  virtual HRESULT STDMETHODCALLTYPE Terminate() = 0;
  virtual HRESULT STDMETHODCALLTYPE EditWorkItem(HWND hParent, DWORD dwReserved) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMostRecentRunTime(SYSTEMTIME* pstLastRun) = 0;
  // SCHED_S_TASK_RUNNING, SCHED_S_TASK_DISABLED, SCHED_S_TASK_HAS_NOT_RUN or SCHED_S_TASK_READY.
  virtual HRESULT STDMETHODCALLTYPE GetStatus(HRESULT* phrStatus) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetExitCode(DWORD* pdwExitCode) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetComment(LPCWSTR pwszComment) = 0;
  // Strings handed out are freed with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE GetComment(LPWSTR* ppwszComment) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetCreator(LPCWSTR pwszCreator) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCreator(LPWSTR* ppwszCreator) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetWorkItemData(WORD cbData, BYTE rgbData[]) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetWorkItemData(WORD* pcbData, BYTE** prgbData) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetErrorRetryCount(WORD wRetryCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetErrorRetryCount(WORD* pwRetryCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetErrorRetryInterval(WORD wRetryInterval) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetErrorRetryInterval(WORD* pwRetryInterval) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFlags(DWORD dwFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFlags(DWORD* pdwFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetAccountInformation(LPCWSTR pwszAccountName, LPCWSTR pwszPassword) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAccountInformation(LPWSTR* ppwszAccountName) = 0;
};

struct ITask : public IScheduledWorkItem {
  virtual HRESULT STDMETHODCALLTYPE SetApplicationName(LPCWSTR pwszApplicationName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetApplicationName(LPWSTR* ppwszApplicationName) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetParameters(LPCWSTR pwszParameters) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetParameters(LPWSTR* ppwszParameters) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetWorkingDirectory(LPCWSTR pwszWorkingDirectory) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetWorkingDirectory(LPWSTR* ppwszWorkingDirectory) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetPriority(DWORD dwPriority) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPriority(DWORD* pdwPriority) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetTaskFlags(DWORD dwFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTaskFlags(DWORD* pdwFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetMaxRunTime(DWORD dwMaxRunTimeMS) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMaxRunTime(DWORD* pdwMaxRunTimeMS) = 0;
};

struct IEnumWorkItems : public IUnknown {
  // Up to celt names in an array of CoTaskMemAlloc'ed strings (each and the array freed
  // with CoTaskMemFree); S_FALSE when fewer than celt were left.
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, LPWSTR** rgpwszNames, ULONG* pceltFetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumWorkItems** ppEnumWorkItems) = 0;
};

struct ITaskScheduler : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetTargetComputer(LPCWSTR pwszComputer) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTargetComputer(LPWSTR* ppwszComputer) = 0;
  virtual HRESULT STDMETHODCALLTYPE Enum(IEnumWorkItems** ppEnumWorkItems) = 0;
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for no such work item; riid IID_ITask.
  virtual HRESULT STDMETHODCALLTYPE Activate(LPCWSTR pwszName, REFIID riid, IUnknown** ppUnk) = 0;
  virtual HRESULT STDMETHODCALLTYPE Delete(LPCWSTR pwszName) = 0;
  virtual HRESULT STDMETHODCALLTYPE NewWorkItem(LPCWSTR pwszTaskName, REFCLSID rclsid, REFIID riid,
                                                IUnknown** ppUnk) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddWorkItem(LPCWSTR pwszTaskName, IScheduledWorkItem* pWorkItem) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsOfType(LPCWSTR pwszName, REFIID riid) = 0;
};
