// Task Scheduler 2.0: the scheduler's COM interfaces over the machine's scheduled tasks
// (kq/machine/tasks.h), in-process here. Interfaces keep Windows's method order.
//
// Everybody may connect, browse folders and read tasks; enabling, disabling, running
// and stopping need an administrator or LocalSystem (E_ACCESSDENIED). Before Connect
// every call fails with HRESULT_FROM_WIN32(ERROR_ONLY_IF_CONNECTED). Registering,
// deleting and defining tasks, folders' security and task XML are not provided
// (E_NOTIMPL). Class {0F87369F-...} exists on Windows Vista and later images only.
#pragma once
#include "oaidl.h"

DEFINE_GUID(CLSID_TaskScheduler, 0x0F87369F, 0xA4E5, 0x4CFC, 0xBD, 0x3E, 0x73, 0xE6, 0x15, 0x45, 0x72, 0xDD);
DEFINE_GUID(IID_ITaskService, 0x2FABA4C7, 0x4DA9, 0x4013, 0x96, 0x97, 0x20, 0xCC, 0x3F, 0xD4, 0x0F, 0x85);
DEFINE_GUID(IID_ITaskFolder, 0x8CFAC062, 0xA080, 0x4C15, 0x9A, 0x88, 0xAA, 0x7C, 0x2A, 0xF8, 0x0D, 0xFC);
DEFINE_GUID(IID_ITaskFolderCollection, 0x79184A66, 0x8664, 0x423F, 0x97, 0xF1, 0x63, 0x73, 0x56, 0xA5, 0xD8, 0x12);
DEFINE_GUID(IID_IRegisteredTask, 0x9C86F320, 0xDEE3, 0x4DD1, 0xB9, 0x72, 0xA3, 0x03, 0xF2, 0x6B, 0x06, 0x1E);
DEFINE_GUID(IID_IRegisteredTaskCollection, 0x86627EB4, 0x42A7, 0x41E4, 0xA4, 0xD9, 0xAC, 0x33, 0xA7, 0x2F, 0x2D, 0x52);
DEFINE_GUID(IID_IRunningTask, 0x653758FB, 0x7B9A, 0x4F1E, 0xA4, 0x71, 0xBE, 0xEB, 0x8E, 0x9B, 0x83, 0x4E);
DEFINE_GUID(IID_IRunningTaskCollection, 0x6A67614B, 0x6828, 0x4FEC, 0xAA, 0x54, 0x6D, 0x52, 0xE8, 0xF1, 0xF2, 0xDB);

typedef enum _TASK_STATE {
  TASK_STATE_UNKNOWN = 0,
  TASK_STATE_DISABLED = 1,
  TASK_STATE_QUEUED = 2,
  TASK_STATE_READY = 3,
  TASK_STATE_RUNNING = 4
} TASK_STATE;

typedef enum _TASK_ENUM_FLAGS { TASK_ENUM_HIDDEN = 0x1 } TASK_ENUM_FLAGS;

typedef enum _TASK_RUN_FLAGS {
  TASK_RUN_NO_FLAGS = 0,
  TASK_RUN_AS_SELF = 0x1,
  TASK_RUN_IGNORE_CONSTRAINTS = 0x2,
  TASK_RUN_USE_SESSION_ID = 0x4,
  TASK_RUN_USER_SID = 0x8
} TASK_RUN_FLAGS;

typedef enum _TASK_LOGON_TYPE {
  TASK_LOGON_NONE = 0,
  TASK_LOGON_PASSWORD = 1,
  TASK_LOGON_S4U = 2,
  TASK_LOGON_INTERACTIVE_TOKEN = 3,
  TASK_LOGON_GROUP = 4,
  TASK_LOGON_SERVICE_ACCOUNT = 5,
  TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD = 6
} TASK_LOGON_TYPE;

#define SCHED_S_TASK_READY ((HRESULT)0x00041300L)
#define SCHED_S_TASK_RUNNING ((HRESULT)0x00041301L)
#define SCHED_S_TASK_DISABLED ((HRESULT)0x00041302L)
#define SCHED_S_TASK_HAS_NOT_RUN ((HRESULT)0x00041303L)
#define SCHED_S_TASK_TERMINATED ((HRESULT)0x00041306L)
#define SCHED_E_TASK_NOT_RUNNING ((HRESULT)0x8004130BL)
#define SCHED_E_TASK_DISABLED ((HRESULT)0x80041326L)

struct ITaskDefinition;
struct ITaskFolder;
struct ITaskFolderCollection;
struct IRegisteredTask;
struct IRegisteredTaskCollection;
struct IRunningTask;
struct IRunningTaskCollection;

