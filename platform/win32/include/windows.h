// The Win32 subset that KilnquestSvc calls, declared for the stand-in in platform/win32.
#pragma once
#include "minwindef.h"
#include "winerror.h"
#include "winnt.h"
#include "kq_crt.h"
#include "errhandlingapi.h"
#include "handleapi.h"
#include "heapapi.h"
#include "synchapi.h"
#include "libloaderapi.h"
#include "stringapiset.h"
#include "winreg.h"
#include "fileapi.h"
#include "processenv.h"
#include "sysinfoapi.h"
#include "winuser.h"
#include "processthreadsapi.h"
#include "securitybaseapi.h"
#include "jobapi.h"
#include "ioapiset.h"
#include "namedpipeapi.h"
#include "consoleapi.h"
#include "winnls.h"
#include "winsvc.h"
#ifndef WIN32_LEAN_AND_MEAN
#include "shellapi.h"
#include "wincrypt.h"
#endif
#if __has_include("kq_win32_more.h")
#include "kq_win32_more.h"
#endif
