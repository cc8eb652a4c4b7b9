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
#include "winbase.h"
#include "winver.h"
#include "wow64apiset.h"
#include "processenv.h"
#include "sysinfoapi.h"
#include "winuser.h"
#if __has_include("kq_win32_more.h")
#include "kq_win32_more.h"
#endif
