// The settings service's change notifications: subscriptions by path or pattern, the
// queue of written paths and the thread that calls the matching subscriptions.
#include <cwchar>
#include <stdexcept>

#include "exceptions/exceptions.h"
#include "log/line_prefix.h"
#include "standalone/settings_svc.h"

namespace tyk::standalone {

namespace {

const tyk::log::area_tag g_tag("Settings");

// Cookies of the whole process, never reused.
std::atomic<int32_t> g_last_cookie{0};

// Thrown when a pattern's '*' is the first character or does not follow a '/'.
class invalid_filter : public std::exception {
 public:
  const char* what() const noexcept override {
    return "tyk::standalone::SettingsSvc::RegisterForChangeNotifications invalid path filter";
  }
};

}  // namespace

int32_t SettingsSvc::RegisterForChangeNotifications(const wchar_t* pattern, std::function<void()> callback) {
  std::wstring text(pattern ? pattern : L"");
  settings_subscription subscription{text, true, std::move(callback), 0};
  size_t star = text.find(L'*');
  if (star != std::wstring::npos) {
    if (star == 0 || text[star - 1] != L'/') throw invalid_filter();
    subscription.prefix = text.substr(0, star);
    subscription.exact = false;
  }
  subscription.cookie = ++g_last_cookie;
  int32_t cookie = subscription.cookie;
  std::lock_guard hold(subscriptions_mutex_);
  subscriptions_.push_back(std::move(subscription));
  ++subscriptions_changed_;
  return cookie;
}

void SettingsSvc::UnregisterForChangeNotifications(int32_t cookie) {
  {
    std::lock_guard hold(subscriptions_mutex_);
    for (auto it = subscriptions_.begin(); it != subscriptions_.end(); ++it) {
      if (it->cookie != cookie) continue;
      subscriptions_.erase(it);
      break;
    }
    // Bumped even when no cookie matched; that only causes one extra copy.
    ++subscriptions_changed_;
  }
  // The batch running now may still call the removed callback; the next one will not.
  // From a callback that batch is the caller's own: waiting for it would never end.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  while (in_flight_.load() != 0) Sleep(9);
}

void SettingsSvc::NotifyLocalChange(const wchar_t* path) {
  {
    std::lock_guard hold(pending_mutex_);
    // A null path is queued as empty text. Several writes may pile up before the thread wakes, and
    // it then handles them all in one batch.
    pending_.emplace_back(path ? path : L"");
  }
  SetEvent(change_event_);
}

void SettingsSvc::StartNotificationThread() {
  // The stop event is manual-reset, so it stays signalled once set; the change event is auto-reset
  // and wakes one batch at a time. Both must exist before the thread starts, because the thread
  // reads them when it begins.
  stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stop_event_) throw tyk::exceptions::error(GetLastError(), "Cannot create event");
  change_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!change_event_) {
    DWORD error = GetLastError();
    CloseHandle(stop_event_);
    stop_event_ = nullptr;
    throw tyk::exceptions::error(error, "Cannot create event");
  }
  thread_ = std::thread(threadFunc, this);
}

void SettingsSvc::StopNotificationThread() {
  if (stop_event_) SetEvent(stop_event_);
  try {
    if (thread_.joinable()) thread_.join();
  } catch (const std::exception&) {
    // A join that fails leaves the thread detached, and the handles are closed anyway.
    thread_.detach();
  }
  if (change_event_) CloseHandle(change_event_);
  if (stop_event_) CloseHandle(stop_event_);
  change_event_ = stop_event_ = nullptr;
}

void SettingsSvc::threadFunc(SettingsSvc* service) {
  std::vector<settings_subscription> copy;
  uint32_t copied_at = 0;
  // Stop comes first: when both events are signalled the wait reports the lower index, so a stop
  // wins over pending changes.
  const HANDLE events[] = {service->stop_event_, service->change_event_};
  for (;;) {
    DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (which != WAIT_OBJECT_0 + 1) break;  // the stop, or a wait that failed
    // in_flight_ counts a running batch, so that UnregisterForChangeNotifications can wait for it
    // to finish.
    ++service->in_flight_;
    service->dispatch(copy, copied_at);
    --service->in_flight_;
  }
}

// The copy and its generation outlive each call, so the subscription list is copied only after a
// registration or removal. A prefix match needs a longer path: "a/b/" matches "a/b/c" but not
// "a/b/" itself. A callback runs once for each matching path, so it can run several times in one
// batch.
void SettingsSvc::dispatch(std::vector<settings_subscription>& copy, uint32_t& copied_at) {
  try {
    std::vector<std::wstring> paths;
    {
      std::lock_guard hold(pending_mutex_);
      paths.swap(pending_);
    }
    {
      std::lock_guard hold(subscriptions_mutex_);
      if (subscriptions_changed_ != copied_at) {
        copy = subscriptions_;
        copied_at = subscriptions_changed_;
      }
    }
    for (const auto& path : paths) {
      for (const auto& subscription : copy) {
        const std::wstring& prefix = subscription.prefix;
        bool match = subscription.exact
                         ? path == prefix
                         : path.size() > prefix.size() && std::wcsncmp(path.c_str(), prefix.c_str(), prefix.size()) == 0;
        if (!match) continue;
        try {
          // A failing callback is logged, and the remaining subscriptions and paths still run.
          subscription.callback();
        } catch (const std::exception& e) {
          TYK_LOG(7, &g_tag, L"tyk::standalone::SettingsSvc::threadFunc exception: %hs", e.what());
        } catch (...) {
          TYK_LOG(7, &g_tag, L"tyk::standalone::SettingsSvc::threadFunc BUG: nonstandard exception");
        }
      }
    }
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"tyk::standalone::SettingsSvc::threadFunc exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"tyk::standalone::SettingsSvc::threadFunc BUG: nonstandard exception");
  }
}

}  // namespace tyk::standalone
