// The clock's wake-ups of a process, for finding what keeps an idle program awake: when
// the Linux environment variable KQ_WAKE_LOG names a file, every timer expiry (with the
// code that armed the timer) and every timed wait or sleep that ran out (with the code
// that waited) appends one line to it. Off, it costs a flag test.
//
// A line: tab-separated fields "<monotonic ms>", "<pid>", "<tid>", "<thread name>", "<kind>"
// ("timer", "timeout", "sleep"), then the frames, each "<module file>@0x<offset>"
// (a timer's callback first, then the stack that armed it). The frames are resolved by
// whoever reads the log (addr2line on the module file and offset).
#pragma once
#include <vector>

namespace kq::win32::wake_log {

bool on();
// The caller's stack (its caller first) when the log is on; empty otherwise.
std::vector<void*> stack_here();
void write(const char* kind, const void* first, const std::vector<void*>& frames);

}  // namespace kq::win32::wake_log
