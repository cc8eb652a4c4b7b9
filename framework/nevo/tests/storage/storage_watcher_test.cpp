// The store's watcher: changes by this and other processes (`kqmachine reg`, reg.exe's
// syntax, in the 32-bit view) reaching handlers and the "app.nevo.storage.changed.*"
// events.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "kq/testing/arrivals.h"
#include "kq/testing/eventually.h"
#include "kq/testing/host_process.h"
#include "storage_fixture.h"
#include "utils/registry.h"

namespace nevo_storage_test {
namespace {

namespace nevo = tyk::nevo;
using namespace std::chrono_literals;
using nevo_services_test::EventListener;

constexpr char kChanged[] = "app.nevo.storage.changed.";

class recorder : public nevo::storage_change_handler {
 public:
  void on_app_storage_changed(const std::wstring& app_id) override { changes.add(app_id); }
  void on_common_storage_changed() override { changes.add(L"<common>"); }
  kq::testing::Arrivals<std::wstring> changes;
};

class thrower : public nevo::storage_change_handler {
 public:
  void on_app_storage_changed(const std::wstring&) override { throw std::runtime_error("handler failed"); }
};

size_t threads_of_this_process() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The count once nothing more has come for a while longer than the watcher's merge window.
template <class T>
size_t settled(kq::testing::Arrivals<T>& arrivals) {
  for (size_t before = arrivals.size();; before = arrivals.size()) {
    std::this_thread::sleep_for(900ms);
    if (arrivals.size() == before) return before;
  }
}

size_t count_named(EventListener& listener, const std::string& name) {
  size_t n = 0;
  for (const auto& [event, payload] : listener.events.values()) n += event == name;
  return n;
}

class StorageWatcherTest : public StorageTest {
 protected:
  static void write_value(const std::wstring& relative, const std::wstring& name, DWORD value) {
    ASSERT_TRUE(tyk::registry::set_value(HKEY_LOCAL_MACHINE, key(relative).c_str(), name.c_str(), &value, sizeof value,
                                         REG_DWORD));
  }

  // Writes below ROOT\app until the event of that application comes (its watch may still
  // be arming), then waits until the events settle; the count then.
  size_t until_watched(EventListener& listener, const std::wstring& app_id, const std::string& event) {
    bool seen = false;
    for (DWORD round = 0; round < 40 && !seen; ++round) {
      write_value(app_id, L"probe", round);
      seen = kq::testing::eventually([&] { return count_named(listener, event) > 0; }, 1000ms);
    }
    EXPECT_TRUE(seen) << event;
    return settled(listener.events);
  }

