/*
 * Serialises holders of one lock file. Threads sharing the object queue on turn_taken_ and
 * turn_free_ under lock_, and processes meet in LockFileEx on the file. lock takes the turn, opens
 * the file if needed, and then waits for the file lock outside the critical section. unlock closes
 * the handle, which ends the file lock, and passes the turn on.
 */
#include "file_lock.h"

#include <sddl.h>

#include "utils/critical_section_lock.h"

namespace tyk::opm {

namespace {

// LocalSystem and the Administrators full access, inherited, nobody else.
constexpr wchar_t kLockFileSecurity[] = L"D:P(A;CIOI;FA;;;SY)(A;CIOI;FA;;;BA)";
// Low half of the locked length from offset 0; the high half passed is 0. The range may extend
// past the end of the file.
constexpr DWORD kWholeFile = 0xFFFFFFFF;

}  // namespace

std::unique_ptr<file_lock_intf> file_lock::factory::create(const std::wstring& path,
                                                           std::shared_ptr<tyk::log::ILogger> logger) {
  return std::make_unique<file_lock>(path, std::move(logger));
}

file_lock::file_lock(const std::wstring& path, std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), "file_lock"), path_(path) {
  InitializeCriticalSection(&lock_);
  InitializeConditionVariable(&turn_free_);
}

// Closing the handle under lock_ ends any file lock still held.
file_lock::~file_lock() {
  {
    tyk::critical_section_lock hold(&lock_);
    handle_.reset();
  }
  DeleteCriticalSection(&lock_);
}

DWORD file_lock::open_locked() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Without a descriptor the file gets the default security.
  ConvertStringSecurityDescriptorToSecurityDescriptorW(kLockFileSecurity, SDDL_REVISION_1, &descriptor, nullptr);
  SECURITY_ATTRIBUTES security{sizeof(security), descriptor, FALSE};
  HANDLE file = CreateFileW(path_.c_str(), FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            &security, OPEN_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  // The error is read before LocalFree, which could otherwise overwrite it.
  DWORD error = GetLastError();
  LocalFree(descriptor);
  if (!file || file == INVALID_HANDLE_VALUE) {
    logger()->log_w(7, &tag(), L"Failed to open lock file (%s) with error 0x%08x.", path_.c_str(), error);
    return error;
  }
  handle_.reset(file, CloseHandle);
  return ERROR_SUCCESS;
}

void file_lock::release_turn_locked() {
  turn_taken_ = false;
  WakeConditionVariable(&turn_free_);
}

DWORD file_lock::lock() {
  std::shared_ptr<void> handle;
  {
    tyk::critical_section_lock hold(&lock_);
    while (turn_taken_) SleepConditionVariableCS(&turn_free_, &lock_, INFINITE);
    turn_taken_ = true;
    if (!handle_) {
      if (DWORD error = open_locked()) {
        release_turn_locked();
        return error;
      }
    }
    // The copy keeps the file open for LockFileEx even if unlock resets handle_ meanwhile.
    handle = handle_;
  }
  // Waits for other processes without the critical section, so that nothing of this
  // object blocks meanwhile.
  OVERLAPPED at{};
  DWORD error =
      LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, kWholeFile, 0, &at) ? ERROR_SUCCESS : GetLastError();
  tyk::critical_section_lock hold(&lock_);
  // An unlock while this call waited closed the file: nothing is held.
  if (handle_ != handle) return error ? error : ERROR_OPERATION_ABORTED;
  // On failure the turn is given back, but the file stays open for the next lock.
  if (error) {
    logger()->log(7, &tag(), "Failed to lock file with error 0x%08x.", error);
    release_turn_locked();
  }
  return error;
}

void file_lock::unlock() {
  tyk::critical_section_lock hold(&lock_);
  // Without an open file there is neither a lock nor a turn to release, so a second unlock does
  // nothing.
  if (!handle_) return;
  handle_.reset();
  release_turn_locked();
}

}  // namespace tyk::opm
