// The syncer's state file (its name, the move of the older layout, values of the settings
// module's ini operations) and the schedule of its task.
#include <gtest/gtest.h>

#include <time.h>

#include <gsl/narrow>
#include <memory>
#include <string>

#include "event_routing/requests.h"
#include "kelvaransync/network_connectivity.h"
#include "kelvaransync/scheduling_params.h"
#include "kelvaransync/syncer_settings.h"
#include "kelvaransync_fixture.h"
#include "kq/testing/eventually.h"

namespace {

using kelvaransync_test::EngineAnswer;
using kelvaransync_test::KelvaranTest;
using tyk::kelvaransync::ConfigUpdaterSchedulingParams;
using tyk::kelvaransync::KelvaranSyncerSettings;
using tyk::kelvaransync::NetworkConnectivity;

// Each test gets a fresh C:\data. The assertion fails if the folder is already there.
class StateFileTest : public KelvaranTest {
 protected:
  void SetUp() override {
    KelvaranTest::SetUp();
    ASSERT_TRUE(CreateDirectoryW(L"C:\\data", nullptr));
  }
};

TEST_F(StateFileTest, NameBesideTheConfigurationFile) {
  // The state file takes the last extension off and puts ".ini" in its place, or adds ".ini" when
  // there is none: "a.b.c" becomes "a.b.ini".
  struct Case {
    const wchar_t* config;
    const wchar_t* state;
  } cases[] = {
      {L"C:\\data\\config.def", L"C:\\data\\config.ini"},
      {L"C:\\data\\cfg", L"C:\\data\\cfg.ini"},
      {L"C:\\data\\a.b.c", L"C:\\data\\a.b.ini"},
  };
  for (const auto& c : cases) {
    KelvaranSyncerSettings settings;
    // Before attaching, there is no path at all.
    EXPECT_TRUE(settings.path().empty());
    settings.AttachToConfigFile(c.config);
    EXPECT_EQ(settings.path(), c.state);
  }
}

TEST_F(StateFileTest, TheOlderLayoutIsMovedOverTheNewOne) {
  // The older layout appended ".ini" to the whole name (config.def.ini). Attaching moves it over
  // config.ini, so TTL 7 and the ConfigId of the newer file vanish.
  write_file(L"C:\\data\\config.def.ini", "[Kelvaran]\r\nTTL=3600\r\n");
  write_file(L"C:\\data\\config.ini", "[Kelvaran]\r\nTTL=7\r\nConfigId=gone\r\n");
  KelvaranSyncerSettings settings;
  settings.AttachToConfigFile(L"C:\\data\\config.def");
  // The old-layout file no longer exists after the move.
  EXPECT_EQ(GetFileAttributesW(L"C:\\data\\config.def.ini"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(settings.GetInt32(L"TTL", 86400), 3600);
  EXPECT_EQ(settings.GetString(L"ConfigId", L"none"), L"none");

  // A folder of that name is left alone.
  ASSERT_TRUE(CreateDirectoryW(L"C:\\data\\other.def.ini", nullptr));
  // other.def.ini is a folder here, so nothing is moved and no other.ini appears.
  settings.AttachToConfigFile(L"C:\\data\\other.def");
  EXPECT_NE(GetFileAttributesW(L"C:\\data\\other.def.ini"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(L"C:\\data\\other.ini"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(StateFileTest, ValuesKeepAcrossStoresAndReadAsTheirKind) {
  KelvaranSyncerSettings settings;
  settings.AttachToConfigFile(L"C:\\data\\config.def");
  // No state file exists yet, so each read returns its default.
  EXPECT_EQ(settings.GetInt64(L"NextUpdate", 0), 0) << "no file: the defaults";
  EXPECT_EQ(settings.GetString(L"ABTests", L""), L"");

  // Edge values: 4294967296 is 2^32, one past 32 bits. 2147483647 and -2147483648 are the 32-bit
  // maximum and minimum.
  settings.SetInt64(L"NextUpdate", 1800000000123);
  settings.SetInt64(L"TTL", 4294967296);
  settings.SetInt64(L"TTLSpread", 2147483647);
  settings.SetInt64(L"PostponeInterval", -2147483648LL);
  settings.SetString(L"ConfigVersion", L"12b");
  settings.SetString(L"ConfigId", L"abc");
  settings.SetString(L"ConfigName", L"Fr\u00fchling");
  // Writing the same key twice keeps a single entry with the last value, as the file content below
  // shows.
  settings.SetString(L"ConfigName", L"Fr\u00fchling 2");

  KelvaranSyncerSettings again;
  again.AttachToConfigFile(L"C:\\data\\config.def");
  EXPECT_EQ(again.GetInt64(L"NextUpdate", 0), 1800000000123);
  EXPECT_EQ(again.GetInt64(L"nextupdate", 0), 1800000000123) << "keys without case";
  EXPECT_EQ(again.GetInt64(L"TTL", 86400), 4294967296);
  // GetInt32 narrows the stored 64-bit value, and 2^32 does not fit, so gsl::narrowing_error is
  // thrown instead of the default being returned.
  EXPECT_THROW(again.GetInt32(L"TTL", 86400), gsl::narrowing_error);
  EXPECT_EQ(again.GetInt32(L"TTLSpread", 43200), 2147483647) << "the last value that fits";
  EXPECT_EQ(again.GetInt32(L"PostponeInterval", 0), -2147483647 - 1);
  EXPECT_EQ(again.GetInt32(L"ConfigVersion", 0), 12) << "the leading digits";
  EXPECT_EQ(again.GetInt32(L"ConfigId", 5), 0) << "no digits";
  EXPECT_EQ(again.GetString(L"ConfigName", L""), L"Fr\u00fchling 2");
  EXPECT_EQ(again.GetString(L"ABTests", L"dflt"), L"dflt");
  // Keys are written in the order first set, under [Kelvaran], with CRLF endings. The ü is stored
  // as its UTF-8 bytes C3 BC.
  EXPECT_EQ(file_content(L"C:\\data\\config.ini"),
            "[Kelvaran]\r\nNextUpdate=1800000000123\r\nTTL=4294967296\r\nTTLSpread=2147483647\r\n"
            "PostponeInterval=-2147483648\r\nConfigVersion=12b\r\nConfigId=abc\r\nConfigName=Fr\xC3\xBChling 2\r\n");
}

// The settings are attached once in SetUp and shared by every schedule a test builds, so they also
// share its NextUpdate.
class ScheduleTest : public StateFileTest {
 protected:
  void SetUp() override {
    StateFileTest::SetUp();
    settings.AttachToConfigFile(L"C:\\data\\config.def");
  }
  // Whole seconds since the epoch, the unit of NextRun and of the stored times.
  static int64_t now() { return _time64(nullptr); }
  KelvaranSyncerSettings settings;
};

TEST_F(ScheduleTest, WithoutANextUpdateEveryRunWaitsAMinute) {
  ConfigUpdaterSchedulingParams schedule(&settings, std::make_shared<NetworkConnectivity>());
  EXPECT_TRUE(schedule.catch_up_missed_runs());
  EXPECT_FALSE(schedule.precise_timing());
  // With no stored NextUpdate, each advance puts the run 60 s from now. The bounds use both before
  // and now() because the clock may tick during the call.
  for (int run = 0; run < 3; ++run) {
    const int64_t before = now();
    EXPECT_TRUE(schedule.advance(false));
    EXPECT_GE(schedule.NextRun(), before + 60);
    EXPECT_LE(schedule.NextRun(), now() + 60);
    auto wait = schedule.time_to_next_run();
    EXPECT_FALSE(wait.infinite);
    // Durations are in microseconds: 60 s is 60,000,000. The 55 s floor leaves room for time
    // passing.
    EXPECT_GT(wait.duration, 55 * 1000000LL);
    EXPECT_LE(wait.duration, 60 * 1000000LL);
  }
  EXPECT_EQ(count_logged("2 kelvsync: Wait interval 60"), 1u) << "an unchanged wait is logged once";
}

TEST_F(ScheduleTest, NextUpdateFromTheStateFileAndAfterARun) {
  ConfigUpdaterSchedulingParams schedule(&settings, std::make_shared<NetworkConnectivity>());
  const int64_t later = now() + 3600;
  // SetNextUpdate writes the time both to the state file and to this schedule's NextRun.
  schedule.SetNextUpdate(later);
  EXPECT_EQ(settings.GetInt64(L"NextUpdate", 0), later);
  EXPECT_EQ(schedule.NextRun(), later);
  EXPECT_GT(schedule.GetWaitInterval().duration, 3500 * 1000000LL);

  ConfigUpdaterSchedulingParams restarted(&settings, std::make_shared<NetworkConnectivity>());
  // A new schedule keeps NextRun at 0 until AdvanceSchedule(false) reads NextUpdate from the state
  // file.
  EXPECT_EQ(restarted.NextRun(), 0);
  EXPECT_EQ(restarted.GetWaitInterval().duration, 0) << "a time in the past: at once";
  restarted.AdvanceSchedule(false);
  EXPECT_EQ(restarted.NextRun(), later) << "loaded from the state file";

  const int64_t before = now();
  // After a successful run, the next one is 2592000 s (30 × 86400) on.
  restarted.AdvanceSchedule(true);
  EXPECT_GE(restarted.NextRun(), before + 2592000);
  EXPECT_LE(restarted.NextRun(), now() + 2592000);

  // A time far ahead written by hand waits long, not negative.
  settings.SetInt64(L"NextUpdate", INT64_MAX);
  restarted.AdvanceSchedule(false);
  EXPECT_GT(restarted.GetWaitInterval().duration, 0);
}

TEST_F(ScheduleTest, OfflineSchedulesPostponeOnceAndResumeOnce) {
  const std::string postponed = "2 kelvsync: Update postponed, no internet connectivity";
  const std::string restored = "2 kelvsync: Update scheduled, internet connectivity restored";
  // The engine answers 100 for both families, so the gate built next starts offline.
  EngineAnswer engine(100);
  auto gate = std::make_shared<NetworkConnectivity>();
  ASSERT_FALSE(gate->HasInternet());
  ConfigUpdaterSchedulingParams first(&settings, gate);
  ConfigUpdaterSchedulingParams second(&settings, gate);
  // Whatever an earlier schedule of this process left, the flag is now set.
  first.GetWaitInterval();
  const size_t postponed_before = count_logged(postponed);
  EXPECT_LE(postponed_before, 1u);

  // Neither schedule adds a postponed line, so the logged-once state is not kept per schedule.
  for (auto* schedule : {&first, &second, &first, &second}) EXPECT_TRUE(schedule->GetWaitInterval().infinite);
  EXPECT_EQ(count_logged(postponed), postponed_before);
  EXPECT_EQ(count_logged(restored), 0u);

  // ipv6 at 500 alone is enough to bring the gate online.
  tyk::event_routing::RaiseJsonEvent("app.nevo.global.connectivity_changed",
                                     kq::testing::json(R"({"connectivity": {"ipv6": 500}})"), {});
  ASSERT_TRUE(kq::testing::eventually([&] { return gate->HasInternet(); }));
  for (auto* schedule : {&second, &first, &second}) EXPECT_FALSE(schedule->GetWaitInterval().infinite);
  // Three calls across two schedules log the restored line only once.
  EXPECT_EQ(count_logged(restored), 1u);
  EXPECT_EQ(count_logged(postponed), postponed_before);
}

}  // namespace