  // `kqmachine reg <arguments> /f /reg:32` below the root.
  void reg(const std::string& verb, const std::string& relative, const std::string& rest = "") {
    std::string output;
    const std::string path = relative.empty() ? kToolRoot : std::string(kToolRoot) + "\\" + relative;
    ASSERT_EQ(run_tool("kqmachine reg " + verb + " '" + path + "' " + rest + " /f /reg:32", &output), 0) << output;
  }
};

TEST_F(StorageWatcherTest, ChangesByAnotherProcessBecomeOneEventPerApplication) {
  write_value(L"A", L"seed", 1);
  write_value(L"Common", L"seed", 1);
  write_value(L"Nevo", L"seed", 1);
  EventListener listener("app.nevo.storage.changed.*");
  raise_events();
  until_watched(listener, L"A", std::string(kChanged) + "A");
  const size_t before = until_watched(listener, L"Common", std::string(kChanged) + "common");

  // Two writes of another process, started together.
  const auto start = std::chrono::steady_clock::now();
  std::thread second([&] { reg("add", "A\\Networks\\{X}\\v2", "/v k2 /t REG_BINARY /d 00"); });
  reg("add", "A\\Networks\\{X}\\v2", "/v k1 /t REG_BINARY /d 00");
  second.join();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(listener.events.wait_for(before + 1));
  const size_t after = settled(listener.events);
  if (took < 300ms)
    EXPECT_EQ(after, before + 1) << "both writes within the window";
  else
    EXPECT_LE(after, before + 2) << "the writes took " << std::chrono::duration<double>(took).count() << " s";
  EXPECT_EQ(listener.events.values().back().first, std::string(kChanged) + "A");
  EXPECT_TRUE(listener.events.values().back().second.isNull());

  // The engine's own application is never reported to storage handlers; "Common" is
  // reported under its own name.
  reg("add", "Nevo\\v2", "/v geo /t REG_BINARY /d 00");
  reg("delete", "Common", "/v seed");
  ASSERT_TRUE(kq::testing::eventually([&] { return count_named(listener, std::string(kChanged) + "common") >= 2; }));
  settled(listener.events);
  EXPECT_EQ(count_named(listener, std::string(kChanged) + "Nevo"), 0u);
  EXPECT_EQ(count_named(listener, std::string(kChanged) + "Common"), 0u);
}

TEST_F(StorageWatcherTest, ANewApplicationKeyIsReportedOnce) {
  write_value(L"A", L"seed", 1);
  EventListener listener("app.nevo.storage.changed.*");
  raise_events();
  until_watched(listener, L"A", std::string(kChanged) + "A");  // the root has been listed

  reg("add", "B");
  ASSERT_TRUE(kq::testing::eventually([&] { return count_named(listener, std::string(kChanged) + "B") > 0; }));
  settled(listener.events);
  EXPECT_EQ(count_named(listener, std::string(kChanged) + "B"), 1u);
  // From then on its changes are followed.
  reg("add", "B\\Adapters\\{Y}\\v2", "/v k /t REG_BINARY /d 00");
  EXPECT_TRUE(kq::testing::eventually([&] { return count_named(listener, std::string(kChanged) + "B") == 2; }));
}

TEST_F(StorageWatcherTest, AnApplicationWhoseIdHoldsASlashIsWatchedUnderItsOwnKey) {
  write_value(L"/x", L"seed", 1);
  EventListener listener("app.nevo.storage.changed.*");
  raise_events();
  // A watch of any other key (the root, or one beside it) does not see these writes.
  bool seen = false;
  for (DWORD round = 0; round < 40 && !seen; ++round) {
    write_value(L"/x\\Networks\\{X}\\v2", L"k", round);
    seen = kq::testing::eventually([&] { return count_named(listener, std::string(kChanged) + "/x") > 0; }, 1000ms);
  }
  EXPECT_TRUE(seen);
}

TEST_F(StorageWatcherTest, DeletingTheRootWhileWatchedRecreatesItAndEventsResume) {
  write_value(L"A", L"seed", 1);
  EventListener listener("app.nevo.storage.changed.*");
  raise_events();
  until_watched(listener, L"A", std::string(kChanged) + "A");

  reg("delete", "");
  ASSERT_TRUE(kq::testing::eventually([&] {
    return count_logged("storage_watcher.watch_whole_storage_thread_procedure.fail to enumerate apps in storage, "
                        "retrying...") +
               count_logged("storage_watcher.watch_whole_storage_thread_procedure.fail to register notify event, "
                            "registry has been most likely deleted between calls, retrying...") >
           0;
  }));
  ASSERT_TRUE(kq::testing::eventually([] { return tyk::registry::exists(HKEY_LOCAL_MACHINE, kRoot, nullptr); }));
  const size_t before = settled(listener.events);
  reg("add", "A\\v2", "/v again /t REG_BINARY /d 00");
  EXPECT_TRUE(listener.events.wait_for(before + 1));
  EXPECT_EQ(listener.events.values().back().first, std::string(kChanged) + "A");
}

TEST_F(StorageWatcherTest, HandlersOfAnApplicationFromBeforeItsKeyUntilTheLastRelease) {
  recorder heard;
  thrower failing;
  auto watch = watcher();
  auto failing_cookie = watch->register_app_storage_handler(&failing, L"A");
  auto cookie = watch->register_app_storage_handler(&heard, L"A");
  auto common_cookie = watch->register_common_storage_handler(&heard);

  // The key's creation is reported once, despite the handler before that throws.
  HKEY made = nullptr;
  for (int round = 0; round < 40 && heard.changes.size() == 0; ++round) {
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key(L"A").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(made);
    heard.changes.wait_for(1, 1000ms);
    if (heard.changes.size() == 0) RegDeleteKeyW(HKEY_LOCAL_MACHINE, key(L"A").c_str());
  }
  EXPECT_EQ(settled(heard.changes), 1u);
  EXPECT_EQ(heard.changes.values().front(), L"A");
  EXPECT_GE(count_logged("storage_watcher.register_app_storage_handler.exception during callback for"), 1u);

  // Two writes at once are one delivery; "Common" reaches the common slot.
  write_value(L"A", L"one", 1);
  write_value(L"A", L"two", 2);
  EXPECT_EQ(settled(heard.changes), 2u);
  write_value(L"Common", L"x", 1);
  EXPECT_TRUE(heard.changes.wait_until_has(L"<common>"));

  // One watch thread per application, while it has registrations.
  const size_t running = threads_of_this_process();
  failing_cookie.reset();
  EXPECT_EQ(threads_of_this_process(), running) << "A still has a registration";
  cookie.reset();
  EXPECT_TRUE(kq::testing::eventually([&] { return threads_of_this_process() == running - 1; })) << "A's thread ended";
  cookie = watch->register_app_storage_handler(&heard, L"A");
  EXPECT_TRUE(kq::testing::eventually([&] { return threads_of_this_process() == running; })) << "and a new one";
  cookie.reset();
  common_cookie.reset();
}


// Registrations released while other processes keep changing two applications: a release
// waits for a running delivery (here the slow one of A) and then for the watch thread of
// its application (B), which may be queueing a change just then. The delivery of B that
// follows A's must not hold the queue while it waits for the release.
TEST_F(StorageWatcherTest, ReleasesDuringDeliveriesOfAFloodOfChanges) {
  class slow_recorder : public recorder {
   public:
    void on_app_storage_changed(const std::wstring& app_id) override {
      std::this_thread::sleep_for(20ms);
      recorder::on_app_storage_changed(app_id);
    }
  };
  write_value(L"A", L"seed", 1);
  write_value(L"B", L"seed", 1);
  kq::testing::HostProcess flood_a("kq_reg_writer", {"WOW6432Node\\Zentu Software\\Nevo\\Storage\\A", "100000000"});
  kq::testing::HostProcess flood_b("kq_reg_writer", {"WOW6432Node\\Zentu Software\\Nevo\\Storage\\B", "100000000"});
  slow_recorder steady;
  recorder churn;
  auto watch = watcher();
  auto steady_cookie = watch->register_app_storage_handler(&steady, L"A");
  ASSERT_TRUE(steady.changes.wait_for(1));
  auto run = std::async(std::launch::async, [&] {
    std::mt19937 random(7);
    for (int round = 0; round < 100; ++round) {
      auto cookie = watch->register_app_storage_handler(&churn, L"B");
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 50));
      cookie.reset();  // B's last registration: its watch thread ends here
    }
  });
  if (run.wait_for(120s) != std::future_status::ready) {
    flood_a.kill(SIGKILL);
    flood_b.kill(SIGKILL);
    std::fprintf(stderr, "a release and a delivery wait for each other\n");
    std::abort();  // the threads cannot be joined
  }
  EXPECT_GT(churn.changes.size(), 0u) << "B's changes were delivered meanwhile";
  flood_a.kill(SIGKILL);
  flood_b.kill(SIGKILL);
  flood_a.wait();
  flood_b.wait();
  const size_t before = steady.changes.size();
  write_value(L"A", L"after", 1);
  EXPECT_TRUE(steady.changes.wait_for(before + 1)) << "the watcher still delivers";
}

}  // namespace
}  // namespace nevo_storage_test
