// Change notifications of the settings service: which writes call which subscriptions,
// on which thread, for writes of this process and of others; failing callbacks; and
// unregistration while a batch runs.
#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "kq/machine/machine.h"
#include "standalone/settings_svc.h"
#include "standalone_fixture.h"

namespace {

using namespace standalone_test;

constexpr wchar_t kPerformance[] = L"zecfg://usercfg/Performance/*";
constexpr wchar_t kSentinel[] = L"zecfg://usercfg/Test/Sentinel";

class Notifications : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Each test gets the sentinel subscription from SetUp, so any test can call drain.
    service->RegisterForChangeNotifications(kSentinel, [this] { sentinel.set(); });
  }
  // Every write before this one has been dispatched once it returns: callbacks run in the
  // order of the writes.
  void drain() {
    // The method relies on dispatch in write order: once the sentinel's callback has run, every
    // earlier write's callbacks have run too. The reset makes the next drain wait afresh.
    service->SetDword(kSentinel, 1);
    ASSERT_TRUE(sentinel.wait());
    sentinel.reset();
  }
  void set_elsewhere(const std::string& path, const std::string& value) {
    ASSERT_EQ(run_tool("kqmachine settings set " + path + " " + value), 0);
  }

  Event sentinel;
};

TEST_F(Notifications, PatternsMatchLongerPathsThatBeginWithThem) {
  std::vector<std::wstring> seen;
  std::mutex lock;
  auto record = [&](const wchar_t* name) {
    // `name` is captured by value because each call of record passes a different label. `seen` and
    // `lock` are shared by reference.
    return [&, name] {
      std::lock_guard hold(lock);
      seen.push_back(name);
    };
  };
  service->RegisterForChangeNotifications(kPerformance, record(L"pattern"));
  service->RegisterForChangeNotifications(L"zecfg://usercfg/General/Language", record(L"exact"));
  service->RegisterForChangeNotifications(L"zecfg://usercfg/Custom/*ignored", record(L"custom"));

  const wchar_t* writes[] = {
      L"zecfg://usercfg/Performance/BatteryAutoACMode",  // pattern
      L"zecfg://usercfg/Performance/",                   // not longer than the pattern
      L"zecfg://usercfg/PerformanceX/Y",
      L"ZECFG://usercfg/Performance/X",
      L"zecfg://usercfg/General/Language",  // exact
      L"zecfg://usercfg/General/Language2",
      L"zecfg://usercfg/Custom/DiskIdle",  // custom: the text after "*" does not count
      L"zecfg://usercfg/Performance/BatteryAutoACMode",
  };
  // Eight writes give four calls. Write 1 matches the pattern. Write 2 equals the prefix but is
  // not longer. Write 3 lacks "Performance/". Write 4 differs in the case of the scheme. Write 5
  // is exact. Write 6 is longer than the exact path. Write 7 matches custom. Write 8 repeats write
  // 1.
  for (const wchar_t* path : writes) service->SetDword(path, 1);
  drain();
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"pattern", L"exact", L"custom", L"pattern"}))
      << "failed writes are announced too; every write once";
}

TEST_F(Notifications, InvalidPatternsAreRefused) {
  // Each of these is refused: a bare star, a star at the start, and a star that does not follow a
  // slash. Each refusal throws with the fixed text checked below.
  for (const wchar_t* pattern : {L"*", L"*/Performance", L"zecfg://usercfg/Perf*"}) {
    try {
      service->RegisterForChangeNotifications(pattern, [] {});
      ADD_FAILURE() << "registered";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "tyk::standalone::SettingsSvc::RegisterForChangeNotifications invalid path filter");
    }
  }
  // An empty path and a path without a star are accepted. The second cookie is larger than the
  // first.
  int32_t first = service->RegisterForChangeNotifications(L"", [] {});
  EXPECT_GT(service->RegisterForChangeNotifications(L"x", [] {}), first) << "cookies only grow";
}

