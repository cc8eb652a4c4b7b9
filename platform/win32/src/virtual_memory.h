// kernel32's SetUnhandledExceptionFilter and IsDebuggerPresent as GetProcAddress gives
// them: bytes on one page that code may patch through VirtualProtect, and whether a patch
// made the function return zero.
#pragma once

namespace kq::win32 {

void* unhandled_filter_entry();
bool unhandled_filter_entry_disabled();
// IsDebuggerPresent's entry begins with a short jump to its body, as on Windows.
void* debugger_present_entry();
bool debugger_present_entry_disabled();

}  // namespace kq::win32
