// The machine's clocks. Host clocks plus the test clock's offsets, which live in a small
// file of the machine (<root>/run/clock) mapped by every process, so a change made by a
// test or by kqmachine is seen by every process of the machine at once.
//
// Two process timelines (nanoseconds) drive waits and timers. They follow the test
// clock's jumps as deltas seen while this process watches, and ignore machine switches:
//   wait timeline   host monotonic clock + advances           (wait and sleep time-outs)
//   timer timeline  host boot-time clock + advances + suspends (timer due times)
#pragma once
#include <time.h>

#include <cstdint>

#include "sync.h"

namespace kq::win32::clock {

// Offsets of the current machine's test clock, in 100-ns units.
struct Offsets {
  int64_t awake = 0;   // advances: every clock moves
  int64_t asleep = 0;  // simulated suspends: all but the unbiased clock move
};
Offsets offsets();
// Moves the test clock of the current machine forward; wakes every timed sleeper of
// every process of the machine.
void change(int64_t hundred_ns, bool asleep);

int64_t wait_now();
int64_t timer_now();
// Absolute CLOCK_MONOTONIC times at which a timeline reaches `deadline`, as seen now.
timespec wait_deadline(int64_t deadline);
timespec timer_deadline(int64_t deadline);

// Timed sleepers are woken whenever the test clock jumps, to re-check their deadlines.
// Register before reading the timeline for the deadline.
void add_sleeper(Waiter* w);
void remove_sleeper(Waiter* w);

// Current times in 100-ns units.
int64_t interrupt_time();           // since boot, suspends included
int64_t unbiased_interrupt_time();  // since boot, suspends excluded
int64_t system_time();              // FILETIME (UTC since 1601)

}  // namespace kq::win32::clock
