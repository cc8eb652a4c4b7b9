/*
 * Ties COM apartment setup to a scope and undoes it only on the thread that made it. The shared
 * base stores the undo action and its name, records the thread when a subclass calls succeeded(),
 * and runs the action in the destructor only if that thread is still current.
 */
#include "utils/co_initializer.h"

#include <objbase.h>

#include "exceptions/exceptions.h"
#include "exceptions/structured_exceptions.h"

namespace tyk::wrappers {

namespace detail {

initializer::initializer(std::function<void()> action, const char* action_name)
    : action_(std::move(action)), action_name_(action_name) {}

void initializer::succeeded() {
  succeeded_ = true;
  thread_id_ = GetCurrentThreadId();
}

initializer::~initializer() {
  // A failed or tolerated initialisation has nothing to undo.
  if (!succeeded_) return;
  if (GetCurrentThreadId() != thread_id_) {
    // Undoing it here would undo another thread's initialisation.
    tyk::exceptions::raise_self_dump(1, action_name_);
    return;
  }
  action_();
}

}  // namespace detail

co_initializer::co_initializer() : initializer([] { CoUninitialize(); }, "CoUninitialize") {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // RPC_E_CHANGED_MODE is the thread already being a multithreaded apartment, so it is neither
  // thrown nor marked for undoing.
  if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) throw tyk::exceptions::error(static_cast<unsigned>(hr), "CoInitializeEx");
  // S_FALSE (already initialised on this thread) still counts, because each successful
  // CoInitializeEx needs its own CoUninitialize.
  if (hr == S_OK || hr == S_FALSE) succeeded();
}

}  // namespace tyk::wrappers
