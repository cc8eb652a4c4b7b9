/*
 * Decides whether one message's constraints hold and gives the earliest delay, in milliseconds,
 * after which that answer can change. validate clears next_time_ and sets message_id_, then
 * check_constraints hands the constraints to a fresh condition evaluator with this object
 * registered as its variable handler. The evaluator calls evaluate_variable for each name, and
 * each handler fills the value from the clock, the state values, the cookies, the engine's event
 * records or the collector. A handler may also offer a delay to note_next_time, which keeps the
 * smallest. start must have made clock_ before validate runs.
 */
#include "validator.h"

#include <windows.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <utility>

#include "opm_exceptions.h"
#include "utils/string_conv.h"
#include "utils/string_format.h"

namespace tyk::opm {

namespace {

// Marks that no delay has been offered; note_next_time only lowers next_time_, so any candidate
// replaces it.
constexpr int64_t kNever = INT64_MAX;
// 24 × 3600 × 1000 = 86,400,000 ms.
constexpr int64_t kDayMs = 24LL * 3600 * 1000;
constexpr char kTag[] = "validator";
// Indexed by tm_wday, where 0 is Sunday; also the text that day_of_week takes as its value.
constexpr const char* kDayNames[] = {"Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"};
constexpr wchar_t kRoutingDataPrefix[] = L"json_event_rout_data_path.";
constexpr wchar_t kEventDataPrefix[] = L"event_data_path.";

// The whole name must match the fixed name, ignoring case, so "DATE" selects evaluate_date.
bool is_name(const std::wstring& name, const wchar_t* fixed) {
  return nocase::compare(name.c_str(), fixed, name.size(), nocase::npos) == 0;
}

// The length test comes first so the comparison never reads past the end of a shorter name.
bool has_prefix(const std::wstring& name, const wchar_t* prefix, size_t length) {
  return name.size() >= length && nocase::compare(name.c_str(), prefix, length, length) == 0;
}

// Gregorian rule: 2000 and 2024 give 29 days in February, 1900 gives 28.
int days_in_month(int month /* 1-12 */, int year) {
  switch (month) {
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 2:
      return (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)) ? 29 : 28;
    default:
      return 31;
  }
}

}  // namespace

std::shared_ptr<validator_intf> validator::factory::create(engine_event_state& events,
                                                           std::shared_ptr<state_accessor_intf> state,
                                                           std::shared_ptr<opm_collector_intf> collector,
                                                           std::shared_ptr<cookie_accessor_intf> cookies,
                                                           std::shared_ptr<tyk::log::ILogger> logger) {
  auto made = std::make_shared<validator>(events, std::move(state), std::move(collector), std::move(cookies),
                                          std::move(logger));
  // start is called only after construction, because it calls a virtual create through this
  // object's factory base.
  made->start();
  return made;
}

const params_set<9>& validator::first_pass_variables() {
  // A function-local static, built once on first use.
  static const params_set<9> names(L"date", L"time", L"repeat_interval", L"repeat_count", L"event", L"day_in_month",
                                   L"month_in_year", L"day_of_week", L"count_per_day");
  return names;
}

int validator::day_index(const std::string& name) {
  // Days are tried Sunday first, and the first match wins; the index is comparable with tm_wday.
  for (int day = 0; day < 7; ++day)
    if (nocase::compare(name.c_str(), kDayNames[day], name.size(), 2) == 0) return day;
  return -1;
}

validator::validator(engine_event_state& events, std::shared_ptr<state_accessor_intf> state,
                     std::shared_ptr<opm_collector_intf> collector, std::shared_ptr<cookie_accessor_intf> cookies,
                     std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), kTag),
      engine_events_(events),
      state_(std::move(state)),
      collector_(std::move(collector)),
      cookies_(std::move(cookies)) {}

// The clock comes through the time_wrapper::factory base, so overriding that create substitutes
// another clock.
void validator::start() { clock_ = static_cast<time_wrapper::factory&>(*this).create(); }

