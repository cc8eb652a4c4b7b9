#include "net/safe_curl_init.h"

#include <windows.h>

#include <atomic>
#include <memory>

#include "exceptions/exceptions.h"
#include "lifetime/at_exit.h"
#include "lifetime/lifetime_object.h"
#include "log/line_prefix.h"
#include "utils/critical_section_lock.h"
#include "utils/process_storage.h"

namespace safe_curl_init {

namespace {

constexpr tyk::log::area_tag kTag("curl");

// The current lock object, read and replaced atomically; never destroyed, so a release
// at the very end of the process still finds it.
std::atomic<std::shared_ptr<impl::critical_section>>& lock_pointer() {
  static auto* pointer = new std::atomic<std::shared_ptr<impl::critical_section>>();
  return *pointer;
}

uint32_t g_count = 0;  // changed only inside the lock

std::shared_ptr<impl::critical_section> current_lock() {
  std::shared_ptr<impl::critical_section> lock = lock_pointer().load();
  if (lock) return lock;
  auto made = std::make_shared<impl::critical_section>();
  std::shared_ptr<impl::critical_section> expected;
  return lock_pointer().compare_exchange_strong(expected, made) ? made : expected;
}

// Enters the lock that is current once entered (a last release may replace it meanwhile).
std::shared_ptr<impl::critical_section> enter() {
  for (;;) {
    std::shared_ptr<impl::critical_section> lock = current_lock();
    lock->enter();
    if (lock_pointer().load() == lock) return lock;
    lock->leave();
  }
}

CURLcode initialise(long flags, bool add_reference) {
  std::shared_ptr<impl::critical_section> lock = enter();
  CURLcode result = CURLE_OK;
  if (g_count == 0) {
    result = impl::calls().global_init(flags);
    if (result != CURLE_OK) impl::calls().global_cleanup();
    else g_count = 1;
  } else if (add_reference) {
    ++g_count;
  }
  lock->leave();
  return result;
}

}  // namespace

namespace impl {

struct critical_section::state {
  CRITICAL_SECTION section;
};

critical_section::critical_section() : state_(new state) { InitializeCriticalSection(&state_->section); }

critical_section::~critical_section() {
  DeleteCriticalSection(&state_->section);
  delete state_;
}

void critical_section::enter() { EnterCriticalSection(&state_->section); }
void critical_section::leave() { LeaveCriticalSection(&state_->section); }

library_calls& calls() {
  static library_calls library{&curl_global_init, &curl_global_cleanup, &curl_easy_init};
  return library;
}

}  // namespace impl

CURLcode global_init(long flags) { return initialise(flags, true); }

CURL* easy_init() {
  initialise(CURL_GLOBAL_ALL, false);
  return impl::calls().easy_init();
}

void global_release() {
  std::shared_ptr<impl::critical_section> lock = enter();
  if (g_count == 0) {
    lock->leave();
    TYK_LOG(5, &kTag, L"curl global release without a reference: nothing to clean up");
    return;
  }
  if (--g_count == 0) {
    impl::calls().global_cleanup();
    // The lock in hand lives on until this and every other holder let it go.
    lock_pointer().store(nullptr);
  }
  lock->leave();
}

uint32_t reference_count() {
  std::shared_ptr<impl::critical_section> lock = enter();
  const uint32_t count = g_count;
  lock->leave();
  return count;
}

CURLcode easy_perform(CURL* handle, long ip_resolve) {
  if (ip_resolve != CURL_IPRESOLVE_WHATEVER) return curl_easy_perform(handle);
  curl_easy_setopt(handle, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  CURLcode result = curl_easy_perform(handle);
  if (result == CURLE_COULDNT_RESOLVE_PROXY || result == CURLE_COULDNT_RESOLVE_HOST) {
    curl_easy_setopt(handle, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V6);
    result = curl_easy_perform(handle);
  }
  // A later transfer on the handle is not held to the version tried here.
  curl_easy_setopt(handle, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_WHATEVER);
  return result;
}

}  // namespace safe_curl_init

namespace tyk::net {

namespace {

constexpr char kGuardName[] = "tyk::net::CurlSafeGlobalInit";
constexpr DWORD kGuardWait = 60000;

// The unnamed mutex that every module of the process finds in the process storage.
HANDLE guard_mutex() {
  CRITICAL_SECTION* storage_lock = &tyk::storage::get_process_storage_root()->lock;
  {
    tyk::critical_section_lock hold(storage_lock);
    if (HANDLE stored = tyk::storage::get<HANDLE>(kGuardName)) return stored;
  }
  HANDLE made = CreateMutexW(nullptr, FALSE, nullptr);
  tyk::critical_section_lock hold(storage_lock);
  if (HANDLE stored = tyk::storage::get<HANDLE>(kGuardName)) {
    CloseHandle(made);
    return stored;
  }
  tyk::storage::set<HANDLE>(kGuardName, made);
  return made;
}

// Holds the guard mutex for a scope when the wait gets it; goes on without it after a
// time-out or a failed wait.
class GuardHold {
 public:
  GuardHold() : mutex_(guard_mutex()) {
    const DWORD waited = WaitForSingleObject(mutex_, kGuardWait);
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  }
  ~GuardHold() {
    if (held_) ReleaseMutex(mutex_);
  }
  GuardHold(const GuardHold&) = delete;
  GuardHold& operator=(const GuardHold&) = delete;

 private:
  HANDLE mutex_;
  bool held_ = false;
};

// Whether this module's token initialised the library; the at-exit action releases
// that reference.
struct InitialisedFlag {
  bool set = false;
};

void release_at_exit(InitialisedFlag* flag) {
  {
    GuardHold hold;
    if (flag->set) safe_curl_init::global_release();
  }
  delete flag;
}

tyk::lifetime::lifetime_object<InitialisedFlag> g_flag;

}  // namespace

CurlSafeGlobalInit::CurlSafeGlobalInit() {
  InitialisedFlag* flag =
      g_flag.get([] { return new InitialisedFlag; }, &release_at_exit, tyk::lifetime::order::http_global_init);
  GuardHold hold;
  if (flag->set) return;
  if (safe_curl_init::global_init(CURL_GLOBAL_ALL) != CURLE_OK)
    throw tyk::exceptions::error(tyk::exceptions::no_code, "curl_global_init failed.");
  flag->set = true;
}

}  // namespace tyk::net