struct ITaskService : public IDispatch {
  // Path "\" or "\a\b" (the leading backslash may be left out);
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for no such folder.
  virtual HRESULT STDMETHODCALLTYPE GetFolder(BSTR path, ITaskFolder** ppFolder) = 0;
  // Running instances of every task (hidden tasks' with TASK_ENUM_HIDDEN).
  virtual HRESULT STDMETHODCALLTYPE GetRunningTasks(LONG flags, IRunningTaskCollection** ppRunningTasks) = 0;
  virtual HRESULT STDMETHODCALLTYPE NewTask(DWORD flags, ITaskDefinition** ppDefinition) = 0;
  // Empty VARIANTs (or this computer's name): the local scheduler as the calling user.
  // A user or password is refused (E_ACCESSDENIED); another computer is
  // HRESULT_FROM_WIN32(ERROR_BAD_NETPATH).
  virtual HRESULT STDMETHODCALLTYPE Connect(VARIANT serverName, VARIANT user, VARIANT domain, VARIANT password) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Connected(VARIANT_BOOL* pConnected) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TargetServer(BSTR* pServer) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ConnectedUser(BSTR* pUser) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ConnectedDomain(BSTR* pDomain) = 0;
  // The scheduler's version by the image's Windows: 1.2 on Vista, 1.3 on 7, 1.4 on 8 and
  // 8.1, 1.6 on 10 (major in the high word).
  virtual HRESULT STDMETHODCALLTYPE get_HighestVersion(DWORD* pVersion) = 0;
};

struct ITaskFolder : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* pName) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Path(BSTR* pPath) = 0;
  // A path relative to this folder, or absolute ("\...").
  virtual HRESULT STDMETHODCALLTYPE GetFolder(BSTR path, ITaskFolder** ppFolder) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFolders(LONG flags, ITaskFolderCollection** ppFolders) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateFolder(BSTR subFolderName, VARIANT sddl, ITaskFolder** ppFolder) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteFolder(BSTR subFolderName, LONG flags) = 0;
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for no such task.
  virtual HRESULT STDMETHODCALLTYPE GetTask(BSTR path, IRegisteredTask** ppTask) = 0;
  // The folder's tasks by name (hidden ones with TASK_ENUM_HIDDEN), as they are now.
  virtual HRESULT STDMETHODCALLTYPE GetTasks(LONG flags, IRegisteredTaskCollection** ppTasks) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteTask(BSTR name, LONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE RegisterTask(BSTR path, BSTR xmlText, LONG flags, VARIANT userId, VARIANT password,
                                                 TASK_LOGON_TYPE logonType, VARIANT sddl, IRegisteredTask** ppTask) = 0;
  virtual HRESULT STDMETHODCALLTYPE RegisterTaskDefinition(BSTR path, ITaskDefinition* pDefinition, LONG flags,
                                                           VARIANT userId, VARIANT password, TASK_LOGON_TYPE logonType,
                                                           VARIANT sddl, IRegisteredTask** ppTask) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSecurityDescriptor(LONG securityInformation, BSTR* pSddl) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSecurityDescriptor(BSTR sddl, LONG flags) = 0;
};

// Collections are indexed from 1 (VT_I4 and the other integer types) or by name (VT_BSTR).
struct ITaskFolderCollection : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* pCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, ITaskFolder** ppFolder) = 0;
  virtual HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** ppEnum) = 0;
};

struct IRegisteredTaskCollection : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* pCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, IRegisteredTask** ppRegisteredTask) = 0;
  virtual HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** ppEnum) = 0;
};

// A registered task; its state, flags and instances are read from the machine on each
// call. A task removed from the machine answers HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
struct IRegisteredTask : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* pName) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Path(BSTR* pPath) = 0;
  // Running while an instance runs (also when disabled meanwhile), else disabled or ready.
  virtual HRESULT STDMETHODCALLTYPE get_State(TASK_STATE* pState) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* pEnabled) = 0;
  // Disabling does not end a running instance.
  virtual HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL enabled) = 0;
  // SCHED_E_TASK_DISABLED for a disabled task; while an instance runs, that instance.
  virtual HRESULT STDMETHODCALLTYPE Run(VARIANT params, IRunningTask** ppRunningTask) = 0;
  virtual HRESULT STDMETHODCALLTYPE RunEx(VARIANT params, LONG flags, LONG sessionID, BSTR user,
                                          IRunningTask** ppRunningTask) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInstances(LONG flags, IRunningTaskCollection** ppRunningTasks) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_LastRunTime(DATE* pLastRunTime) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_LastTaskResult(LONG* pLastTaskResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NumberOfMissedRuns(LONG* pNumberOfMissedRuns) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NextRunTime(DATE* pNextRunTime) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Definition(ITaskDefinition** ppDefinition) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Xml(BSTR* pXml) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSecurityDescriptor(LONG securityInformation, BSTR* pSddl) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSecurityDescriptor(BSTR sddl, LONG flags) = 0;
  // Ends every running instance (flags must be 0); S_OK also when none runs.
  virtual HRESULT STDMETHODCALLTYPE Stop(LONG flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRunTimes(const LPSYSTEMTIME pstStart, const LPSYSTEMTIME pstEnd, DWORD* pCount,
                                                LPSYSTEMTIME* pRunTimes) = 0;
};

struct IRunningTaskCollection : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* pCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, IRunningTask** ppRunningTask) = 0;
  virtual HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** ppEnum) = 0;
};

struct IRunningTask : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* pName) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_InstanceGuid(BSTR* pGuid) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Path(BSTR* pPath) = 0;
  // Running, or unknown once the instance has ended.
  virtual HRESULT STDMETHODCALLTYPE get_State(TASK_STATE* pState) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentAction(BSTR* pName) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE Refresh() = 0;
  // 0: simulated instances run in no process.
  virtual HRESULT STDMETHODCALLTYPE get_EnginePID(DWORD* pPID) = 0;
};
