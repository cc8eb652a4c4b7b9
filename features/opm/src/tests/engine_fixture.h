// The campaign engine with recording collaborators: facts from a table, watched event
// names noted, reports kept as bytes, a clock the test sets (the machine's zone is
// India's, UTC+05:30 all year) and the engine's scheduler within reach. The state file
// lives in the machine root, so a restart is a new engine on the same files.
#pragma once
#include <json/value.h>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kq/testing/arrivals.h"
#include "opm_base.h"
#include "opm_fixture.h"
#include "validator.h"

namespace opm_test {

// Time moves only through set(), and local_time() turns the stored time into local time with the C
// runtime, so the result follows the machine zone set by image_overrides().
class fixed_clock final : public tyk::opm::time_wrapper_intf {
 public:
  explicit fixed_clock(__time64_t now) : now_(now) {}
  struct tm local_time() override {
    __time64_t now = now_;
    const struct tm* local = _localtime64(&now);
    // _localtime64 returns null for a time it cannot convert; that case is reported as an
    // exception instead of dereferencing null.
    if (!local) throw std::exception();
    return *local;
  }
  __time64_t now() override { return now_; }
  void set(__time64_t now) { now_ = now; }

 private:
  std::atomic<__time64_t> now_;
};

// Answers each fact from the facts table and reads null for any name not in it. It counts reset()
// calls so tests can see when the engine starts a new pass.
class recording_collector final : public tyk::opm::opm_collector_intf {
 public:
  Json::Value collect(const std::string& name, const Json::Value*) override {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = facts.find(name);
    return found == facts.end() ? Json::Value() : found->second;
  }
  void reset() override { ++resets; }
  std::map<std::string, Json::Value> facts;  // set before the engine runs
  std::atomic<int> resets{0};

 private:
  std::mutex mutex_;
};

// Accepts every name, so registration never fails. unregister empties the set, and names() returns
// a copy taken under the lock.
class recording_watcher final : public tyk::opm::opm_common_event_watcher_intf {
 public:
  bool register_watching_event(const std::string& name) override {
    std::lock_guard<std::mutex> hold(mutex_);
    watched.insert(name);
    return true;
  }
  void unregister_watching_events() override {
    std::lock_guard<std::mutex> hold(mutex_);
    watched.clear();
  }
  std::set<std::string> names() {
    std::lock_guard<std::mutex> hold(mutex_);
    return watched;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> watched;
};

// Keeps each report's type and payload bytes as a string, in call order. A variant report is
// recorded the same as a plain one, so tests cannot tell them apart.
class recording_reporter final : public tyk::opm::dorvak_reporter_intf {
 public:
  void send_report(const std::vector<int>& type, const std::vector<unsigned char>& payload) override {
    std::lock_guard<std::mutex> hold(mutex_);
    reports_.emplace_back(type, std::string(payload.begin(), payload.end()));
  }
  void send_report_variant(const std::vector<int>& type, const std::vector<unsigned char>& payload) override {
    send_report(type, payload);
  }
  // Returns a copy, so a test can inspect reports while the engine keeps adding to the list.
  std::vector<std::pair<std::vector<int>, std::string>> reports() {
    std::lock_guard<std::mutex> hold(mutex_);
    return reports_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::vector<int>, std::string>> reports_;
};

// A validator on the test's clock.
class clocked_validator final : public tyk::opm::validator {
 public:
  clocked_validator(std::shared_ptr<fixed_clock> clock, tyk::opm::engine_event_state& events,
                    std::shared_ptr<tyk::opm::state_accessor_intf> state,
                    std::shared_ptr<tyk::opm::opm_collector_intf> collector,
                    std::shared_ptr<tyk::opm::cookie_accessor_intf> cookies)
      : validator(events, std::move(state), std::move(collector), std::move(cookies), nullptr),
        clock_(std::move(clock)) {}
  // Hands out the fixture's shared clock, so the validator and the engine read the same time.
  std::shared_ptr<tyk::opm::time_wrapper_intf> create() override { return clock_; }

