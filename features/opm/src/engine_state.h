// The records the campaign engine shares with its validator: the events the definitions
// use (with the context of each one's latest arrival) and the event being processed,
// and the per-message values of the state file that both read.
#pragma once
#include <json/value.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "state_accessor.h"
#include "utils/string_conv.h"

namespace tyk::opm {

// Orders event names without regard to case.
struct nocase_less {
  bool operator()(const std::string& left, const std::string& right) const {
    return nocase::compare(left.c_str(), right.c_str(), left.size(), right.size()) < 0;
  }
};

struct event_entry {
  // Message id → true when the event is the message's trigger, false when its rule only
  // names the event.
  std::map<std::wstring, bool> messages;
  // The context of the latest arrival; absent when it came without one.
  std::optional<Json::Value> context;
};

// Lives as long as the engine; every member is guarded by `guard` (the engine's state
// mutex), which the validator takes around its reads and its additions.
struct engine_event_state {
  std::wstring product_id;
  std::string current_event;  // the event of the validation now running, else empty
  std::map<std::string, event_entry, nocase_less> events;
  std::mutex& guard;
};

// Values kept per message in the state file: wide decimal text unless said otherwise.
namespace data_id {
inline constexpr unsigned kDisplayCount = 100;
inline constexpr unsigned kFirstActivation = 101;  // seconds since 1970 UTC
inline constexpr unsigned kLastDisplay = 102;      // seconds since 1970 UTC
inline constexpr unsigned kShownToday = 104;       // displays on the UTC day of the last one
inline constexpr unsigned kLastActivation = 105;   // seconds since 1970 UTC
inline constexpr unsigned kPostponeTimeouts = 106; // seconds joined by ","
inline constexpr unsigned kPostponeDue = 107;      // seconds since 1970 UTC
inline constexpr unsigned kEventContext = 108;     // compact JSON, stored encoded
}  // namespace data_id

// Data id 104, and any data id as a signed number; a missing value throws
// exceptions::state_value_not_exist_error "Invalid data id '%d' for message '%s'.".
unsigned get_shown_today(state_accessor_intf& state, const std::wstring& message_id);
int64_t get_state_int64(state_accessor_intf& state, const std::wstring& message_id, unsigned id);
// Whether the last display and now fall on one UTC calendar day; throws std::exception
// when either time cannot be broken down.
bool same_utc_day(__time64_t last_display, __time64_t now);

}  // namespace tyk::opm
