// Lists of callbacks of one signature. A listener registers a callback and keeps the
// token: the callback stays registered exactly as long as the token lives, and once the
// token's release returns the callback is not running and never runs again.
//
//   tyk::reg_holder<void, const std::wstring&> changed;
//   auto token = changed.register_callback([](const std::wstring& name) { ... }, nullptr);
//   changed.invoke(L"scheme");
//
// The call lock is re-entrant: a callback may release a token of its own holder (its own
// included; the running invocation then skips a callback it has not reached) and may
// invoke the holder again. A release from another thread waits for a running invocation.
// A callback may register new callbacks; the running invocation does not call them.
// An exception from a callback ends the invocation (the callbacks behind it are not
// called) and reaches the caller of invoke.
#pragma once
#include <algorithm>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace tyk {

class registrator_intf {
 public:
  virtual ~registrator_intf() = default;
  virtual void release() = 0;
};

class registration_token final : public registrator_intf {
 public:
  // `released` lies in the entry: set on release, so that an invocation that still holds the
  // entry (the callback released itself) calls it no more.
  registration_token(std::shared_ptr<void> entry, std::recursive_mutex* call_lock, bool* released)
      : entry_(std::move(entry)), call_lock_(call_lock), released_(released) {}
  ~registration_token() override { release(); }
  registration_token(const registration_token&) = delete;
  registration_token& operator=(const registration_token&) = delete;

  // Waits for a running invocation of the holder, then unregisters (the unregistration
  // callback runs here, under the holder's call lock). Later calls do nothing.
  void release() override {
    std::recursive_mutex* call_lock = call_lock_;
    if (!call_lock) {
      entry_.reset();
      return;
    }
    std::lock_guard<std::recursive_mutex> hold(*call_lock);
    *released_ = true;
    entry_.reset();
    call_lock_ = nullptr;
  }

 private:
  std::shared_ptr<void> entry_;
  std::recursive_mutex* call_lock_;
  bool* released_;
};

template <class R, class... Args>
class reg_holder {
 public:
  using callback_type = std::function<void(Args...)>;

  reg_holder() = default;
  reg_holder(const reg_holder&) = delete;
  reg_holder& operator=(const reg_holder&) = delete;

  std::unique_ptr<registrator_intf> register_callback(callback_type&& callback,
                                                      std::function<void()>&& unregistration = nullptr) {
    std::lock_guard<std::mutex> hold(list_lock_);
    entries_.remove_if([](const std::weak_ptr<registration_entry>& entry) { return entry.expired(); });
    auto* made = new registration_entry{std::move(callback), std::move(unregistration), false};
    std::shared_ptr<registration_entry> owner(made, [](registration_entry* entry) {
      std::function<void()> unregistration = std::move(entry->unregistration);
      if (unregistration) unregistration();
      unregistration = nullptr;
      delete entry;
    });
    entries_.push_back(owner);
    bool* released = &owner->released;
    return std::make_unique<registration_token>(std::move(owner), &call_lock_, released);
  }

  // Calls every live callback once, in registration order, with the arguments (each
  // converted anew for each callback; an rvalue-reference parameter gets a copy of its
  // own, so every callback sees the same value).
  template <class... Given>
  void invoke(Given&&... arguments) {
    static_assert(sizeof...(Given) == sizeof...(Args), "invoke takes the callbacks' arguments");
    std::vector<std::weak_ptr<registration_entry>> snapshot;
    {
      std::lock_guard<std::mutex> hold(list_lock_);
      snapshot.assign(entries_.begin(), entries_.end());
    }
    std::lock_guard<std::recursive_mutex> hold(call_lock_);
    for (const auto& weak : snapshot) {
      std::shared_ptr<registration_entry> entry = weak.lock();
      if (!entry || entry->released) continue;
      entry->callback(pass<Args>(arguments)...);
    }
  }

  // Entries kept, expired ones included (until the next registration prunes them).
  size_t entry_count() {
    std::lock_guard<std::mutex> hold(list_lock_);
    return entries_.size();
  }

  // Whether some registration is still live.
  bool has_registrations() {
    std::lock_guard<std::mutex> hold(list_lock_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [](const std::weak_ptr<registration_entry>& entry) { return !entry.expired(); });
  }

 private:
  template <class P, class G>
  static decltype(auto) pass(G& given) {
    if constexpr (std::is_rvalue_reference_v<P>) {
      return std::remove_reference_t<P>(given);
    } else {
      return (given);
    }
  }

  struct registration_entry {
    callback_type callback;
    std::function<void()> unregistration;
    bool released;  // under the call lock
  };

  std::list<std::weak_ptr<registration_entry>> entries_;
  std::mutex list_lock_;
  std::recursive_mutex call_lock_;
};

}  // namespace tyk
