#include "notify_limiter/configuration.h"

#include <json/reader.h>

#include <limits>
#include <utility>

#include "exceptions/exceptions.h"
#include "time_wrapper.h"
#include "utils/json_helpers.h"
#include "utils/string_conv.h"

namespace tyk::notifyLimiter {

namespace {

constexpr char kNotValid[] = "Configuration json is not valid.";

Json::Value init_state() {
  Json::Value state(Json::objectValue);
  state["version"] = 2;
  state["elements"] = Json::Value(Json::arrayValue);
  return state;
}

bool is_empty_document(const Json::Value& document) {
  return document.isNull() || ((document.isObject() || document.isArray()) && document.empty());
}

// The member that holds a document's entries by its "version" (missing: 0); none for a
// version without entries, or one that is no unsigned number.
const char* entries_member(const Json::Value& document) {
  const Json::Value& version = document["version"];
  if (!version.isConvertibleTo(Json::uintValue)) return nullptr;
  switch (version.asUInt()) {
    case 1:
      return "placements";
    case 2:
      return "elements";
    default:
      return nullptr;
  }
}

bool same_id(const Json::Value& entry, const std::string& id) {
  if (!entry.isObject()) return false;
  const Json::Value& other = entry["id"];
  if (!other.isString()) return false;
  const char* begin = nullptr;
  const char* end = nullptr;
  other.getString(&begin, &end);
  size_t length = static_cast<size_t>(end - begin);
  return length == id.size() && nocase::compare(begin, id.data(), length, id.size()) == 0;
}

// The id's entry; null when the document has none. Document: Json::Value, const or not.
template <class Document>
Document* find_element(Document& document, const std::string& id) {
  if (!document.isObject() || document.empty()) return nullptr;
  const char* member = entries_member(document);
  if (!member || !document.isMember(member)) return nullptr;
  Document& entries = document[member];
  if (!entries.isArray()) return nullptr;
  for (Document& entry : entries)
    if (same_id(entry, id)) return &entry;
  return nullptr;
}

// A rules document that is not empty must be an object whose "version" is at most 2.
void validate_rules(const tyk::log::logging_base& log, const Json::Value& rules) {
  if (is_empty_document(rules)) return;
  // A "version" that is no unsigned number throws the JSON library's error.
  if (!rules.isObject() || !rules.isMember("version") || rules["version"].asUInt() > 2) {
    log.logger()->log(7, &log.tag(), "%s", kNotValid);
    throw tyk::exceptions::error(kNotValid);
  }
}

std::string time_text(int64_t time) { return tyk::opm::time_to_string<char>(time); }

}  // namespace

std::unique_ptr<configuration_intf> configuration::factory::create(std::shared_ptr<tyk::log::ILogger> logger) {
  auto made = std::make_unique<configuration>(std::move(logger));
  made->start();
  return made;
}

configuration::configuration(std::shared_ptr<tyk::log::ILogger> logger) : logging_base(std::move(logger), "nl_cfg") {}

void configuration::start() {
  storage_ = static_cast<storage::factory&>(*this).create(logger());
  registration_ = storage_->register_change_handler(this);
  std::lock_guard<std::mutex> hold(mutex_);
  try {
    state_ = storage_->get_value();
  } catch (const std::exception& e) {
    // The store said why; the first write replaces the unusable value.
    logger()->log(7, &tag(), "The stored state cannot be used, starting from the empty state: %s", e.what());
    state_ = Json::Value();
  }
}

void configuration::take_rules(const Json::Value& rules, const std::string& logged_text) {
  if (rules == rules_) {
    logger()->log(0, &tag(), "Same NL definition, skip.");
    return;
  }
  logger()->log(2, &tag(), "Set initial configuration action '%s' called.", tyk::log::quoted_head(logged_text).c_str());
  rules_ = rules;
}

void configuration::set_cfg_data(const Json::Value& rules) {
  validate_rules(*this, rules);
  std::lock_guard<std::mutex> hold(mutex_);
  take_rules(rules, tyk::json::to_compact_string(rules));
}

void configuration::set_initial_cfg_data(const std::string& text) {
  if (text.empty()) {
    std::lock_guard<std::mutex> hold(mutex_);
    rules_.clear();
    // The limiter's own wording, kept as it stands, though without rules an id has no
    // time limit unless the state gives it one, and such an id passes.
    logger()->log(5, &tag(), "No configuration data - all reserve requests will be rejected.");
    return;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value rules;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &rules, &errors)) {
    logger()->log(7, &tag(), "Fail to parse default NL cfg '%s'", errors.c_str());
    throw tyk::exceptions::error(tyk::log::quoted_head(errors).c_str());
  }
  validate_rules(*this, rules);
  std::lock_guard<std::mutex> hold(mutex_);
  take_rules(rules, text);
}

