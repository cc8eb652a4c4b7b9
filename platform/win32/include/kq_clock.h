// The machine's test clock: tests and kqmachine move it; every process of the machine
// sees the change at once. Not a Windows API.
//   advance: time passes awake; every clock moves, so do wait time-outs and timers.
//   suspend: the machine sleeps; system time, tick count, interrupt time and the
//            performance counter jump, unbiased interrupt time does not; timers due in
//            the gap fire, wait time-outs do not count it (as on Windows 8 and later).
#pragma once
#include "minwindef.h"

WINBASEAPI void WINAPI kq_clock_advance(ULONGLONG milliseconds);
WINBASEAPI void WINAPI kq_clock_suspend(ULONGLONG milliseconds);
// Totals of the advances and suspends of the current machine, in milliseconds.
WINBASEAPI void WINAPI kq_clock_offsets(PULONGLONG awake_ms, PULONGLONG asleep_ms);