TEST_F(Notifications, AnotherProcessesWriteCallsBackOnTheNotificationThread) {
  std::atomic<DWORD> local_thread{0}, foreign_thread{0};
  std::atomic<int> calls{0};
  Event local, foreign;
  service->RegisterForChangeNotifications(L"zecfg://usercfg/Test/Local", [&] {
    local_thread = GetCurrentThreadId();
    local.set();
  });
  service->RegisterForChangeNotifications(kPerformance, [&] {
    ++calls;
    foreign_thread = GetCurrentThreadId();
    foreign.set();
  });
  service->SetDword(L"zecfg://usercfg/Test/Local", 1);
  ASSERT_TRUE(local.wait());

  // This write comes from another process through the tool.
  set_elsewhere("zecfg://usercfg/Performance/BatteryAutoACMode", "1");
  ASSERT_TRUE(foreign.wait());
  // A local write and a foreign write are dispatched on the same thread, and that thread is not
  // the test's thread.
  EXPECT_EQ(foreign_thread, local_thread) << "one notification thread for every writer";
  EXPECT_NE(foreign_thread, GetCurrentThreadId());
  uint32_t value = 0;
  EXPECT_EQ(service->GetDword(L"zecfg://usercfg/Performance/BatteryAutoACMode", &value), 0);
  EXPECT_EQ(value, 1u);

  // Writes elsewhere call nothing: once the later sentinel of the other process arrived,
  // they would have.
  set_elsewhere("zecfg://usercfg/General/Language", "de_DE");
  set_elsewhere("zecfg://usercfg/PerformanceX/Y", "1");
  set_elsewhere("zedef://config/Performance/DiskIdleDC", "1");
  set_elsewhere("zecfg://usercfg/Test/Sentinel", "2");
  ASSERT_TRUE(sentinel.wait());
  EXPECT_EQ(calls, 1);
}

TEST_F(Notifications, OwnWritesAreAnnouncedOnce) {
  std::atomic<int> calls{0};
  service->RegisterForChangeNotifications(kPerformance, [&] { ++calls; });
  // Five local writes must give five calls, not ten, even though the module also reports them
  // back.
  for (int i = 0; i < 5; ++i) service->SetDword(L"zecfg://usercfg/Performance/Mode", i);
  // The module reports the same writes back; they are this service's own.
  set_elsewhere("zecfg://usercfg/Test/Sentinel", "3");
  ASSERT_TRUE(sentinel.wait());
  EXPECT_EQ(calls, 5);
}

TEST_F(Notifications, AWriteWhoseAnnouncementFailsLeavesTheNextWriterHeard) {
  constexpr wchar_t kPath[] = L"zecfg://usercfg/Test/Announced";
  struct Case {
    int failures;    // of the change log, in a row
    int32_t status;  // of the write
    int announced;   // rows of the write in the change log
  } cases[] = {{1, 0, 1}, {3, ERROR_WRITE_FAULT, 0}};
  // Rows are counted only where detail is this process's id, so other writers' rows do not count.
  const std::string writer = std::to_string(GetCurrentProcessId());
  for (const auto& c : cases) {
    std::atomic<int> calls{0};
    Event called;
    int32_t cookie = service->RegisterForChangeNotifications(kPath, [&] {
      ++calls;
      called.set();
    });
    // The prepared statement is reused. The rows lambda binds, steps, reads the count and resets
    // it, so the statement can be stepped again for the second count.
    auto& before = kq::machine::db().prepare(
        "SELECT count(*) FROM changes WHERE kind='settings.value' AND path='zecfg://usercfg/Test/Announced' AND "
        "detail=?1");
    auto rows = [&] {
      before.bind(1, writer);
      before.step();
      int64_t n = before.int64(0);
      before.reset();
      return n;
    };
    int64_t rows_before = rows();
    // Failures are injected only around this write and set back to zero right after it, so the
    // later writes and the foreign write are logged normally.
    kq::machine::fail_change_logs("settings.value", c.failures);
    EXPECT_EQ(service->SetDword(kPath, 1), c.status) << c.failures;
    kq::machine::fail_change_logs("settings.value", 0);
    EXPECT_EQ(rows() - rows_before, c.announced) << c.failures;
    uint32_t value = 0;
    EXPECT_EQ(service->GetDword(kPath, &value), 0);
    EXPECT_EQ(value, 1u) << "the write stands";
    // The service announces its own write locally even when logging it to the change log failed.
    ASSERT_TRUE(called.wait());  // this service's own write, announced locally
    called.reset();

    // Another process's write to the same path must still call back. It must not be dropped as an
    // echo of this process's own write.
    set_elsewhere("zecfg://usercfg/Test/Announced", "2");
    EXPECT_TRUE(called.wait()) << c.failures << " failures: another process's write was taken for this one's";
    drain();
    // Two calls: the own write and the foreign write.
    EXPECT_EQ(calls, 2) << c.failures;
    service->UnregisterForChangeNotifications(cookie);
  }
}