bool validator::validate(const Json::Value& message, const std::wstring& message_id, int64_t* next_time,
                         std::string* reason) {
  // Both must be reset before evaluation, because the variable handlers read message_id_ and only
  // ever lower next_time_.
  next_time_ = kNever;
  message_id_ = message_id;
  const std::string id = to_narrow(message_id);
  logger()->log(0, &tag(), "Validation message '%s' rule started.", tyk::log::quoted_head(id).c_str());
  bool result = check_constraints(message, next_time, reason);
  std::string when = "undefined_timeout";
  // next_time_ is in milliseconds; for the log it becomes whole seconds added to now, so 90,500 ms
  // shows as now + 90 s.
  if (next_time_ != kNever) when = time_to_string<char>(clock_->now() + next_time_ / 1000);
  logger()->log(2, &tag(), "End validate message '%s' (valid: '%d', nextTime: '%s').",
                tyk::log::quoted_head(id).c_str(), result ? 1 : 0, when.c_str());
  return result;
}

bool validator::check_constraints(const Json::Value& message, int64_t* next_time, std::string* reason) {
  // A new evaluator is made on every call, and the registration is held in a local until return,
  // so this object answers variables only during this evaluation.
  auto evaluator = static_cast<gre_condition_evaluator::factory&>(*this).create(&first_pass_variables(), logger());
  auto registration = evaluator->register_variable_handler(this);
  if (message.isObject() && message.isMember("constraints") && message["constraints"].isObject()) {
    bool result = evaluator->evaluate(message["constraints"], reason);
    // Written only after evaluation, when every handler has offered its candidate; the throwing
    // path below leaves *next_time untouched.
    if (next_time) *next_time = next_time_;
    return result;
  }
  logger()->log(7, &tag(), "%s", "End validation. Invalid json data, constraints item.");
  throw exceptions::parse_json_error("Invalid json data, constraints item.");
}

void validator::note_next_time(int64_t candidate) {
  // Keeps the minimum: offers of 60000 and then 30000 leave 30000.
  if (candidate < next_time_) next_time_ = candidate;
}

// Fixed names are tried first, then the cookie forms, then the event-data prefixes; any other name
// goes to the collector. The operator is not used.
void validator::evaluate_variable(const std::wstring& name, ConstrainOperator, const Json::Value* other_operand,
                                  Json::Value& value) {
  logger()->log(0, &tag(), "Evaluation of variable '%s'.", tyk::log::quoted_head(to_narrow(name)).c_str());
  if (is_name(name, L"date"))
    evaluate_date(other_operand, value);
  else if (is_name(name, L"repeat_interval"))
    evaluate_repeat_interval(other_operand, value);
  else if (is_name(name, L"repeat_count")) {
    std::wstring text;
    // A missing count gives 0, and so does text that wcstoul cannot read.
    value = Json::UInt(state_->get_value(message_id_, data_id::kDisplayCount, text)
                           ? std::wcstoul(text.c_str(), nullptr, 10)
                           : 0);
  } else if (is_name(name, L"day_of_week"))
    evaluate_day_of_week(other_operand, value);
  else if (is_name(name, L"event"))
    evaluate_event(other_operand, value);
  else if (is_name(name, L"time"))
    evaluate_time(other_operand, value);
  else if (is_name(name, L"day_in_month"))
    evaluate_day_in_month(other_operand, value);
  else if (is_name(name, L"month_in_year"))
    evaluate_month_in_year(other_operand, value);
  else if (is_name(name, L"count_per_day"))
    evaluate_count_per_day(value);
  else if (!evaluate_cookie(name, value) && !evaluate_event_data_path(name, value))
    evaluate_collected(name, value);
}

// The value is now, in seconds. When the other operand is a later time, the wait is offered: with
// other = now + 120, the candidate is 120,000 ms.
void validator::evaluate_date(const Json::Value* other, Json::Value& value) {
  const __time64_t now = clock_->now();
  value = Json::Int64(now);
  if (other && other->isNumeric() && other->asDouble() > static_cast<double>(now))
    note_next_time(static_cast<int64_t>(other->asDouble() - static_cast<double>(now)) * 1000);
}

