// The framework's reader/writer lock. A writer may take the exclusive side again while
// it holds it and may also read; readers may nest; a reader may not become a writer
// (that throws). Hold it through std::unique_lock and std::shared_lock.
#pragma once
#include <windows.h>

#include <vector>

namespace tyk::threading {

// True while the process is shutting its libraries down (ntdll's RtlDllShutdownInProgress,
// looked up once; false when it is missing).
bool is_dll_shutdown_in_progress();

class recursive_shared_mutex {
 public:
  recursive_shared_mutex();
  ~recursive_shared_mutex();
  recursive_shared_mutex(const recursive_shared_mutex&) = delete;
  recursive_shared_mutex& operator=(const recursive_shared_mutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

  // The steps of lock and lock_shared: false hands out the event to wait on before the
  // next try. try_set_exclusive_mode throws when the thread holds a shared lock.
  bool try_set_exclusive_mode(DWORD thread_id, HANDLE* wait_event);
  bool try_lock_shared(DWORD thread_id, HANDLE* wait_event);

  struct custom_impl {
    CRITICAL_SECTION lock;
    std::vector<DWORD> readers;  // one entry per shared hold
    DWORD owner = 0xFFFFFFFF;
    int recursion = 0;
    HANDLE readers_gone = nullptr;    // auto-reset
    HANDLE writer_released = nullptr;  // manual-reset, set while there is no owner
  };

 private:
  custom_impl* impl_;
};

// Releases an implementation: closes its events that are open, deletes its critical
// section and frees it. Null does nothing.
void delete_recursive_shared_mutex(recursive_shared_mutex::custom_impl* impl);

}  // namespace tyk::threading
