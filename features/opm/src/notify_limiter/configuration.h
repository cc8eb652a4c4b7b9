// The notify limiter's two documents: the rules (the time limit of each notification id,
// from the default settings or the event "notify_limiter.set_cfg_data") and the copy in
// memory of the state that the maker's products share (per id the last show, the
// pending reservation and an own time limit; the feature's switch).
//
// Both documents name their entries under "placements" (version 1) or "elements"
// (version 2); ids match without regard to ASCII case. The state copy follows the
// stored value: it is read at start, before every change (begin_update) and after every
// change notification; changes reach the store only through persist. Every operation
// takes the object's mutex for its own duration. Any thread.
#pragma once
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "log/log.h"
#include "notify_limiter/storage.h"

namespace tyk::notifyLimiter {

// Seconds since 1970-01-01 00:00:00 UTC.
struct reserve_record {
  std::optional<int64_t> last_time;
  std::optional<int64_t> last_attempt;
};

class configuration_intf {
 public:
  virtual ~configuration_intf() = default;
  // Takes a rules document. Throws tyk::exceptions::error "Configuration json is not
  // valid." for a non-empty document that is no object, lacks "version" or has one above
  // 2 (the rules stay); a "version" that is no unsigned number throws the JSON library's
  // error.
  virtual void set_cfg_data(const Json::Value& rules) = 0;
  // The same from JSON text (comments allowed); empty text clears the rules (an id then
  // has only the state's own time limit, and one without passes), text that does not
  // parse throws tyk::exceptions::error with the parser's messages.
  virtual void set_initial_cfg_data(const std::string& rules) = 0;
  virtual reserve_record get_reserve_record(const std::string& id) = 0;
  // The id was shown at `time`: its pending reservation ends.
  virtual void add_reserve_record(const std::string& id, const int64_t time) = 0;
  virtual void add_reserve_attempt(const std::string& id, const int64_t time) = 0;
  // Nothing for an id without an entry.
  virtual void remove_reserve_attempt(const std::string& id) = 0;
  // True unless the state's "enable" is false.
  virtual bool is_enabled() = 0;
  virtual void set_enabled(bool enabled) = 0;
  // The state's own time limit of the id, else the rules'; none when neither has one.
  virtual std::optional<uint64_t> get_time_limit(const std::string& id) = 0;
  virtual void set_time_limit(const std::string& id, const uint64_t seconds) = 0;
  // Writes the state copy (the store's exception reaches the caller; the copy keeps the
  // change).
  virtual void persist() = 0;
  // A change of the shared state begins / ends; the caller holds the lock file between
  // the two. The copy is read again from the store (what another process wrote before
  // the lock was taken), and change notifications leave it alone until the end: they
  // would bring back the stored state without this change.
  virtual void begin_update() = 0;
  virtual void end_update() = 0;
};

class configuration final : public configuration_intf,
                            public tyk::log::logging_base,
                            public configuration_change_handler_intf,
                            public storage::factory {
 public:
  struct factory {
    // Loads the state and starts following it.
    virtual std::unique_ptr<configuration_intf> create(std::shared_ptr<tyk::log::ILogger> logger);
  };

  explicit configuration(std::shared_ptr<tyk::log::ILogger> logger);
  // Makes the store through the factory base, registers with it and loads the state; the
  // factory calls it once the object is complete.
  void start();

  void set_cfg_data(const Json::Value& rules) override;
  void set_initial_cfg_data(const std::string& rules) override;
  reserve_record get_reserve_record(const std::string& id) override;
  void add_reserve_record(const std::string& id, const int64_t time) override;
  void add_reserve_attempt(const std::string& id, const int64_t time) override;
  void remove_reserve_attempt(const std::string& id) override;
  bool is_enabled() override;
  void set_enabled(bool enabled) override;
  std::optional<uint64_t> get_time_limit(const std::string& id) override;
  void set_time_limit(const std::string& id, const uint64_t seconds) override;
  void persist() override;
  void begin_update() override;
  void end_update() override;

  void on_configuration_change() override;

 private:
  // Under mutex_.
  void take_rules(const Json::Value& rules, const std::string& logged_text);
  // The stored state when it may replace the copy; nothing (the reason logged) when it
  // cannot be read or has a version this program does not know.
  std::optional<Json::Value> usable_stored_state();
  void ensure_state();
  // The id's entry of the state, made (and appended where lookups find it) when missing.
  Json::Value& state_entry(const std::string& id);

  std::mutex mutex_;
  Json::Value state_;
  Json::Value rules_;
  std::unique_ptr<storage_intf> storage_;
  std::shared_ptr<tyk::registrator_intf> registration_;
  bool updating_ = false;
};

}  // namespace tyk::notifyLimiter
