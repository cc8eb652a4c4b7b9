// kernel32's SetUnhandledExceptionFilter as GetProcAddress gives it: a page of bytes that
// code may patch through VirtualProtect, and whether a patch disabled the function.
#pragma once

namespace kq::win32 {

void* unhandled_filter_entry();
bool unhandled_filter_entry_disabled();

}  // namespace kq::win32
