#pragma once
#include "minwindef.h"

// Interrupt time in 100-ns units since boot; the unbiased form leaves out the time the
// machine was suspended.
WINBASEAPI BOOL WINAPI QueryUnbiasedInterruptTime(PULONGLONG UnbiasedTime);
WINBASEAPI void WINAPI QueryInterruptTime(PULONGLONG lpInterruptTime);
WINBASEAPI void WINAPI QueryInterruptTimePrecise(PULONGLONG lpInterruptTimePrecise);
WINBASEAPI void WINAPI QueryUnbiasedInterruptTimePrecise(PULONGLONG lpUnbiasedInterruptTimePrecise);
// Processor cycles the thread has used: its CPU time at the rate of the machine's processor
// 0 ("~MHz" under HKLM\HARDWARE\DESCRIPTION\System\CentralProcessor\0, 1000 when absent).
WINBASEAPI BOOL WINAPI QueryThreadCycleTime(HANDLE ThreadHandle, PULONG64 CycleTime);