reserve_record configuration::get_reserve_record(const std::string& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  reserve_record record;
  const Json::Value* entry = find_element(std::as_const(state_), id);
  if (!entry) return record;
  if (entry->isMember("last_time")) record.last_time = (*entry)["last_time"].asInt64();
  if (entry->isMember("last_attempt")) record.last_attempt = (*entry)["last_attempt"].asInt64();
  return record;
}

void configuration::ensure_state() {
  if (is_empty_document(state_)) state_ = init_state();
}

Json::Value& configuration::state_entry(const std::string& id) {
  ensure_state();
  if (Json::Value* entry = find_element(state_, id)) return *entry;
  const char* member = entries_member(state_);
  if (!member) {
    // Entries of another version would be written where no lookup finds them: that
    // state starts anew, keeping only the switch.
    Json::Value fresh = init_state();
    if (state_.isMember("enable")) fresh["enable"] = state_["enable"];
    state_ = std::move(fresh);
    member = "elements";
  }
  Json::Value& entries = state_[member];
  if (!entries.isArray()) entries = Json::Value(Json::arrayValue);
  Json::Value& entry = entries.append(Json::Value(Json::objectValue));
  entry["id"] = id;
  return entry;
}

void configuration::add_reserve_record(const std::string& id, const int64_t time) {
  std::lock_guard<std::mutex> hold(mutex_);
  Json::Value& entry = state_entry(id);
  entry["last_time"] = Json::Int64(time);
  entry.removeMember("last_attempt");
  entry.removeMember("acknowledge");
  logger()->log(0, &tag(), "Add reserve record (id: '%s', last timestamp: '%s') is called.",
                tyk::log::quoted_head(id).c_str(), time_text(time).c_str());
}

void configuration::add_reserve_attempt(const std::string& id, const int64_t time) {
  std::lock_guard<std::mutex> hold(mutex_);
  state_entry(id)["last_attempt"] = Json::Int64(time);
  logger()->log(0, &tag(), "Add reserve attempt record (id: '%s', last attempt timestamp: '%s') is called.",
                tyk::log::quoted_head(id).c_str(), time_text(time).c_str());
}

void configuration::remove_reserve_attempt(const std::string& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (Json::Value* entry = find_element(state_, id)) entry->removeMember("last_attempt");
  logger()->log(0, &tag(), "Remove reserve attempt for id: '%s' is called.", tyk::log::quoted_head(id).c_str());
}

bool configuration::is_enabled() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Read through the const side: a missing member must not be added to the state.
  const Json::Value& state = state_;
  if (!state.isObject()) return true;
  const Json::Value& enable = state["enable"];
  return !enable.isBool() || enable.asBool();
}

void configuration::set_enabled(bool enabled) {
  std::lock_guard<std::mutex> hold(mutex_);
  ensure_state();
  state_["enable"] = enabled;
}

std::optional<uint64_t> configuration::get_time_limit(const std::string& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const Json::Value* document : {&state_, &rules_}) {
    const Json::Value* entry = find_element(*document, id);
    if (entry && entry->isMember("time_limit")) return (*entry)["time_limit"].asUInt64();
  }
  return std::nullopt;
}

void configuration::set_time_limit(const std::string& id, const uint64_t seconds) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Signed as the other members; a limit beyond the signed range stays unsigned, so that
  // it reads back as the number it is.
  Json::Value& limit = state_entry(id)["time_limit"];
  if (seconds <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    limit = Json::Int64(seconds);
  else
    limit = Json::UInt64(seconds);
}

void configuration::persist() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Never "null": no product could read that back.
  ensure_state();
  storage_->persist(state_);
}

std::optional<Json::Value> configuration::usable_stored_state() {
  Json::Value stored;
  try {
    stored = storage_->get_value();
  } catch (const std::exception&) {
    // The store logged why.
    return std::nullopt;
  }
  if (!stored.isNull() && !stored.empty()) {
    const Json::Value& version = stored["version"];
    if (version.isNull() || !version.isConvertibleTo(Json::uintValue) || version.asUInt() > 2) {
      logger()->log(7, &tag(), "Configuration json is not valid - do not use it.");
      return std::nullopt;
    }
  }
  return stored;
}

void configuration::begin_update() {
  std::lock_guard<std::mutex> hold(mutex_);
  updating_ = true;
  if (std::optional<Json::Value> stored = usable_stored_state()) state_ = std::move(*stored);
}

void configuration::end_update() {
  std::lock_guard<std::mutex> hold(mutex_);
  updating_ = false;
}

void configuration::on_configuration_change() {
  std::lock_guard<std::mutex> hold(mutex_);
  // The change in progress read the stored state when it began and writes it whole.
  if (updating_) return;
  std::optional<Json::Value> stored = usable_stored_state();
  if (!stored) return;
  if (logger()->get_level() == 0)
    logger()->log(0, &tag(), "On configuration change arrived '%s'.",
                  tyk::log::quoted_head(tyk::json::to_compact_string(*stored)).c_str());
  state_ = std::move(*stored);
}

}  // namespace tyk::notifyLimiter