void validator::evaluate_repeat_interval(const Json::Value* other, Json::Value& value) {
  std::wstring text;
  if (state_->get_value(message_id_, data_id::kLastDisplay, text)) {
    // Minutes since the last display. A negative difference, from a clock set back, is made
    // positive.
    const int64_t last = std::wcstoll(text.c_str(), nullptr, 10);
    int64_t elapsed = clock_->now() - last;
    if (elapsed < 0) {
      logger()->log(5, &tag(),
                    "Time shift to future, time difference is negative (%lld seconds) for evaluation of repeat "
                    "interval parameter.",
                    static_cast<long long>(elapsed));
      elapsed = -elapsed;
    }
    value = Json::Int(static_cast<int32_t>(elapsed / 60));
    if (other && other->isNumeric()) {
      const int64_t interval = other->asInt();
      // With interval 10 and 250 s elapsed, the value is 4 and the candidate is (600 − 250) × 1000
      // = 350,000 ms. At 700 s elapsed, a full 600,000 ms is offered.
      note_next_time(elapsed < interval * 60 ? (interval * 60 - elapsed) * 1000 : interval * 60000);
    } else {
      logger()->log(7, &tag(), "%s", "Bad format of repeat interval time!");
    }
    return;
  }
  if (other) {
    logger()->log(0, &tag(), "This message has not been processed yet, return expected value ('%llu').",
                  static_cast<unsigned long long>(other->asInt64()));
    // For a message never displayed, the variable takes the operand's own value, and one whole
    // interval is offered.
    value = *other;
    note_next_time(static_cast<int64_t>(other->asInt()) * 60000);
  } else {
    value = Json::Int64(kNever);
  }
}

void validator::evaluate_day_of_week(const Json::Value* other, Json::Value& value) {
  const struct tm local = clock_->local_time();
  const int today = local.tm_wday;
  value = kDayNames[today];
  // Without a string operand, only the value is set and no delay is offered.
  if (!other || !other->isString()) return;
  const int target = day_index(other->asString());
  if (target < 0) {
    logger()->log(7, &tag(), "%s", "The day of week has been set out of the allowed range [0-6]!");
    return;
  }
  // On Wednesday (3), Friday (5) gives 2 days and Monday (1) gives 1 − 3 + 7 = 5; the same day
  // gives 7. The days count from now, not from midnight.
  const int64_t days = today < target ? target - today : target - today + 7;
  note_next_time(days * kDayMs);
}

void validator::evaluate_time(const Json::Value* other, Json::Value& value) {
  const struct tm local = clock_->local_time();
  // Seconds since local midnight: 10:00:00 gives 36000.
  const int64_t seconds = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  value = Json::Int64(seconds);
  if (!other || !other->isNumeric()) return;
  const int64_t d = static_cast<int64_t>(other->asDouble() - static_cast<double>(seconds));
  // At 36000, an operand of 37800 offers 1,800,000 ms. An operand of 30000 gives d = −6000 and
  // offers 80,400,000 ms. An equal time offers a full day.
  note_next_time(d > 0 ? d * 1000 : (d + 86400) * 1000);
}

void validator::evaluate_day_in_month(const Json::Value* other, Json::Value& value) {
  const struct tm local = clock_->local_time();
  const int today = local.tm_mday;
  value = Json::Int(today);
  if (!other || !other->isNumeric()) return;
  const int target = other->asInt();
  if (target < 1 || target > 31) {
    logger()->log(7, &tag(), "%s", "The day in month has been set out of the allowed range [1-31]!");
    return;
  }
  const int64_t days =
      today < target ? target - today : days_in_month(local.tm_mon + 1, local.tm_year + 1900) - today + target;
  note_next_time(days * kDayMs);
}

