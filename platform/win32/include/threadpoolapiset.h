// Thread-pool timers and simple callbacks, on the same pool as the timer queues. Callback
// environments are accepted and ignored: the process has one pool.
#pragma once
#include "minwindef.h"

typedef struct _TP_CALLBACK_INSTANCE TP_CALLBACK_INSTANCE, *PTP_CALLBACK_INSTANCE;
typedef struct _TP_TIMER TP_TIMER, *PTP_TIMER;

typedef struct _TP_CALLBACK_ENVIRON_V3 {
  DWORD Version;
  PVOID Pool;
  PVOID CleanupGroup;
  PVOID CleanupGroupCancelCallback;
  PVOID RaceDll;
  PVOID ActivationContext;
  PVOID FinalizationCallback;
  DWORD Flags;
  DWORD CallbackPriority;
  DWORD Size;
} TP_CALLBACK_ENVIRON_V3, TP_CALLBACK_ENVIRON, *PTP_CALLBACK_ENVIRON;

inline void InitializeThreadpoolEnvironment(PTP_CALLBACK_ENVIRON env) {
  *env = TP_CALLBACK_ENVIRON{};
  env->Version = 3;
  env->CallbackPriority = 1;
  env->Size = sizeof(TP_CALLBACK_ENVIRON);
}
inline void DestroyThreadpoolEnvironment(PTP_CALLBACK_ENVIRON) {}

typedef VOID(CALLBACK* PTP_TIMER_CALLBACK)(PTP_CALLBACK_INSTANCE Instance, PVOID Context, PTP_TIMER Timer);
typedef VOID(CALLBACK* PTP_SIMPLE_CALLBACK)(PTP_CALLBACK_INSTANCE Instance, PVOID Context);

WINBASEAPI PTP_TIMER WINAPI CreateThreadpoolTimer(PTP_TIMER_CALLBACK pfnti, PVOID pv, PTP_CALLBACK_ENVIRON pcbe);
// Due time: negative is relative (100-ns units), positive an absolute FILETIME; NULL stops
// the timer (callbacks already queued still run).
WINBASEAPI void WINAPI SetThreadpoolTimer(PTP_TIMER pti, PFILETIME pftDueTime, DWORD msPeriod, DWORD msWindowLength);
WINBASEAPI BOOL WINAPI SetThreadpoolTimerEx(PTP_TIMER pti, PFILETIME pftDueTime, DWORD msPeriod, DWORD msWindowLength);
WINBASEAPI BOOL WINAPI IsThreadpoolTimerSet(PTP_TIMER pti);
WINBASEAPI void WINAPI WaitForThreadpoolTimerCallbacks(PTP_TIMER pti, BOOL fCancelPendingCallbacks);
WINBASEAPI void WINAPI CloseThreadpoolTimer(PTP_TIMER pti);
WINBASEAPI BOOL WINAPI TrySubmitThreadpoolCallback(PTP_SIMPLE_CALLBACK pfns, PVOID pv, PTP_CALLBACK_ENVIRON pcbe);
