/*
 * Keeps a priority-ordered list of exit callbacks, and lets any module register into the main
 * executable's list through the executable's exported connector. add and unregister work under the
 * critical section. run_all takes one entry at a time and calls it outside the lock. The
 * registering side hands the connector a trampoline and a shared callback_data, and the returned
 * wrapper releases the holder when destroyed. The store is created lazily and published through an
 * atomic pointer, and run_all is queued among the main at-exit actions.
 */
#include "utils/on_exit_callbacks.h"

#include "utils/critical_section_lock.h"

#include "exceptions/exceptions.h"
#include "lifetime/main_at_exit.h"

namespace tyk::storage {

namespace {

// The tick count at start; never zero once set (the machine's tick count is uptime).
uint64_t start_tick() { return GetTickCount64() | 1; }

std::atomic<std::shared_ptr<detail::on_exit_callback_store>*> g_store{nullptr};

}  // namespace

// Static storage is zeroed before dynamic initialisation, so zero means this module's initialisers
// have not run yet.
uint64_t process_start_tick = start_tick();

namespace detail {

on_exit_callback_store::on_exit_callback_store() { InitializeCriticalSection(&lock_); }

on_exit_callback_store::~on_exit_callback_store() { DeleteCriticalSection(&lock_); }

callback_cookie on_exit_callback_store::add(std::function<void()> callback, const void* module, uint32_t priority) {
  // Ids start at 1, leaving 0 for the empty cookie.
  uint32_t id = last_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  {
    tyk::critical_section_lock lock(&lock_);
    auto before = pending_.begin();
    while (before != pending_.end() && before->priority > priority) ++before;
    pending_.insert(before, entry{std::move(callback), module, priority, id});
  }
  return callback_cookie{id, weak_from_this()};
}

void on_exit_callback_store::unregister(callback_cookie& cookie) {
  if (cookie.id) {
    tyk::critical_section_lock lock(&lock_);
    auto same = [id = cookie.id](const entry& e) { return e.id == id; };
    // remove_if returns how many entries it removed, so executed_ is searched only when pending_
    // had no match.
    if (!pending_.remove_if(same)) executed_.remove_if(same);
  }
  cookie.id = 0;
  cookie.store.reset();
}

void on_exit_callback_store::run_all() {
  for (;;) {
    entry taken;
    {
      tyk::critical_section_lock lock(&lock_);
      if (pending_.empty()) return;
      // Copied before the move, so a callback that has already run can still be unregistered by
      // its id.
      executed_.push_back(pending_.front());
      taken = std::move(pending_.front());
      pending_.pop_front();
    }
    // The registering module stays loaded while its callback runs.
    HMODULE module = nullptr;
    // This call adds a reference to the module, and unpin_at_end drops that reference even when
    // the callback throws.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(taken.module), &module))
      throw tyk::exceptions::error("Provided module is invalid or already unloaded");
    struct unpin {
      HMODULE module;
      ~unpin() { FreeLibrary(module); }
    } unpin_at_end{module};
    // Declared after unpin_at_end, so the callback is destroyed before the module reference is
    // released.
    std::function<void()> callback = std::move(taken.callback);
    callback();
  }
}

}  // namespace detail

callback_cookie_holder::~callback_cookie_holder() {
  if (auto store = cookie_.store.lock()) store->unregister(cookie_);
  cookie_ = {};
}

void invoke_callback_data(void* data) {
  // A copy, because the callback may release the registration that owns the data.
  std::function<void()> function = static_cast<callback_data*>(data)->function;
  function();
}

callback_cookie_wrapper::~callback_cookie_wrapper() {
  if (callback_cookie_holder_ifc* holder = holder_.exchange(nullptr)) holder->release();
}

std::shared_ptr<callback_cookie_wrapper> register_on_exit_callback(const void* module, uint32_t priority,
                                                                   std::function<void()> callback) {
  auto data = std::make_shared<callback_data>(callback_data{std::move(callback)});
  auto connector = reinterpret_cast<onexit_register_connector>(
      GetProcAddress(GetModuleHandleW(nullptr), "onexit_register_connector_zentu_2"));
  if (!connector) throw tyk::exceptions::error("onexit_register_connector_zentu_2 export not found");
  callback_cookie_holder_ifc* holder = connector(invoke_callback_data, data.get(), module, priority);
  if (!holder) return {};
  return std::make_shared<callback_cookie_wrapper>(holder, std::move(data));
}

std::shared_ptr<detail::on_exit_callback_store> get_on_exit_callback_store() {
  if (!process_start_tick) return {};
  if (auto* box = g_store.load(std::memory_order_acquire)) return *box;
  auto* mine = new std::shared_ptr<detail::on_exit_callback_store>(std::make_shared<detail::on_exit_callback_store>());
  std::shared_ptr<detail::on_exit_callback_store>* installed = nullptr;
  // The loser of a race frees its own box and returns the winner's store, so only one at-exit
  // action is pushed. The lambda's copy keeps the store alive until that action runs.
  if (!g_store.compare_exchange_strong(installed, mine, std::memory_order_acq_rel)) {
    delete mine;
    return *installed;
  }
  tyk::main::impl::push_at_exit_action([store = *mine] { store->run_all(); });
  return *mine;
}

}  // namespace tyk::storage
