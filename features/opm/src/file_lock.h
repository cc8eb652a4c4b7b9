// An exclusive lock on a file that serialises work between processes (and between the
// threads of one process that share the object). The holder calls lock(), works only
// when it answered 0, and calls unlock() when the work ends, also by an exception.
//
// The lock file is opened on the first lock and closed by unlock, which ends the lock;
// it is never deleted: every product of the machine shares it, and deleting it while
// another holder waits would let two processes hold the lock at once.
#pragma once
#include <windows.h>

#include <memory>
#include <string>

#include "log/log.h"

namespace tyk::opm {

class file_lock_intf {
 public:
  virtual ~file_lock_intf() = default;
  // 0 once the lock is held, else the Windows error code. Waits while another process,
  // or another holder of this object, holds the lock. Not recursive.
  virtual DWORD lock() = 0;
  // Releases the lock (closes the file); nothing when not open.
  virtual void unlock() = 0;
};

class file_lock final : public file_lock_intf, public tyk::log::logging_base {
 public:
  struct factory {
    // Nothing is opened yet.
    virtual std::unique_ptr<file_lock_intf> create(const std::wstring& path, std::shared_ptr<tyk::log::ILogger> logger);
  };

  file_lock(const std::wstring& path, std::shared_ptr<tyk::log::ILogger> logger);
  ~file_lock() override;
  file_lock(const file_lock&) = delete;
  file_lock& operator=(const file_lock&) = delete;

  DWORD lock() override;
  void unlock() override;

 private:
  // Under lock_.
  DWORD open_locked();
  void release_turn_locked();

  CRITICAL_SECTION lock_;
  const std::wstring path_;
  std::shared_ptr<void> handle_;  // CloseHandle; empty while the file is not open
  // One holder of this object at a time: the handle's file lock belongs to the object,
  // so a second thread waits here, not in LockFileEx.
  CONDITION_VARIABLE turn_free_;
  bool turn_taken_ = false;
};

}  // namespace tyk::opm
