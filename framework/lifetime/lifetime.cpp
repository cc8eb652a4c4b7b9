/*
 * Keeps the at-exit node list of the module, the creation bookkeeping behind lifetime_object, and
 * the hooks that run the nodes at exit. Nodes are pushed lock-free and later taken one at a time,
 * highest order first, by run_at_exit_nodes. Each distinct order of 200000 and above also gets one
 * callback in the on-exit callback store, and every such callback runs the nodes from the highest
 * order still registered downwards. Creation uses a lock shared by all objects to pick exactly one
 * creator, and a manual-reset event to wake the other callers. Whatever is still listed runs from
 * the tyk::main at-exit actions or from atexit.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "exceptions/structured_exceptions.h"
#include "lifetime/at_exit.h"
#include "lifetime/lifetime_object.h"
#include "lifetime/main_at_exit.h"
#include "lifetime/process_singleton.h"
#include "utils/critical_section_lock.h"
#include "utils/on_exit_callbacks.h"

namespace tyk::lifetime {

object_creation_error::object_creation_error() : error("Object creation failed") {}
object_already_destroyed::object_already_destroyed() : error("Object was already destroyed") {}

// The node list of this module: pushes are lock-free from any thread; only
// run_at_exit_nodes removes.
struct node_list {
  // New nodes go in front, so among equal orders the node nearest the head is the newest.
  static std::atomic<at_exit_action_node_base*> head;

  static void push(at_exit_action_node_base* node) {
    node->next_ = head.load(std::memory_order_relaxed);
    // On failure the exchange reloads node->next_ with the current head and retries; the release
    // ordering makes the node's fields visible before the node can be reached.
    while (!head.compare_exchange_weak(node->next_, node, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

  // Unlinks and returns the node of the greatest order (the newest among equals), or null
  // when the list is empty or that order is below the minimum.
  static at_exit_action_node_base* take_highest(uint32_t minimum_order) {
    at_exit_action_node_base* first = head.load(std::memory_order_acquire);
    if (!first) return nullptr;
    at_exit_action_node_base* best = first;
    at_exit_action_node_base* before_best = nullptr;
    uint32_t best_order = first->order();
    for (at_exit_action_node_base *before = first, *node = first->next_; node; before = node, node = node->next_) {
      uint32_t order = node->order();
      // A strict comparison keeps the first of equal orders. For a list A(5), B(7), C(7), best
      // becomes B, which was pushed after C.
      if (order > best_order) {
        best = node;
        before_best = before;
        best_order = order;
      }
    }
    if (best_order < minimum_order) return nullptr;
    // Pushes only ever change head, so a predecessor inside the list can be relinked directly.
    // Only a head node needs the exchange, and nodes may have been pushed in front of it.
    if (before_best) {
      before_best->next_ = best->next_;
    } else if (!head.compare_exchange_strong(first, best->next_, std::memory_order_acq_rel)) {
      // Nodes were pushed meanwhile: unlink it from its new predecessor.
      at_exit_action_node_base* node = head.load(std::memory_order_acquire);
      while (node->next_ != best) node = node->next_;
      node->next_ = best->next_;
    }
    // The returned node keeps no link into the list.
    best->next_ = nullptr;
    return best;
  }
};

// Constant-initialised, so pushes made by other static initialisers already find an empty list.
std::atomic<at_exit_action_node_base*> node_list::head{nullptr};

namespace impl {

namespace {

// Any address inside this module identifies it to the on-exit callback store.
const char g_module_tag = 0;

template <void (*Action)()>
class action_node final : public at_exit_action_node_base {
 public:
  explicit action_node(uint32_t order) : order_(order) {}
  uint32_t order() const override { return order_; }
  void run() override { Action(); }

 private:
  uint32_t order_;
};

// Registered at order 0, the lowest, so the lock is deleted after every other node of the module
// has run.
std::atomic<CRITICAL_SECTION*> g_global_lock{nullptr};

void delete_global_lock() {
  // The exchange lets only one caller delete the lock; a later call to global_lock builds a new
  // one.
  if (CRITICAL_SECTION* cs = g_global_lock.exchange(nullptr)) {
    DeleteCriticalSection(cs);
    delete cs;
  }
}

// The lock of the creation bookkeeping; created on first use, deleted by the last node.
CRITICAL_SECTION* global_lock() {
  if (CRITICAL_SECTION* cs = g_global_lock.load(std::memory_order_acquire)) return cs;
  auto* mine = new CRITICAL_SECTION;
  InitializeCriticalSection(mine);
  CRITICAL_SECTION* installed = nullptr;
  // The thread that loses the race deletes its own section and uses the winner's, so only one
  // delete node is ever registered.
  if (!g_global_lock.compare_exchange_strong(installed, mine, std::memory_order_acq_rel)) {
    DeleteCriticalSection(mine);
    delete mine;
    return installed;
  }
  register_at_exit_node(new action_node<delete_global_lock>(order::global_lock));
  return mine;
}

// Orders of 200000 and above of this module, each with one on-exit callback.
struct order_registry {
  order_registry() { InitializeCriticalSection(&lock); }
  ~order_registry() { DeleteCriticalSection(&lock); }
  CRITICAL_SECTION lock;
  std::vector<uint32_t> registered;  // seen and not yet run
  std::vector<uint32_t> pending;     // waiting for the on-exit callback store
  std::vector<std::shared_ptr<tyk::storage::callback_cookie_wrapper>> cookies;
};

std::atomic<order_registry*> g_registry{nullptr};

order_registry* get_order_registry() {
  if (order_registry* r = g_registry.load(std::memory_order_acquire)) return r;
  auto* mine = new order_registry;
  order_registry* installed = nullptr;
  if (!g_registry.compare_exchange_strong(installed, mine, std::memory_order_acq_rel)) {
    delete mine;
    return installed;
  }
  return mine;
}

// Runs from atexit after run_all_nodes, because it was registered earlier.
void free_order_registry() { delete g_registry.exchange(nullptr); }

// Ignores which callback called it and takes the highest order still registered. With {201018,
// 200999}, the first call runs the nodes of order 201018 and above, and the second runs those of
// 200999 and above.
void run_highest_order() {
  order_registry* registry = get_order_registry();
  std::vector<std::shared_ptr<tyk::storage::callback_cookie_wrapper>> cookies;
  uint32_t order;
  {
    tyk::critical_section_lock lock(&registry->lock);
    auto& registered = registry->registered;
    if (registered.empty()) return;
    auto highest = std::max_element(registered.begin(), registered.end());
    order = *highest;
    registered.erase(highest);
    // After the last order is taken, the cookies are moved out and released outside the lock.
    if (registered.empty()) cookies.swap(registry->cookies);
  }
  cookies.clear();
  run_at_exit_nodes(order);
}

// Under the registry's lock. False when the store cannot take the callback yet; the
// order then waits in the pending list.
bool register_order_callback(order_registry& registry, uint32_t order) {
  // The store receives the order minus 200000, so 201018 becomes 1018 and the default order 200999
  // becomes 999.
  auto cookie = tyk::storage::register_on_exit_callback(&g_module_tag, order - order::process_wide, run_highest_order);
  if (!cookie) {
    registry.pending.push_back(order);
    return false;
  }
  registry.cookies.push_back(std::move(cookie));
  return true;
}

void retry_pending_orders(order_registry& registry) {
  while (!registry.pending.empty()) {
    uint32_t order = registry.pending.back();
    registry.pending.pop_back();
    // When registration fails, register_order_callback puts the order back in the pending list, so
    // the loop stops with it still waiting.
    if (!register_order_callback(registry, order)) return;
  }
}

std::atomic<bool> g_exit_hooks_installed{false};

void run_all_nodes() { run_at_exit_nodes(0); }

// Static initialisation installs the hooks before any lifetime object exists.
[[maybe_unused]] const bool g_hooks_at_start = (install_exit_hooks(), true);

}  // namespace

const unsigned char creation_sentinel_byte = 0;

void release(creation_record* record) {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  if (record->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    CloseHandle(record->event);
    delete record;
  }
}

void wait_for(creation_record* record) {
  WaitForSingleObject(record->event, INFINITE);
  // Drops the reference that try_begin_creation handed over.
  release(record);
}

void throw_not_static() {
  throw tyk::exceptions::fatal(
      "lifetime_object must be allocated on static memory (static or global variable or member of such a variable).");
}

std::shared_ptr<CRITICAL_SECTION> make_shared_critical_section() {
  auto* cs = new CRITICAL_SECTION;
  InitializeCriticalSection(cs);
  return std::shared_ptr<CRITICAL_SECTION>(cs, [](CRITICAL_SECTION* p) {
    DeleteCriticalSection(p);
    delete p;
  });
}

void throw_singleton_destroyed() { throw tyk::exceptions::fatal(0xC0000005u, "Singleton already destroyed"); }

// A record left from an earlier call is released first. A null field makes the caller the creator,
// holding the record's single reference. A live record is shared with a counted reference, and the
// sentinel means the creation has ended, so the caller gets false and a null record.
bool lifetime_creation_monitor_holder::try_begin_creation(creation_record*& record) {
  tyk::critical_section_lock lock(global_lock());
  if (record) {
    release(record);
    record = nullptr;
  }
  creation_record* current = std::atomic_ref(creation_).load(std::memory_order_acquire);
  if (current && current != creation_sentinel()) {
    current->references.fetch_add(1, std::memory_order_relaxed);
    record = current;
  }
  if (current) return false;
  // Manual reset, so one SetEvent wakes every waiter, including any that start waiting later.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) throw tyk::exceptions::error(GetLastError(), "CreateEventW");
  std::atomic_ref(creation_).store(new creation_record{{1}, event}, std::memory_order_release);
  return true;
}

void lifetime_creation_monitor_holder::set_created(void* object) {
  // The object is stored before the event is set, so a woken waiter reads it in get_created.
  std::atomic_ref(state_).exchange(object, std::memory_order_acq_rel);
  tyk::critical_section_lock lock(global_lock());
  creation_record* current = std::atomic_ref(creation_).load(std::memory_order_acquire);
  if (!current || current == creation_sentinel())
    throw tyk::exceptions::fatal("tyk::lifetime::impl::lifetime_creation_monitor_holder::set_created");
  SetEvent(current->event);
  release(current);
  // The sentinel tells later callers that the creation has ended, so they neither wait nor create.
  std::atomic_ref(creation_).store(static_cast<creation_record*>(creation_sentinel()), std::memory_order_release);
}

void* lifetime_creation_monitor_holder::get_created() {
  void* state = std::atomic_ref(state_).load(std::memory_order_acquire);
  // Null means take_for_destroy has already run.
  if (!state) throw object_already_destroyed();
  if (state == creation_sentinel()) {
    std::exception_ptr* failure = std::atomic_ref(failure_).load(std::memory_order_acquire);
    if (failure && *failure) std::rethrow_exception(*failure);
    throw object_creation_error();
  }
  return state;
}

void lifetime_creation_monitor_holder::record_failure(std::exception_ptr failure) {
  auto* record = new std::exception_ptr(std::move(failure));
  // Any earlier failure record is freed when it is replaced.
  delete std::atomic_ref(failure_).exchange(record, std::memory_order_acq_rel);
}

void* lifetime_creation_monitor_holder::take_for_destroy() {
  delete std::atomic_ref(failure_).exchange(nullptr, std::memory_order_acq_rel);
  void* state = std::atomic_ref(state_).exchange(nullptr, std::memory_order_acq_rel);
  // A failed creation leaves the sentinel, which is no object to delete.
  return state == creation_sentinel() ? nullptr : state;
}

void register_at_exit_node(at_exit_action_node_base* node) {
  // Read before the push: once listed, a concurrent run may delete the node.
  uint32_t order = node->order();
  node_list::push(node);
  install_exit_hooks();
  try {
    order_registry* registry = get_order_registry();
    tyk::critical_section_lock lock(&registry->lock);
    if (order >= order::process_wide) {
      auto& registered = registry->registered;
      // Each order registers one callback, so repeated orders only add their nodes.
      if (std::find(registered.begin(), registered.end(), order) != registered.end()) return;
      registered.push_back(order);
      // If the store cannot take this order yet, there is no point in retrying the older pending
      // ones.
      if (!register_order_callback(*registry, order)) return;
    }
    // Nodes below 200000 also get here, so every registration retries the pending orders.
    retry_pending_orders(*registry);
  } catch (const std::exception&) {
    // The node stays listed and runs from the exit hooks in any case.
  }
}

void run_at_exit_nodes(uint32_t minimum_order) {
  while (at_exit_action_node_base* node = node_list::take_highest(minimum_order)) {
    // The unique_ptr deletes the node even when run throws.
    std::unique_ptr<at_exit_action_node_base> owned(node);
    try {
      node->run();
    } catch (const std::exception& e) {
      tyk::exceptions::raise_at_exit_failure(&e);
    }
  }
}

void install_exit_hooks() {
  // The exchange makes every call after the first return at once.
  if (g_exit_hooks_installed.exchange(true)) return;
  // atexit runs newest first: the nodes, then the registry.
  std::atexit(free_order_registry);
  std::atexit(run_all_nodes);
  tyk::main::impl::push_at_exit_action(run_all_nodes);
}

}  // namespace impl

}  // namespace tyk::lifetime
