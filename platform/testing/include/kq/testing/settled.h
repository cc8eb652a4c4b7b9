// Before a test moves the machine's test clock, the threads it drives must be asleep in
// their waits: a thread that has read the clock but not yet begun its timed wait begins it
// after the move, measured from the moved clock, and so never sees the move. On a loaded
// machine that window is long enough to be hit.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string_view>

namespace kq::testing {

// True when every thread of `pid` (this process when 0, the calling thread left out) is
// asleep and none of them ran between two readings a millisecond apart: whatever they do
// next waits on something outside them (the clock, an event, another process).
bool quiescent(pid_t pid = 0);

// Waits until quiescent(pid), asking again every 10 ms; false when `bound` passes first or
// the process is gone. The bound is one a passing test never reaches.
bool settled(pid_t pid = 0, std::chrono::milliseconds bound = std::chrono::milliseconds(30000));

// settled() for the process that runs the machine's service `name`; false when none runs.
bool service_settled(std::wstring_view name, std::chrono::milliseconds bound = std::chrono::milliseconds(30000));

// The machine's service `name` has a process, and it has not ended.
bool service_alive(std::wstring_view name);

}  // namespace kq::testing
