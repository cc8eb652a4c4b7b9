// The notifier on the simulated machine, with a scripted connectivity checker (answers and
// reports set by the test) and a scripted geo check, and a handler that records what the
// notifier announces as texts.
#pragma once
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "kq/testing/arrivals.h"
#include "tyk/framework/nevo/adapter_network_event_notifier.h"

namespace nevo_engine_test {

// Answers the last value reported for a source (a new one: the assumed value); link-local
// sources NONE. report() changes a value and tells the handler, on the calling thread.
class ScriptedChecker : public tyk::nevo::internet_connectivity_checker_intf {
 public:
  explicit ScriptedChecker(std::shared_ptr<tyk::log::ILogger> logger) : notifier_(std::move(logger), {}) {}

  tyk::nevo::connectivity_change_registration register_handler(
      tyk::nevo::internet_connectivity_change_handler* handler) override {
    return notifier_.register_handler(handler);
  }
  tyk::nevo::checker_lock start() override { return tyk::nevo::checker_lock(lock_); }
  tyk::nevo::connectivity_e check_connectivity(tyk::nevo::async_check_t, const GUID& adapter, const ip::addr& source,
                                               tyk::nevo::connectivity_e initial) override;
  tyk::nevo::connectivity_e check_connectivity(tyk::nevo::sync_check_t, const GUID& adapter, const ip::addr& source,
                                               int) override {
    return check_connectivity(tyk::nevo::async_check, adapter, source, tyk::nevo::LOCAL_NETWORK);
  }
  tyk::nevo::connectivity_e check_connectivity(const GUID& adapter, const ip::addr& source) override {
    return check_connectivity(tyk::nevo::async_check, adapter, source, tyk::nevo::LOCAL_NETWORK);
  }
  void stop_checking_connectivity_for_ip(const ip::addr& source) override;
  void check_all() override;
  void disable() override {}

  void report(const GUID& adapter, const ip::addr& source, tyk::nevo::connectivity_e value);
  // Sets the answer without telling anyone (the next look-up reads it).
  void set(const ip::addr& source, tyk::nevo::connectivity_e value);
  int check_all_calls();

 private:
  tyk::nevo::checker_mutex lock_;
  std::mutex values_lock_;
  std::map<std::string, tyk::nevo::connectivity_e> values_;  // by address text
  int check_all_calls_ = 0;
  tyk::nevo::connectivity_change_notifier notifier_;
};

// Answers the test's texts; may hold each call until released.
struct ScriptedGeo {
  std::mutex lock;
  std::vector<std::string> answers;
  std::vector<std::string> sources;  // address texts of every call
  bool hold = false;
  kq::testing::Arrivals<int> entered;   // one per call
  kq::testing::Arrivals<int> released;  // a held call goes on once this has its number
};

class TestNotifier : public tyk::nevo::adapter_network_event_notifier {
 public:
  // With `real_checker` the notifier makes its own connectivity checker; `checker` stays null.
  TestNotifier(std::shared_ptr<tyk::log::ILogger> logger, ScriptedGeo* geo, bool real_checker = false)
      : adapter_network_event_notifier(logger, {}), logger_(std::move(logger)), geo_(geo), real_checker_(real_checker) {}
  using adapter_network_event_notifier::build_initial_state;
  using adapter_network_event_notifier::initialize;

  ScriptedChecker* checker = nullptr;

 protected:
  std::unique_ptr<tyk::nevo::internet_connectivity_checker_intf> make_connectivity_checker() override;
  std::unique_ptr<tyk::nevo::geo_check_intf> make_geo_check() override;

 private:
  std::shared_ptr<tyk::log::ILogger> logger_;
  ScriptedGeo* geo_;
  bool real_checker_;
};

// "initialized", "added <name>", "deleted <name>", "identify_start <name>",
// "identify_finish <name>", "changed <name> 0x<bits> was '<previous name>'",
// "connectivity <v4> <v6>", "preferred4 <name>", "preferred6 <name>".
class RecordingHandler : public tyk::nevo::adapter_network_change_handler {
 public:
  void on_initialized() override { events.add("initialized"); }
  void on_network_added(const tyk::nevo::network_profile& n) override { events.add("added " + name(n)); }
  void on_network_deleted(const tyk::nevo::network_profile& n) override { events.add("deleted " + name(n)); }
  void on_network_identify_start(const tyk::nevo::network_profile& n) override {
    events.add("identify_start " + name(n));
  }
  void on_network_identify_finish(const tyk::nevo::network_profile& n) override {
    events.add("identify_finish " + name(n));
  }
  void on_network_changed(const tyk::nevo::network_profile& n, DWORD changes, const GUID& adapter_id) override;
  void on_network_changed(const tyk::nevo::network_profile_snapshot& previous, const tyk::nevo::network_profile& n,
                          DWORD changes, const GUID& adapter_id) override;
  void on_connectivity_changed(const tyk::nevo::connectivity_pair& c) override {
    events.add("connectivity " + std::to_string(c.ipv4) + " " + std::to_string(c.ipv6));
  }
  void on_ipv4_preferred_adapter_change(const tyk::nevo::network_profile& n) override {
    events.add("preferred4 " + name(n));
  }
  void on_ipv6_preferred_adapter_change(const tyk::nevo::network_profile& n) override {
    events.add("preferred6 " + name(n));
  }

  static std::string name(const tyk::nevo::network_profile& n);
  // The events whose text starts with `prefix`.
  std::vector<std::string> starting(const std::string& prefix);

  kq::testing::Arrivals<std::string> events;
  std::mutex lock;
  size_t short_forms = 0;
  std::vector<GUID> changed_adapters;  // adapter id of each long-form change
};

class NotifierTest : public EngineTest {
 protected:
  void TearDown() override;
  // Makes and initialises the notifier, registers the recorder.
  void make();
  // make(), then start (the callback mutex released at once), until the network list's
  // monitor listens.
  void make_and_start();
  // Until the gateways' addresses the adapter manager resolves after the start have reached
  // the handlers: one adapter change ("changed <name> 0x20 was '<name>'") for each network
  // named. They come on their own, at any time after the start, under load after later steps.
  void gateways_resolved(std::initializer_list<const char*> networks);
  // The adapter GUID of a LUID, as the IP Helper converts it.
  static GUID adapter_guid(ULONG64 luid);
  // The wired adapter up on 10.0.0.5/24 behind 10.0.0.1, with a default route (metric).
  static void ethernet_up(unsigned default_metric);
  // A network of the machine (kqmachine's form) through adapters.
  static std::wstring put_network(const char* id, const char* name, int network_class,
                                  const std::vector<GUID>& adapters, const char* extra = "");
  // A copy of the profile with the id (empty name when there is none).
  tyk::nevo::network_profile profile(const wchar_t* id);

  ScriptedGeo geo_;
  bool real_checker_ = false;  // make() gives the notifier its own connectivity checker
  std::unique_ptr<TestNotifier> notifier_;
  RecordingHandler recorder_;
  std::shared_ptr<tyk::registrator_intf> token_;
};

}  // namespace nevo_engine_test