void validator::evaluate_month_in_year(const Json::Value* other, Json::Value& value) {
  struct tm local = clock_->local_time();
  const int month = local.tm_mon + 1;
  value = Json::Int(month);
  if (!other || !other->isNumeric()) return;
  const int target = other->asInt();
  if (target < 1 || target > 12) {
    logger()->log(7, &tag(), "%s", "The month in year has been set out of the allowed range [1-12]!");
    return;
  }
  struct tm start = {};
  // In March, target 5 means local 1 May of this year; target 3 means 1 March of next year. The
  // daylight flag is copied from now.
  start.tm_year = month < target ? local.tm_year : local.tm_year + 1;
  start.tm_mon = target - 1;
  start.tm_mday = 1;
  start.tm_isdst = local.tm_isdst;
  const __time64_t to = _mktime64(&start);
  // _mktime64 may normalise the fields it is given; local is a non-const copy for that reason.
  const __time64_t from = _mktime64(&local);
  note_next_time(static_cast<int64_t>(to - from) * 1000);
}

void validator::evaluate_count_per_day(Json::Value& value) {
  // A message with no shown-today value counts 0 without reading the last display.
  if (!state_->has_value(message_id_, data_id::kShownToday)) {
    value = Json::UInt(0);
    return;
  }
  const unsigned today = get_shown_today(*state_, message_id_);
  const int64_t last = get_state_int64(*state_, message_id_, data_id::kLastDisplay);
  // The stored count counts only when the last display fell on today's UTC day; a missing last
  // display throws from get_state_int64.
  value = Json::UInt(same_utc_day(last, clock_->now()) ? today : 0);
}

void validator::evaluate_event(const Json::Value* other, Json::Value& value) {
  if (!other || !other->isString()) return;
  const std::string literal = other->asString();
  // The event records are shared with the engine, so both the current event's name and the events
  // map are read and changed only under their guard.
  std::lock_guard<std::mutex> hold(engine_events_.guard);
  const std::string& current = engine_events_.current_event;
  const bool equal = !current.empty() &&
                     nocase::compare(current.c_str(), literal.c_str(), current.size(), literal.size()) == 0;
  // The value is the literal when the current event matches it ignoring case, and empty otherwise,
  // including when no event is current.
  value = equal ? literal : std::string();
  if (literal.empty()) {
    logger()->log(7, &tag(), "The event name has not be set in definition (id: '%s')!", to_narrow(message_id_).c_str());
    return;
  }
  // An existing flag (a trigger) stays as it is.
  engine_events_.events[literal].messages.emplace(message_id_, false);
}

// Matches "cookie.<name>" and "<product>.cookie.<name>", and the same two forms with
// cookie_last_updated_value; "abc.cookie.x" gives product abc and cookie x. The patterns are
// compiled once, on first use.
bool validator::evaluate_cookie(const std::wstring& name, Json::Value& value) {
  static const std::wregex value_pattern(LR"((?:cookie|([a-z0-9_]+)\.cookie)\.([a-z0-9_\-\.]+))",
                                         std::regex::ECMAScript | std::regex::icase);
  static const std::wregex age_pattern(
      LR"((?:cookie_last_updated_value|([a-z0-9_]+)\.cookie_last_updated_value)\.([a-z0-9_\-\.]+))",
      std::regex::ECMAScript | std::regex::icase);
  std::wsmatch match;
  bool age = false;
  if (!std::regex_match(name, match, value_pattern)) {
    if (!std::regex_match(name, match, age_pattern)) return false;
    age = true;
  }
  if (!match[2].matched) {
    logger()->log(7, &tag(), "%s", "The cookie parameter is wrongly defined.");
    return true;
  }
  const std::string cookie = to_narrow(match[2].str());
  const bool of_product = match[1].matched;
  const std::wstring product = match[1].str();
  if (!age) {
    value = of_product ? cookies_->get_product_cookie(product, cookie) : cookies_->get_cookie(cookie);
    return true;
  }
  uint64_t seconds = 0;
  // When the age cannot be read, the value is left as the evaluator passed it.
  if (of_product ? cookies_->get_product_cookie_age(product, cookie, seconds)
                 : cookies_->get_cookie_age(cookie, seconds))
    value = Json::Int64(static_cast<int64_t>(seconds));
  return true;
}

