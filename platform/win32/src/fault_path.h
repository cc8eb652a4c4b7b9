// What happens from a processor fault to the process's end (fault_path.cpp). The path
// runs in a process whose heap may be corrupt or locked by the faulting thread: its own
// steps allocate nothing, take no lock and open no database; what it needs is prepared
// beforehand. The process's handlers (vectored, the unhandled-exception filter) run with
// the crash heap (crash_heap.h); a dump of the process is written from outside it by the
// fault helper, which also records the exit code and ends a process whose path does not
// finish in time.
#pragma once
#include <windows.h>
#include <dbghelp.h>

#include <cstdint>

namespace kq::win32::fault_path {

// Installs the fault handlers (once) and prepares what they need; called again whenever
// a handler or filter is set, it prepares anew what may have changed (the machine).
void install();

// The calling thread is handling a fault.
bool active();

// The machine image's Windows version, as the fault path answers GetVersionExW and
// RtlGetVersion: read when the path was prepared. False before.
struct Version {
  DWORD error = 0;  // what GetVersionExW fails with ("os.get_version_ex_error")
  DWORD major = 10, minor = 0, build = 0;
  WCHAR csd[128] = {};
  WORD service_pack_major = 0, service_pack_minor = 0, suite_mask = 256;
  BYTE product_type = 1;
};
bool prepared_version(Version* out);
// Fills an OSVERSIONINFOW (OSVERSIONINFOEXW when extended) from it.
void fill(const Version& version, OSVERSIONINFOW* info, bool extended);
// Whether the machine shuts down (GetSystemMetrics(SM_SHUTTINGDOWN)) as this process last
// read it outside a fault; a fault answers from it. note_shutting_down records a reading.
int shutting_down();
void note_shutting_down(bool shutting);

// Ends the process from inside a fault handler with `code`: recorded by the helper, no
// exit hooks (they may need what the fault left locked).
[[noreturn]] void end(DWORD code);

// A file the calling thread made while it handles a fault (a dump's, most likely): its
// helper keeps it, so that it is filled from outside, or removed, if the path leaves it
// empty.
void made_file(int fd);

// A minidump of this process into `fd`, asked for from inside a fault handler: written by
// the helper, which reads the exception pointers, the caller's registers and the user
// streams from this process. 0, or the Win32 error.
DWORD write_own_dump(int fd, MINIDUMP_TYPE type, DWORD tid, const EXCEPTION_POINTERS* pointers, const CONTEXT* caller,
                     const MINIDUMP_USER_STREAM_INFORMATION* streams);

// What the process says to its helper (fd 3 of the helper, a SOCK_SEQPACKET pair).
struct Message {
  enum Op : uint32_t {
    kStart = 1,    // a fault is being handled: `code` of thread `tid` at `pointers`; end the
                   // process by `bound_ms`
    kDump = 2,     // a dump into the descriptor that comes with the message; replies
    kEnd = 3,      // record `code` as the exit code; replies, then the process ends
    kDismiss = 4,  // the fault was continued, or another thread ends the process
    kFile = 5,     // the path made the file whose descriptor comes with the message
  };
  // Where the helper stops itself (the machine's image asks for a helper that hangs).
  enum Stops : uint32_t { kStopAtStart = 1, kStopAtDump = 2 };
  uint32_t op = 0;
  uint32_t code = 0;
  uint32_t bound_ms = 0;
  uint32_t tid = 0;
  uint32_t type = 0;
  uint32_t stops = 0;
  uint64_t pointers = 0;
  uint64_t caller = 0;
  uint64_t streams = 0;
};

// The helper program's work (kqfaulthelper <pid>, fd 3 the socket).
int helper_main(int argc, char** argv);

}  // namespace kq::win32::fault_path

namespace kq::win32 {
// The vectored handlers in order; true when one continued the exception. Lock-free, as a
// fault handler runs it (exceptions.cpp).
bool dispatch_vectored(EXCEPTION_POINTERS* pointers);
// The filter SetUnhandledExceptionFilter set, or null.
LPTOP_LEVEL_EXCEPTION_FILTER top_filter();
}  // namespace kq::win32