 private:
  std::shared_ptr<fixed_clock> clock_;
};

// Builds the engine through its factory hooks: the shared clock, a clocked validator and a
// scheduler kept in reach.
class test_engine final : public tyk::opm::opm_base {
 public:
  test_engine(std::shared_ptr<fixed_clock> clock, std::shared_ptr<tyk::opm::opm_collector_intf> collector,
              std::shared_ptr<tyk::opm::opm_common_event_watcher_intf> watcher,
              std::shared_ptr<tyk::opm::dorvak_reporter_intf> reporter)
      : opm_base(L"zentu_kq", std::move(collector), std::move(watcher), std::move(reporter), nullptr),
        clock_(std::move(clock)) {}
  std::shared_ptr<tyk::opm::time_wrapper_intf> create() override { return clock_; }
  std::shared_ptr<tyk::opm::validator_intf> create(tyk::opm::engine_event_state& events,
                                                   std::shared_ptr<tyk::opm::state_accessor_intf> state,
                                                   std::shared_ptr<tyk::opm::opm_collector_intf> collector,
                                                   std::shared_ptr<tyk::opm::cookie_accessor_intf> cookies,
                                                   std::shared_ptr<tyk::log::ILogger>) override {
    auto made = std::make_shared<clocked_validator>(clock_, events, std::move(state), std::move(collector),
                                                    std::move(cookies));
    // start() runs before the validator is returned, so the engine always gets one that is already
    // running.
    made->start();
    return made;
  }
  std::shared_ptr<ITaskScheduler> Create(std::shared_ptr<tyk::log::ILogger> logger) override {
    // The scheduler made for the engine is kept in the public field so tests can reach it.
    scheduler = CTaskScheduler::Factory::Create(std::move(logger));
    return scheduler;
  }
  std::shared_ptr<ITaskScheduler> scheduler;

 private:
  std::shared_ptr<fixed_clock> clock_;
};

// Notes each call: the placement and the ids it was handed (and whether any still had
// "constraints").
class recording_handler : public tyk::opm::opm_refresh_message_handler_intf {
 public:
  // For example, placement "P" with messages A and B, where only B has constraints, is recorded as
  // "P: A B(constraints)".
  void on_messages_changed(const std::vector<tyk::opm::msg_item>& messages, const std::wstring& placement) override {
    std::string call = to_narrow(placement) + ":";
    for (const auto& item : messages) {
      call += " " + item.message["id"].asString();
      if (item.message.isMember("constraints")) call += "(constraints)";
    }
    calls.add(call);
  }
  kq::testing::Arrivals<std::string> calls;
};

class EngineTest : public OpmTest {
 protected:
  // 2029-12-31 17:30:00 UTC: Monday 23:00 in India.
  static constexpr __time64_t kNow = 1893432600;

  // The base image overrides plus the zone used for kNow's local time.
  Json::Value image_overrides() const override { return with_india_zone(OpmTest::image_overrides()); }
  void TearDown() override {
    engine_.reset();
    OpmTest::TearDown();
  }
  // A new, initialized engine on the same files (the old one goes first).
  test_engine& start_engine() {
    // The clock, collector, watcher and reporter are the same objects across restarts, so facts,
    // watched names and recorded reports carry over.
    engine_.reset();
    engine_ = std::make_unique<test_engine>(clock_, collector_, watcher_, reporter_);
    // initialize() is called before returning, so tests get an engine ready for definitions and
    // calls.
    engine_->initialize();
    return *engine_;
  }
  // {"CampaignDefinitions": {"Version": 1, "Messaging": [messages...]}} of a JSON array text.
  static Json::Value definitions(const std::string& messages) {
    Json::Value made;
    made["CampaignDefinitions"]["Version"] = 1;
    made["CampaignDefinitions"]["Messaging"] = kq::testing::json(messages);
    return made;
  }
  // A value of the stored state file, read anew; empty when absent.
  static std::wstring stored(const std::wstring& message_id, unsigned data_id) {
    // A new accessor loads the file from disk on each call, so it sees what the engine has
    // persisted so far.
    auto state = tyk::opm::state_accessor::factory().create(L"zentu_kq", nullptr);
    state->load();
    std::wstring value;
    // An absent value and an empty value both come back as L"".
    return state->get_value(message_id, data_id, value) ? value : L"";
  }
  // The real wall time, not the fixed clock.
  static int64_t real_now() { return _time64(nullptr); }
  // Message ids in the order the engine returns them for the placement.
  std::vector<std::string> pulled(const std::wstring& placement) {
    std::vector<tyk::opm::msg_item> items;
    engine_->pull_active_messages(placement, items);
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.message["id"].asString());
    return ids;
  }

  // Every test starts at kNow and moves the clock itself with set().
  std::shared_ptr<fixed_clock> clock_ = std::make_shared<fixed_clock>(kNow);
  std::shared_ptr<recording_collector> collector_ = std::make_shared<recording_collector>();
  std::shared_ptr<recording_watcher> watcher_ = std::make_shared<recording_watcher>();
  std::shared_ptr<recording_reporter> reporter_ = std::make_shared<recording_reporter>();
  std::unique_ptr<test_engine> engine_;
};

}  // namespace opm_test