TEST_F(Notifications, AThrowingCallbackIsLoggedAndTheOthersRun) {
  std::vector<int> order;
  std::mutex lock;
  auto note = [&](int n) {
    std::lock_guard hold(lock);
    order.push_back(n);
  };
  service->RegisterForChangeNotifications(kPerformance, [&] { note(1); });
  service->RegisterForChangeNotifications(kPerformance, [&] {
    note(2);
    throw std::runtime_error("callback failed");
  });
  service->RegisterForChangeNotifications(kPerformance, [&] { note(3); });
  // This callback throws a value that is not a std::exception and records nothing, so the order
  // shows only 1, 2 and 3. Each throw gives one log line, and the lines are checked in
  // registration order.
  service->RegisterForChangeNotifications(kPerformance, [&] { throw 42; });
  service->SetDword(L"zecfg://usercfg/Performance/X", 1);
  drain();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  auto lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("7 Settings: .*: tyk::standalone::SettingsSvc::threadFunc exception: callback failed")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex("7 Settings: .*: tyk::standalone::SettingsSvc::threadFunc BUG: nonstandard exception")))
      << lines[1];
}

TEST_F(Notifications, WritesDuringABatchAreEachAnnounced) {
  Event entered;
  Hold gate;
  std::atomic<int> calls{0};
  // This callback blocks the notification thread until the gate is released.
  service->RegisterForChangeNotifications(L"zecfg://usercfg/Test/Block", [&] {
    entered.set();
    gate.hold();
  });
  service->RegisterForChangeNotifications(kPerformance, [&] { ++calls; });
  service->SetDword(L"zecfg://usercfg/Test/Block", 1);
  ASSERT_TRUE(entered.wait());
  // Two identical writes are made while dispatch is blocked. After the release both are announced;
  // they are not merged.
  service->SetDword(L"zecfg://usercfg/Performance/Twice", 1);
  service->SetDword(L"zecfg://usercfg/Performance/Twice", 1);
  gate.release();
  drain();
  EXPECT_EQ(calls, 2) << "one call per write, duplicates kept";
}

TEST_F(Notifications, UnregisteringWaitsForTheRunningBatch) {
  Event entered;
  Hold gate;
  std::atomic<bool> returned{false}, ran_after{false};
  int32_t cookie = service->RegisterForChangeNotifications(L"zecfg://usercfg/Test/Block", [&] {
    // The callback records whether it was called after the unregister returned.
    if (returned) ran_after = true;
    entered.set();
    gate.hold();
  });
  service->SetDword(L"zecfg://usercfg/Test/Block", 1);
  ASSERT_TRUE(entered.wait());
  auto unregister = std::async(std::launch::async, [&] {
    service->UnregisterForChangeNotifications(cookie);
    returned = true;
  });
  // While the callback is held, UnregisterForChangeNotifications does not return within 200 ms.
  EXPECT_EQ(unregister.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(returned);
  gate.release();
  unregister.get();
  // This write would reach the removed subscription if it were still registered.
  service->SetDword(L"zecfg://usercfg/Test/Block", 2);
  drain();
  EXPECT_FALSE(ran_after) << "a removed subscription is not called again";
  // An unknown cookie is ignored.
  service->UnregisterForChangeNotifications(12345678);  // unknown: nothing happens
}

TEST_F(Notifications, ACallbackThatUnregistersItselfDoesNotHang) {
  std::atomic<int> calls{0};
  int32_t cookie = 0;
  // The cookie is captured by reference. It is assigned when Register returns, before the write
  // below, so the callback unregisters the right subscription from inside its own batch without
  // hanging.
  cookie = service->RegisterForChangeNotifications(L"zecfg://usercfg/Test/Once", [&] {
    ++calls;
    service->UnregisterForChangeNotifications(cookie);
  });
  service->SetDword(L"zecfg://usercfg/Test/Once", 1);
  drain();
  service->SetDword(L"zecfg://usercfg/Test/Once", 2);
  drain();
  EXPECT_EQ(calls, 1);
}

}  // namespace
