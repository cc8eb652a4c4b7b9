// Shared machinery of the Win32 stand-in: handle table, last error, process identity.
#pragma once
#include <windows.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "kq/machine/db.h"

namespace kq::win32 {

// Every kernel object behind a HANDLE.
class Object {
 public:
  virtual ~Object() = default;
  // Called when a handle to the object is closed (not when the last reference goes).
  virtual void on_handle_closed() {}
};

// Objects that ReadFile/WriteFile accept (files, pipes, consoles).
class IoObject : public Object {
 public:
  virtual bool read(void* buf, DWORD n, DWORD* done, LPOVERLAPPED ov) = 0;
  virtual bool write(const void* buf, DWORD n, DWORD* done, LPOVERLAPPED ov) = 0;
  virtual DWORD file_type() const { return FILE_TYPE_DISK; }
  virtual bool flush() { return true; }
  // The Linux descriptor behind the object (a child's std handles), -1 when none.
  virtual int host_fd() const { return -1; }
};

// The first thread of a child started with CREATE_SUSPENDED (ResumeThread/SuspendThread).
// Both return the previous suspend count, or (DWORD)-1 with the last error set.
class Resumable {
 public:
  virtual ~Resumable() = default;
  virtual DWORD resume() = 0;
  virtual DWORD suspend() = 0;
};

HANDLE handle_insert(std::shared_ptr<Object> obj, DWORD access = 0, bool inherit = false);
std::shared_ptr<Object> handle_get(HANDLE h);
template <class T>
std::shared_ptr<T> handle_get_as(HANDLE h) {
  return std::dynamic_pointer_cast<T>(handle_get(h));
}
// Pseudo handles (GetCurrentThread's -2, ...) name an object per calling thread or
// process; handle_get and DuplicateHandle resolve them through the registered resolver,
// CloseHandle accepts them and does nothing.
using PseudoResolver = std::shared_ptr<Object> (*)();
void register_pseudo_handle(HANDLE h, PseudoResolver resolve);
// Access granted to the handle (0 for an invalid handle).
DWORD handle_access(HANDLE h);
bool handle_close(HANDLE h);

// The error a test asked the function to fail with ("fault.<function>" of the machine's
// meta table); 0 when it works.
DWORD api_fault(const char* function);

}  // namespace kq::win32

namespace kq::lrpc {
// What the process's debugger said of an exception it was shown.
struct DebuggerAnswer {
  bool answered = false;  // it replied (else it could not be reached in time)
  LONG status = 0;        // its reply
  // At the second chance: the debugger took the exception (its reply is 0).
  bool taken() const { return answered && status == 0; }
};
// Shows an exception (record and context) to the process's debugger, if a debugger of
// the machine is attached, at its first or second chance, and waits for its word to go
// on; the debugger may read this process's memory meanwhile (lrpc.cpp).
DebuggerAnswer report_to_debugger(const EXCEPTION_POINTERS& pointers, bool first_chance);
// The same from a fault handler: async-signal-safe, to the debugger the process last read
// from the machine, waiting no later than the deadline (CLOCK_MONOTONIC, ns).
DebuggerAnswer report_in_fault(DWORD tid, const EXCEPTION_RECORD& record, const CONTEXT* context, bool first_chance,
                               int64_t deadline_ns);
// Reads the process's debugger record anew for the fault path (not from a fault).
void refresh_debugger();
}  // namespace kq::lrpc

namespace kq::win32 {

// Sets the thread's last error and returns the given result.
template <class R>
R fail(DWORD error, R result) {
  SetLastError(error);
  return result;
}
inline BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A message of the stand-in on standard error, written with write(2): no stdio stream,
// whose lock another thread (or a fault's own thread) may hold. One line, cut at 1 KiB.
// On a fault's path, and once the process ends after an unhandled exception, it never
// waits (standard error may be a full pipe nobody reads): a line that cannot go now is lost.
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The process ends after an unhandled exception (std::terminate with a C++ exception in
// flight, a noncontinuable RaiseException that nothing handled): noted before the
// unhandled-exception filter runs, for good.
void note_unhandled_end();
bool unhandled_end_under_way();

// The body of a C entry point: no C++ exception leaves it (a database that could not be
// had, say); one that comes is told on standard error and fails the call with
// ERROR_GEN_FAILURE.
template <class R, class F>
R guarded_entry(const char* function, R failed, F&& body) noexcept {
  try {
    return body();
  } catch (const kq::machine::machine_refused&) {
    // Said where it was refused.
  } catch (const std::exception& e) {
    complain("kq: %s: %s\n", function, e.what());
  } catch (...) {
    complain("kq: %s failed\n", function);
  }
  SetLastError(ERROR_GEN_FAILURE);
  return failed;
}

// Copies text into a caller's buffer of `size` characters the way most Win32 getters do:
// returns the length without the terminator, or the needed size with it when too small.
DWORD copy_out(std::wstring_view text, LPWSTR buffer, DWORD size);

// Who this process is on the machine: its user, session and bitness.
struct Identity {
  std::wstring user_sid;
  DWORD session = 0;
  bool wow64 = false;
  bool elevated = true;
  // Member of Administrators with the group enabled: an administrator user running
  // elevated, or LocalSystem.
  bool admin = true;
};
const Identity& identity();

// The process's Windows image path ("C:\...\KilnquestSvc.exe").
const std::wstring& image_path();
// The Windows name of a loaded library of the host ("libname.so" in a folder of the
// machine is "name.dll" there; anything else lies in C:\Windows\System32).
std::wstring windows_module_name(const std::string& host_path);

// Host path for a Windows path of the machine, after the WOW64 file-system redirection
// of this thread; empty when the path names no place of the machine.
std::string map_path(std::wstring_view windows_path);
// Normalised absolute Windows path, relative paths resolved against the current folder.
std::wstring full_path(std::wstring_view windows_path);
// The process's current folder, whatever its length.
std::wstring current_directory();

// Translates errno of a failed host call to a Win32 error.
DWORD error_from_errno(int e);

// setxattr of a user extended attribute, also on a read-only file of this user; 0, or -1
// with errno.
int set_user_xattr(const std::string& host, const char* name, const void* value, size_t size);

// Per-thread WOW64 file-system redirection switch.
bool fs_redirection_enabled();

std::wstring env_get(std::wstring_view name, bool* found = nullptr);

}  // namespace kq::win32