// Returns true for every prefixed name, even when nothing is set, so the collector is never asked
// for such a name.
bool validator::evaluate_event_data_path(const std::wstring& name, Json::Value& value) {
  size_t prefix = 0;
  if (has_prefix(name, kRoutingDataPrefix, 26))
    prefix = 26;
  else if (has_prefix(name, kEventDataPrefix, 16))
    prefix = 16;
  else
    return false;
  const std::string path = to_narrow(name.substr(prefix));
  std::optional<Json::Value> context;
  {
    std::lock_guard<std::mutex> hold(engine_events_.guard);
    auto entry = engine_events_.events.find(engine_events_.current_event);
    if (entry == engine_events_.events.end() || !entry->second.context) {
      logger()->log(5, &tag(), "Missing event data context for evaluating variable '%s'.", path.c_str());
      return true;
    }
    if (!entry->second.messages.count(message_id_)) return true;
    context = entry->second.context;
  }
  value = Json::Path(path).resolve(*context);
  if (value.isNull()) logger()->log(5, &tag(), "Missing node for OPM variable '%s'.", path.c_str());
  return true;
}

void validator::evaluate_collected(const std::wstring& name, Json::Value& value) {
  // The collector is given a context only when the current event's record lists this message, and
  // it is called after the guard is released.
  std::optional<Json::Value> context;
  {
    std::lock_guard<std::mutex> hold(engine_events_.guard);
    if (!engine_events_.current_event.empty()) {
      auto entry = engine_events_.events.find(engine_events_.current_event);
      if (entry != engine_events_.events.end() && entry->second.messages.count(message_id_))
        context = entry->second.context;
    }
  }
  try {
    value = collector_->collect(to_narrow(name), context ? &*context : nullptr);
  } catch (const tyk::exceptions::detail::base& e) {
    logger()->log(7, &tag(), "Collect of common OPM parameters failed with exception, reason: '%s'", e.what());
  }
}

// The state-file helpers the engine shares with the validator.

unsigned get_shown_today(state_accessor_intf& state, const std::wstring& message_id) {
  // The stored 64-bit count is cut to unsigned.
  return static_cast<unsigned>(get_state_int64(state, message_id, data_id::kShownToday));
}

int64_t get_state_int64(state_accessor_intf& state, const std::wstring& message_id, unsigned id) {
  std::wstring text;
  // An absent value throws state_value_not_exist_error. Text that std::stoll cannot parse throws
  // std::invalid_argument or std::out_of_range.
  if (!state.get_value(message_id, id, text)) {
    std::string message;
    string_format(message, "Invalid data id '%d' for message '%s'.", static_cast<int>(id),
                  tyk::log::quoted_head(to_narrow(message_id)).c_str());
    throw exceptions::state_value_not_exist_error(message.c_str());
  }
  return std::stoll(text);
}

bool same_utc_day(__time64_t last_display, __time64_t now) {
  // _gmtime64 hands out one buffer per thread: copy before the second call.
  const struct tm* broken = _gmtime64(&last_display);
  if (!broken)
    throw std::runtime_error("Converting given time (last campaign display time) into calendar time failed.");
  const struct tm last_fields = *broken;
  broken = _gmtime64(&now);
  if (!broken) throw std::runtime_error("Converting given time (now) into calendar time failed.");
  const struct tm now_fields = *broken;
  // Compares the UTC calendar day, so a display at 23:59 UTC and a check at 00:01 UTC count as
  // different days.
  return last_fields.tm_year == now_fields.tm_year && last_fields.tm_mon == now_fields.tm_mon &&
         last_fields.tm_mday == now_fields.tm_mday;
}

}  // namespace tyk::opm
