#pragma once
#include "minwindef.h"

// Interrupt time in 100-ns units since boot; the unbiased form leaves out the time the
// machine was suspended.
WINBASEAPI BOOL WINAPI QueryUnbiasedInterruptTime(PULONGLONG UnbiasedTime);
WINBASEAPI void WINAPI QueryInterruptTime(PULONGLONG lpInterruptTime);
WINBASEAPI void WINAPI QueryInterruptTimePrecise(PULONGLONG lpInterruptTimePrecise);
WINBASEAPI void WINAPI QueryUnbiasedInterruptTimePrecise(PULONGLONG lpUnbiasedInterruptTimePrecise);
