/*
 * Keeps a router's registrations and orders the ones that match a name. The constructor turns a
 * trailing "*" into a prefix and its stem. The table keeps exact names in a map of lists and
 * prefixes in one list, and find merges the two and sorts them with before. enter, leave and end
 * track the threads inside a call, so ending a registration waits only for other threads.
 */
#include "registrations.h"

#include <algorithm>

#include "tyk/sdk/registration.h"

namespace router {

// For example, "app.*" gives prefix true and stem "app.", and "*" gives an empty stem that matches
// every name.
registration::registration(const std::string& n, int32_t p, std::string o)
    : name(n), prefix(!n.empty() && n.back() == '*'), stem(prefix ? n.substr(0, n.size() - 1) : n), priority(p),
      owner(std::move(o)) {}

bool registration::before(const registration& other) const {
  if (priority != other.priority) return priority > other.priority;
  if (prefix != other.prefix) return !prefix;
  // For two prefixes of equal priority, "app.x.*" (stem length 6) comes before "app.*" (length 4);
  // the sequence breaks the remaining ties.
  if (prefix && stem.size() != other.stem.size()) return stem.size() > other.stem.size();
  return sequence < other.sequence;
}

bool registration::enter() {
  std::lock_guard<std::mutex> hold(lock_);
  if (ended_) return false;
  // A thread id is pushed on each entry, so nested calls on one thread appear several times and
  // leave removes one entry at a time.
  callers_.push_back(std::this_thread::get_id());
  return true;
}

void registration::leave() {
  std::lock_guard<std::mutex> hold(lock_);
  auto me = std::find(callers_.begin(), callers_.end(), std::this_thread::get_id());
  if (me != callers_.end()) callers_.erase(me);
  left_.notify_all();
}

void registration::end() {
  std::unique_lock<std::mutex> hold(lock_);
  ended_ = true;
  std::thread::id me = std::this_thread::get_id();
  // The wait ends once every remaining caller is this thread, so a handler that drops its own
  // handle does not wait on itself.
  left_.wait(hold, [&] { return std::all_of(callers_.begin(), callers_.end(), [&](auto id) { return id == me; }); });
}

registration_handle table::add(std::shared_ptr<registration> r) {
  {
    std::unique_lock<std::shared_mutex> hold(lock_);
    // Sequence numbers are handed out under the write lock, so they are unique and grow in order
    // of adding.
    r->sequence = ++last_sequence_;
    if (r->prefix) prefixes_.push_back(r);
    else exact_[r->name].push_back(r);
  }
  std::weak_ptr<registration> weak = r;
  registration* raw = r.get();
  // The callback holds only a raw pointer and a weak reference, and it captures this table, so the
  // table must outlive the handle. It first removes the entry so find can no longer return it,
  // then waits for running calls.
  return tyk::sdk::make_registration([this, weak, raw] {
    remove(raw);
    if (std::shared_ptr<registration> ended = weak.lock()) ended->end();
  });
}

void table::remove(const registration* r) {
  // The removed entry is kept until the lock is released, because its last reference may destroy
  // handlers that use this table.
  std::shared_ptr<registration> dropped;  // released after the lock
  std::unique_lock<std::shared_mutex> hold(lock_);
  auto take = [&](std::vector<std::shared_ptr<registration>>& list) {
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.get() == r; });
    if (found == list.end()) return false;
    dropped = std::move(*found);
    list.erase(found);
    return true;
  };
  if (r->prefix) {
    take(prefixes_);
    return;
  }
  auto list = exact_.find(r->name);
  if (list == exact_.end()) return;
  take(list->second);
  // An empty name entry is erased, so the map keeps only names that have registrations.
  if (list->second.empty()) exact_.erase(list);
}

std::vector<std::shared_ptr<registration>> table::find(const std::string& name) const {
  std::vector<std::shared_ptr<registration>> found;
  {
    std::shared_lock<std::shared_mutex> hold(lock_);
    auto exact = exact_.find(name);
    // Exact matches are copied first and matching prefixes appended, all under the shared lock;
    // the sort runs after the lock is released.
    if (exact != exact_.end()) found = exact->second;
    for (const auto& r : prefixes_)
      if (r->matches(name)) found.push_back(r);
  }
  // stable_sort keeps find order for entries that before ranks equal.
  if (found.size() > 1)
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a->before(*b); });
  return found;
}

size_t table::size() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  size_t n = prefixes_.size();
  for (const auto& [name, list] : exact_) n += list.size();
  return n;
}

}  // namespace router
