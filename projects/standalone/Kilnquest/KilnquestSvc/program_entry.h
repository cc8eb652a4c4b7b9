// The program's entry: the service's log file, an optional wait for a debugger, then by
// the command line (arguments as CommandLineToArgvW makes them, compared exactly):
//   /visualEffects <flag> <mask>   the calling user's visual effects of the mask off
//                                  ("/d") or on (any other flag but "/q"); the exit code
//                                  is the mask of the effects that changed. With "/q"
//                                  nothing changes: the exit code is the mask of the
//                                  effects that are on
//   /uninstall                     undoes what the product changed on the machine and
//                                  removes its registration among the maker's
//                                  products; 0
//   ... /runasapp ...              the service as a console application (Ctrl+C stops it)
//   anything else                  the service under the service control manager; a
//                                  program started by hand starts itself again with
//                                  "/runasapp /failsvcstart", which asks the manager to
//                                  start the service five seconds later
// Errors leave the entry as exceptions; the program's main reports them.
#pragma once
#include <windows.h>

#include <string>

// The product's key holds "DataFolder" and "WaitForAttach" (ms a start without
// arguments waits for a debugger).
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int show);

// The command line behind the program name (quoted or not) and the blanks after it.
const wchar_t* CommandLineTail(const wchar_t* commandLine);

// A /visualEffects mask: a decimal number with optional leading blanks and sign, as the
// C runtime's strtoul reads it (trailing text ignored, a negative number taken modulo
// 2^32). std::invalid_argument when it does not begin with a number,
// std::out_of_range beyond 32 bits; each names the mask.
DWORD ParseVisualEffectsMask(const std::wstring& text);
