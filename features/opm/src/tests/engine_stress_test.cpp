// Displays, events, dismissals, repeats, refreshes and the engine's own tasks at the same
// time, with a handler that repeats from inside its call: a bounded run ends. Also built
// under ThreadSanitizer (features_opm_tsan_tests).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "engine_fixture.h"

#if defined(__SANITIZE_THREAD__)
// Inside the uninstrumented stand-in, whose own synchronisation the sanitizer does not
// see: its registry of threads and its clock's state (function-local statics) and the task
// core's record of runs.
extern "C" const char* __tsan_default_suppressions() {
  return "race:kq::win32::ThreadState::ThreadState\n"
         "race:platform/win32/src/clock.cpp\n"
         "race:log_task_run\n";
}
#endif

namespace {

using opm_test::recording_handler;

class repeating_handler : public recording_handler {
 public:
  explicit repeating_handler(tyk::opm::opm_base_intf& engine) : engine_(engine) {}
  void on_messages_changed(const std::vector<tyk::opm::msg_item>& messages, const std::wstring& placement) override {
    recording_handler::on_messages_changed(messages, placement);
    for (const auto& item : messages) {
      try {
        engine_.message_repeat(to_wide(item.message["id"].asString()), 0);
      } catch (const std::exception&) {
        // A message that a pass dropped meanwhile.
      }
    }
  }

 private:
  tyk::opm::opm_base_intf& engine_;
};

class EngineStress : public opm_test::EngineTest {};

TEST_F(EngineStress, ConcurrentOperationsAndTasksEndWithoutDeadlock) {
  auto& engine = start_engine();
  repeating_handler handler(engine);
  auto token = engine.register_placement_callback(&handler, L"P");
  engine.set_campaign_definition_data(definitions(R"([
      {"id": "E1", "placement": "P", "constraints": {"equal": [{"variable": "event_data_path.n"}, 1]},
       "options": {"triggerOption": {"eventOption": {"event": "E", "postpone": [0, 1]}}}},
      {"id": "E2", "placement": "P", "constraints": {},
       "options": {"triggerOption": {"eventOption": {"event": "E", "postpone": [1]}}}},
      {"id": "D", "placement": "P", "constraints": {}, "options": {"launchOption": {"delay": 1}}},
      {"id": "R", "placement": "P", "constraints": {"less": [{"variable": "repeat_count"}, 1000]}},
      {"id": "F", "placement": "Q", "constraints": {"equal": [{"variable": "fact"}, null]}}])"),
                                      1);
  constexpr int kRounds = 60;
  auto run = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) engine.set_event("E", kq::testing::json(i % 2 ? R"({"n": 1})" : "{}"));
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) engine.message_shown(i % 2 ? L"R" : L"D");
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        engine.dismiss_event("e");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::vector<tyk::opm::msg_item> items;
        engine.pull_active_messages(L"P", items);
        engine.refresh_validation();
        engine.message_processed(L"R");
      }
    });
    for (auto& thread : threads) thread.join();
  });
  if (run.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
    std::fprintf(stderr, "The engine's operations did not end: deadlock.\n");
    std::abort();  // the threads cannot be joined
  }
  run.get();
  EXPECT_GT(handler.calls.size(), 0u);
}

}  // namespace
