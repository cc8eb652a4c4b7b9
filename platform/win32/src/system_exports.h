// Which of Windows's own libraries and functions the machine's Windows has: the image's
// version (functions newer than it are missing) and its list "os.leave_out" of
// libraries ("gdi32.dll") and functions ("dnsapi.dll!DnsQueryEx") to leave out.
// Every system library name answers the stand-in library, one handle for all, so a
// function is looked up by its name alone.
#pragma once
#include <windows.h>

#include <string_view>

namespace kq::win32 {

// `name`: a library's file name, any case, with or without ".dll" and folder.
bool system_library_present(std::wstring_view name);
// A function the stand-in defines that the image's Windows exports.
bool system_export_present(const char* function);
// The module that answers for them: this library.
HMODULE stand_in_module();

}  // namespace kq::win32
