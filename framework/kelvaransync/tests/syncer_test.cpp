// The syncer against the loopback HTTPS server: an applied update and what it records and
// announces, the answers and failures that change nothing, the start-up checks, the
// postponing, UpdateNow, and cancelling a run.
#include <gtest/gtest.h>
#include <kq_clock.h>
#include <time.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "event_routing/requests.h"
#include "kelvaransync/config_exchange.h"
#include "kelvaransync/kelvaran_syncer.h"
#include "kelvaransync/syncer_settings.h"
#include "kelvaransync_fixture.h"
#include "kq/testing/arrivals.h"
#include "kq/testing/eventually.h"
#include "kq/testing/net/http_server.h"
#include "kq/testing/settled.h"
#include "kq/testing/signing.h"
#include "serialization/data_holders.h"
#include "utils/base64.h"
#include "utils/string_conv.h"

namespace {

using kelvaransync_test::EngineAnswer;
using kelvaransync_test::KelvaranTest;
using kq::testing::net::Reply;
using tyk::kelvaransync::KelvaranSyncer;
using tyk::kelvaransync::NetworkConnectivity;

// Its state file is C:\data\config.ini, as the tests read it.
constexpr wchar_t kConfig[] = L"C:\\data\\config.def";
// Unsigned content, so a start with this file schedules the first run a minute on.
const std::string kOldFile = "old file";

int64_t now() { return _time64(nullptr); }

// What the callbacks of a syncer saw.
struct Owner {
  std::atomic<int> notified{0};
  // The leading "?" is expected to be stripped before the parameters are posted.
  std::string parameters = "?a=1&b=2";
  uint32_t parametersCode = 0;
};

uint32_t Notify(void* context) {
  ++static_cast<Owner*>(context)->notified;
  return 0;
}

uint32_t UrlParameters(void* context, std::string* parameters) {
  auto* owner = static_cast<Owner*>(context);
  *parameters = owner->parameters;
  return owner->parametersCode;
}

// With TTL 3600 and TTL-Spread 0, an applied answer makes NextUpdate exactly LastUpdate + 3600.
Reply Answer(const std::string& body) {
  Reply reply = Reply::text(200, body);
  reply.headers = {{"TTL", "3600"},        {"TTL-Spread", "0"},          {"Config-Version", "7"},
                   {"Config-Id", "42"},    {"Config-Name", "spring"},    {"AB-Tests", "abc"}};
  return reply;
}

class SyncerTest : public KelvaranTest {
 protected:
  void SetUp() override {
    KelvaranTest::SetUp();
    ASSERT_TRUE(CreateDirectoryW(L"C:\\data", nullptr));
    write_file(kConfig, kOldFile);
    // Each Update.Done event is recorded as "<payload>@<target_session>", or "@none" when that
    // parameter is absent. For example, "7@-3" is expected in the first test.
    done = tyk::event_routing::subscribe_event(
        "app.kelvaran.Update.Done",
        [this](const std::string&, const tyk::event_routing::data_holder& data,
               const tyk::event_routing::routing_parameters& parameters) {
          std::string buffer;
          const std::string* text = tyk::serialization::data_to_string(data, buffer);
          auto session = parameters.find("target_session");
          events.add((text ? *text : "?") + "@" +
                     (session == parameters.end() ? "none" : std::to_string(session->second.number)));
        },
        "");
  }
  void TearDown() override {
    // The syncer goes first, while the callbacks' owner, the server and the subscription are still
    // alive, and before the base fixture tears down the machine.
    syncer.reset();
    done.reset();
    KelvaranTest::TearDown();
  }
  std::wstring server_field() const { return L"localhost:" + std::to_wstring(server.port()); }
  KelvaranSyncer& make(const std::wstring& server, bool main = false) {
    // Each call replaces the previous syncer. The old one is destroyed on assignment, after the
    // new one is built.
    syncer = std::make_unique<KelvaranSyncer>(main, std::make_shared<NetworkConnectivity>(), nullptr);
    syncer->InitWithUrlParams(server, kConfig, 0, &Notify, &UrlParameters, nullptr, &owner);
    return *syncer;
  }
  tyk::kelvaransync::KelvaranSyncerSettings state() const {
    // A fresh reader attached to the same config, so it sees whatever the syncer has written to
    // the state file.
    tyk::kelvaransync::KelvaranSyncerSettings settings;
    settings.AttachToConfigFile(kConfig);
    return settings;
  }
  bool exists(const std::wstring& path) const { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

  kq::testing::net::HttpServer server{kq::testing::net::HttpServer::Options{true}};
  Owner owner;
  std::unique_ptr<KelvaranSyncer> syncer;
  kq::testing::Arrivals<std::string> events;
  tyk::event_routing::registration_handle done;
};

TEST_F(SyncerTest, ASignedAnswerReplacesTheFileAndIsRecordedAndAnnounced) {
  const std::string file = kq::testing::signed_content("{\"config\": {}}");
  server.route("/", Answer(file));
  KelvaranSyncer& s = make(server_field());
  const int64_t before = now();
  ASSERT_TRUE(s.UpdateNow(0, false));

  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "a=1&b=2") << "the leading question mark goes";
  EXPECT_EQ(file_content(kConfig), file) << "written as it came, its block kept";
  EXPECT_FALSE(exists(L"C:\\data\\config.def.new"));
  auto settings = state();
  EXPECT_EQ(settings.GetString(L"ConfigVersion", L""), L"7");
  EXPECT_EQ(settings.GetString(L"ConfigId", L""), L"42");
  EXPECT_EQ(settings.GetString(L"ConfigName", L""), L"spring");
  EXPECT_EQ(settings.GetString(L"ABTests", L""), L"abc");
  EXPECT_EQ(settings.GetInt64(L"TTL", 0), 3600);
  EXPECT_EQ(settings.GetInt64(L"TTLSpread", -1), 0);
  // After a successful update the postpone interval stands at 3600, the first step of the back-off
  // in the unreachable-server test.
  EXPECT_EQ(settings.GetInt64(L"PostponeInterval", 0), 3600);
  const int64_t last = settings.GetInt64(L"LastUpdate", 0);
  EXPECT_GE(last, before);
  EXPECT_EQ(settings.GetInt64(L"NextUpdate", 0), last + 3600) << "no spread, no offset";
  EXPECT_EQ(owner.notified, 1);
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(events.values(), std::vector<std::string>{"7@-3"});
  EXPECT_TRUE(s.IsConfigUpdated());
  EXPECT_EQ(s.GetConfigVersion(), 7);
  EXPECT_EQ(count_logged("2 kelvsync: Config file C:\\data\\config.def successfully updated to version 7"), 1u);
}

// The texts that come with a file are kept in the state file up to a bound, read at every
// start: a longer one is refused as if the server had sent none, logged once, and the
// update goes on.
TEST_F(SyncerTest, ATextLongerThanTheBoundIsNotStored) {
  const std::string file = kq::testing::signed_content("{\"config\": {}}");
  struct Case {
    const char* header;
    const wchar_t* key;
    size_t size;
    bool kept;
  } cases[] = {
      {"Config-Version", L"ConfigVersion", 4096, true},
      {"Config-Version", L"ConfigVersion", 4097, false},
      {"Config-Version", L"ConfigVersion", 60000, false},
      {"Config-Name", L"ConfigName", 60000, false},
      {"AB-Tests", L"ABTests", 4097, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " of " + std::to_string(c.size));
    // Sizes straddle the 4096 bound: 4096 is kept, 4097 and above are refused.
    const std::string text(c.size, '9');
    Reply reply = Answer(file);
    for (auto& [name, value] : reply.headers)
      if (name == c.header) value = text;
    server.route("/", reply);
    KelvaranSyncer& s = make(server_field());
    ASSERT_TRUE(s.UpdateNow(0, false));
    auto settings = state();
    // A refused text is stored as empty, not left absent, since the "none" default is not
    // returned.
    EXPECT_TRUE(settings.GetString(c.key, L"none") == (c.kept ? std::wstring(c.size, L'9') : L""));
    // The other texts are stored as they came.
    EXPECT_EQ(settings.GetString(L"ConfigName", L""), std::string(c.header) == "Config-Name" ? L"" : L"spring");
    EXPECT_EQ(settings.GetString(L"ABTests", L""), std::string(c.header) == "AB-Tests" ? L"" : L"abc");
    // At most four texts of up to 4096 each, plus the other entries, bound the state file's size.
    EXPECT_LT(file_content(L"C:\\data\\config.ini").size(), 4u * 4096 + 1024);
    EXPECT_EQ(count_logged("5 kelvsync: " + std::string(c.header) + " header refused: " + std::to_string(c.size) +
                           " characters, longer than 4096"),
              c.kept ? 0u : 1u);
    EXPECT_EQ(owner.notified, 1) << "the file is applied all the same";
    // The owner outlives each syncer, so its count is reset for the next case.
    owner.notified = 0;
  }
}

TEST_F(SyncerTest, WhatIsNoUpdateLeavesTheFileTextsAndListenersAlone) {
  const std::string good = kq::testing::signed_content("{\"config\": {}}");
  std::string tampered = good;
  // Flipping one bit of the fourth byte breaks the signature.
  tampered[3] ^= 1;
  // Signed, and one byte beyond what is taken: as it is, and when stored as Base64.
  const std::string beyond =
      kq::testing::signed_content(std::string(tyk::kelvaransync::kMaxAnswerSize - 143, 'c'));
  const std::string beyond_base64 =
      kq::testing::signed_content(std::string(tyk::kelvaransync::AnswerLimit(1) - 143, 'c'));
  struct Case {
    const char* what;
    std::string body;
    std::function<void(KelvaranSyncer&)> prepare;
    bool postponed;  // handled as no usable answer
    bool chunked = false;
  } cases[] = {
      {"an answer one byte over the bound, announced", beyond, [](KelvaranSyncer&) {}, true},
      {"an answer one byte over the bound, chunked", beyond, [](KelvaranSyncer&) {}, true, true},
      {"an answer whose Base64 would be over the bound",
       beyond_base64, [](KelvaranSyncer& s) { s.SetEncodingMethod(1); }, true, true},
      {"a tampered body", tampered, [](KelvaranSyncer&) {}, false},
      {"a key set the syncer does not take", kq::testing::signed_content("{}", 2), [](KelvaranSyncer&) {}, false},
      {"an unsupported encoding", good, [](KelvaranSyncer& s) { s.SetEncodingMethod(5); }, true},
      {"no room for the new file",
       good, [](KelvaranSyncer&) { ASSERT_TRUE(CreateDirectoryW(L"C:\\data\\config.def.new", nullptr)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The stored state before each run: version 3, TTL 7200 with no spread, postpone interval
    // 3600.
    auto settings = state();
    settings.SetString(L"ConfigVersion", L"3");
    settings.SetInt64(L"TTL", 7200);
    settings.SetInt64(L"TTLSpread", 0);
    settings.SetInt64(L"PostponeInterval", 3600);
    Reply reply = Answer(c.body);
    reply.chunked = c.chunked;
    reply.piece_size = 65536;
    server.route("/", reply);
    KelvaranSyncer& s = make(server_field());
    c.prepare(s);
    const int64_t before = now();
    EXPECT_FALSE(s.UpdateNow(0, false));
    EXPECT_EQ(file_content(kConfig), kOldFile);
    EXPECT_EQ(settings.GetString(L"ConfigVersion", L""), L"3");
    EXPECT_EQ(owner.notified, 0);
    EXPECT_FALSE(s.IsConfigUpdated());
    const int64_t next = settings.GetInt64(L"NextUpdate", 0);
    if (c.postponed) {
      // The postpone interval doubles from 3600 to 7200. The run itself is 3600 s on, less up to
      // 225 s (3600 / 16) of spread.
      EXPECT_EQ(settings.GetInt64(L"PostponeInterval", 0), 7200);
      EXPECT_GE(next, before + 3600 - 225);
    } else {
      // The stored time-to-live, never the rejected answer's.
      EXPECT_EQ(settings.GetInt64(L"TTL", 0), 7200);
      EXPECT_EQ(settings.GetInt64(L"PostponeInterval", 0), 3600);
      // A rejected answer reschedules by the stored TTL of 7200, not by the answer's 3600.
      EXPECT_GE(next, before + 7200);
      EXPECT_LE(next, now() + 7200);
    }
    // Removing the folder after each case leaves the next one free to write config.def.new.
    RemoveDirectoryW(L"C:\\data\\config.def.new");
    EXPECT_FALSE(exists(L"C:\\data\\config.def.new"));
  }
  EXPECT_EQ(count_logged("5 kelvsync: DSA file signature verification failed"), 2u);
  // Logged twice for the two oversized raw cases (announced and chunked), and once at 12582912 for
  // the Base64 case.
  EXPECT_EQ(count_logged("5 kelvsync: Answer of " + to_narrow(server_field()) + " refused: larger than 16777216 bytes"),
            2u);
  EXPECT_EQ(count_logged("5 kelvsync: Answer of " + to_narrow(server_field()) + " refused: larger than 12582912 bytes"),
            1u);
  EXPECT_EQ(count_logged("7 kelvsync: Unsupported encoding method 5"), 1u);
  EXPECT_EQ(events.size(), 0u);
}

// The stored file is what the bound holds: 16 MiB as the answer came, or its Base64 text
// (the messaging definitions' loader takes no more).
TEST_F(SyncerTest, AnAnswerAtTheBoundIsApplied) {
  const std::string updated = "2 kelvsync: Config file C:\\data\\config.def successfully updated to version 7";
  for (int encoding : {0, 1}) {
    SCOPED_TRACE(encoding);
    // N - 144 makes the signed file exactly AnswerLimit(encoding). With Base64, the encoded text
    // then fills kMaxAnswerSize.
    const std::string file =
        kq::testing::signed_content(std::string(tyk::kelvaransync::AnswerLimit(encoding) - 144, 'c'));
    Reply reply = Answer(file);
    reply.chunked = true;
    reply.piece_size = 65536;
    server.route("/", reply);
    write_file(kConfig, kOldFile);
    KelvaranSyncer& s = make(server_field());
    s.SetEncodingMethod(encoding);
    s.StartSyncer();  // the old file is unsigned: the first run a minute on
    ASSERT_TRUE(kq::testing::settled());  // the syncer asleep in its wait
    kq_clock_advance(61000);
    // The log is never cleared between iterations, so the count reached is encoding + 1.
    ASSERT_TRUE(kq::testing::eventually([&] { return count_logged(updated) == static_cast<size_t>(encoding + 1); }));
    s.StopSyncer();  // in the pause before notifying: the file is in place
    const std::string stored = file_content(kConfig);
    // Either way, the stored file is exactly kMaxAnswerSize bytes.
    EXPECT_EQ(stored.size(), tyk::kelvaransync::kMaxAnswerSize);
    if (encoding == 0) {
      EXPECT_TRUE(stored == file) << stored.size() << " bytes";
    } else {
      const std::vector<uint8_t> decoded = tyk::base64::decode(stored.data(), stored.size());
      EXPECT_TRUE(std::string(decoded.begin(), decoded.end()) == file) << "the Base64 text written piece by piece";
    }
    EXPECT_FALSE(exists(L"C:\\data\\config.def.new"));
  }
}

TEST_F(SyncerTest, AStoreCutShortIsRemovedAtStart) {
  const std::string file = kq::testing::signed_content("{}");
  write_file(kConfig, file);
  // A leftover config.def.new, as from an interrupted store, is deleted by StartSyncer, and the
  // signed config is left as it was.
  write_file(L"C:\\data\\config.def.new", "the first half of a fil");
  KelvaranSyncer& s = make(server_field());
  s.StartSyncer();
  EXPECT_FALSE(exists(L"C:\\data\\config.def.new"));
  EXPECT_EQ(count_logged("2 kelvsync: Unfinished C:\\data\\config.def.new removed"), 1u);
  s.StopSyncer();
  EXPECT_EQ(file_content(kConfig), file);
}

TEST_F(SyncerTest, WithoutInternetTheFirstWaitIsLoggedAsNone) {
  // At 300 the gate is offline, and the first wait is logged as 0, never -1.
  EngineAnswer engine(300);
  KelvaranSyncer& s = make(server_field());
  s.StartSyncer();
  EXPECT_EQ(count_logged("2 kelvsync: Initial wait interval 0"), 1u);
  EXPECT_EQ(count_logged("2 kelvsync: Initial wait interval -1"), 0u);
  s.StopSyncer();
}

TEST_F(SyncerTest, AFailedMoveKeepsTheOldFile) {
  // A folder in the file's place cannot be replaced by a file.
  DeleteFileW(kConfig);
  ASSERT_TRUE(CreateDirectoryW(kConfig, nullptr));
  write_file(L"C:\\data\\config.def\\inside", "x");
  server.route("/", Answer(kq::testing::signed_content("{}")));
  KelvaranSyncer& s = make(server_field());
  EXPECT_FALSE(s.UpdateNow(0, false));
  EXPECT_EQ(file_content(L"C:\\data\\config.def\\inside"), "x");
  // The new file is cleaned up even though the move failed, and no version is recorded.
  EXPECT_FALSE(exists(L"C:\\data\\config.def.new"));
  EXPECT_EQ(state().GetString(L"ConfigVersion", L"none"), L"none");
  EXPECT_EQ(owner.notified, 0);
}

TEST_F(SyncerTest, ABase64FileIsWrittenAndJudgedAsText) {
  const std::string file = kq::testing::signed_content("{\"config\": {}}");
  server.route("/", Answer(file));
  KelvaranSyncer& s = make(server_field());
  s.SetEncodingMethod(1);
  ASSERT_TRUE(s.UpdateNow(0, false));
  const std::string text = file_content(kConfig);
  const std::vector<uint8_t> decoded = tyk::base64::decode(text.data(), text.size());
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), file);

  // At start a valid file keeps the stored time; the same bytes not as Base64 do not pass.
  auto settings = state();
  const int64_t later = now() + 5000;
  settings.SetInt64(L"NextUpdate", later);
  KelvaranSyncer& again = make(server_field());
  again.SetEncodingMethod(1);
  again.StartSyncer();
  // Read as Base64, the stored file passes the start-up check, so the stored NextUpdate is kept.
  EXPECT_EQ(settings.GetInt64(L"NextUpdate", 0), later);
  again.StopSyncer();
  // The same bytes judged raw fail the check, so StartSyncer moves NextUpdate to a minute on.
  again.SetEncodingMethod(0);
  const int64_t before = now();
  again.StartSyncer();
  EXPECT_GE(settings.GetInt64(L"NextUpdate", 0), before + 60);
  EXPECT_LE(settings.GetInt64(L"NextUpdate", 0), now() + 60);
  again.StopSyncer();
  again.StopSyncer();
  EXPECT_EQ(count_logged("2 kelvsync: Scheduler task ended"), 2u) << "a second stop does nothing";
}

TEST_F(SyncerTest, StartUpChecks) {
  struct Case {
    const char* what;
    std::string file;  // empty: none
    bool strip;
    int64_t postpone;
    // early: the start-up check pulls NextUpdate to a minute on instead of keeping the stored
    // time.
    bool early;
  } cases[] = {
      {"a signed file", kq::testing::signed_content("{}"), false, 3600, false},
      {"an unsigned file", "{}", false, 3600, true},
      {"no file", "", false, 3600, true},
      {"a stripped file only needs to be there", "{}", true, 3600, false},
      {"the longest postpone interval", kq::testing::signed_content("{}"), false, 86400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteFileW(kConfig);
    if (!c.file.empty()) write_file(kConfig, c.file);
    auto settings = state();
    const int64_t later = now() + 5000;
    settings.SetInt64(L"NextUpdate", later);
    settings.SetInt64(L"PostponeInterval", c.postpone);
    KelvaranSyncer& s = make(server_field());
    s.SetStripSignature(c.strip);
    const int64_t before = now();
    s.StartSyncer();
    const int64_t next = settings.GetInt64(L"NextUpdate", 0);
    if (c.early) {
      EXPECT_GE(next, before + 60);
      EXPECT_LE(next, now() + 60);
    } else {
      EXPECT_EQ(next, later);
    }
    // Every case ends with the postpone interval at 3600.
    EXPECT_EQ(settings.GetInt64(L"PostponeInterval", 0), 3600);
    s.StopSyncer();
  }
  EXPECT_EQ(count_logged("2 kelvsync: Postpone interval was reset"), 1u);
}

TEST_F(SyncerTest, AnUnreachableMainServerTriesTheDefaultHostOnceThenBacksOff) {
  // Port 1 does not answer. As the main syncer, each attempt also tries the default host, logged
  // once per run (seven in all).
  KelvaranSyncer& s = make(L"localhost:1", true);
  // The interval doubles from 3600 up to a cap of 86400, which then repeats. Each run lands within
  // ±p/16 of p, e.g. 3600 ± 225.
  const int32_t expected[] = {3600, 7200, 14400, 28800, 57600, 86400, 86400};
  for (int32_t p : expected) {
    const int64_t before = now();
    EXPECT_FALSE(s.UpdateNow(0, false));
    const int64_t next = state().GetInt64(L"NextUpdate", 0);
    EXPECT_GE(next, before + p - p / 16);
    EXPECT_LE(next, now() + p + p / 16);
  }
  EXPECT_EQ(count_logged("2 kelvsync: Current postpone interval: 3600, next 7200"), 1u);
  EXPECT_EQ(count_logged("2 kelvsync: Current postpone interval: 57600, next 86400"), 1u);
  EXPECT_EQ(count_logged("2 kelvsync: Current postpone interval: 86400, next 86400"), 2u);
  EXPECT_EQ(count_logged("2 kelvsync: Trying server 'rcfg.kilnquest.example'"), 7u);
  EXPECT_EQ(state().GetInt64(L"TTL", 0), 0) << "nothing of a failed update is recorded";
}

TEST_F(SyncerTest, ARunOfASyncerSwitchedOffPostponesOnItsSchedule) {
  KelvaranSyncer& s = make(L"none");
  // With "none" as the server, UpdateNow does nothing and still reports success.
  EXPECT_TRUE(s.UpdateNow(0, false)) << "UpdateNow: nothing to do";
  EXPECT_EQ(count_logged("2 kelvsync: Update disabled"), 1u);
  s.StartSyncer();  // no file: the first run a minute on
  ASSERT_TRUE(kq::testing::settled());  // the syncer asleep in its wait
  kq_clock_advance(61000);
  ASSERT_TRUE(kq::testing::eventually(
      [&] { return count_logged("2 kelvsync: Current postpone interval: 3600, next 7200") == 1; }));
  // The schedule has taken the next time up once it logs the wait.
  ASSERT_TRUE(kq::testing::eventually([&] {
    for (const std::string& line : logged())
      if (line.rfind("2 kelvsync: Wait interval ", 0) == 0 && std::stoll(line.substr(26)) > 3000) return true;
    return false;
  }));
  ASSERT_TRUE(kq::testing::settled());  // the syncer asleep in its wait
  // 3600 s plus the largest spread of 225 s plus one, in milliseconds, so the postponed run is
  // surely due.
  kq_clock_advance((3600 + 3600 / 16 + 1) * 1000);
  ASSERT_TRUE(kq::testing::eventually(
      [&] { return count_logged("2 kelvsync: Current postpone interval: 7200, next 14400") == 1; }));
  // The UpdateNow call and the two scheduled runs each log the line once.
  EXPECT_EQ(count_logged("2 kelvsync: Update disabled"), 3u);
  EXPECT_TRUE(server.requests().empty());
}

// A server that answers a byte a second holds a run until the exchange's deadline: then
// the run counts as no answer and the syncer backs off, its file untouched.
TEST_F(SyncerTest, ARunThatMeetsADrippingServerEndsAtTheDeadlineAndBacksOff) {
  Reply reply = Answer(kq::testing::signed_content("{\"config\": {}}"));
  reply.piece_size = 1;
  // One byte a second keeps the exchange busy far past its deadline.
  reply.pace = std::chrono::milliseconds(1000);
  server.route("/", reply);
  // Whatever happens below, the server's end lets a run still dripping go.
  struct StopServer {
    kq::testing::net::HttpServer& server;
    ~StopServer() { server.stop(); }
  } stop_server{server};
  KelvaranSyncer& s = make(server_field());
  s.StartSyncer();  // the old file is unsigned: the first run a minute on
  ASSERT_TRUE(kq::testing::settled());  // the syncer asleep in its wait
  kq_clock_advance(61000);
  ASSERT_TRUE(kq::testing::eventually([&] { return server.requests().size() == 1; }));
  ASSERT_TRUE(kq::testing::settled());  // the deadline's timer asleep in its wait
  // The deadline timer's wait is skipped in one step. The log gives it as 60 s.
  kq_clock_advance(tyk::kelvaransync::kExchangeDeadlineMs);
  const int64_t before = now();
  ASSERT_TRUE(kq::testing::eventually(
      [&] { return count_logged("2 kelvsync: Current postpone interval: 3600, next 7200") == 1; }));
  EXPECT_EQ(count_logged("5 kelvsync: Exchange with " + to_narrow(server_field()) + " ended at its deadline of 60 s"),
            1u);
  EXPECT_EQ(server.requests().size(), 1u) << "no further attempt";
  EXPECT_EQ(file_content(kConfig), kOldFile);
  EXPECT_EQ(owner.notified, 0);
  // NextUpdate is written after the back-off line is logged, so it is polled for.
  ASSERT_TRUE(kq::testing::eventually([&] { return state().GetInt64(L"NextUpdate", 0) > before + 3000; }));
  const int64_t next = state().GetInt64(L"NextUpdate", 0);
  EXPECT_GE(next, before + 3600 - 225);
  EXPECT_LE(next, now() + 3600 + 225);
  s.StopSyncer();
}

TEST_F(SyncerTest, UpdateNowWithoutInternet) {
  EngineAnswer engine(300);
  KelvaranSyncer& s = make(server_field());
  EXPECT_FALSE(s.UpdateNow(0, false));
  const int64_t before = now();
  // With the second argument true, the offline call succeeds without any request and sets
  // NextUpdate to the current second.
  EXPECT_TRUE(s.UpdateNow(0, true));
  EXPECT_GE(state().GetInt64(L"NextUpdate", 0), before);
  EXPECT_LE(state().GetInt64(L"NextUpdate", 0), now());
  EXPECT_TRUE(server.requests().empty());
  // Due once the time has passed, not at it (asked again when the second turned meanwhile).
  bool due_at_it = false;
  // Repeats until now() stayed the same second through the iteration, so ShouldUpdateConfig really
  // saw NextUpdate equal to the current time.
  for (int64_t at = 0; at != now();) {
    at = now();
    state().SetInt64(L"NextUpdate", at);
    due_at_it = s.ShouldUpdateConfig();
  }
  EXPECT_FALSE(due_at_it);
  // One second on, the stored time has passed and the update is due.
  kq_clock_advance(1000);
  EXPECT_TRUE(s.ShouldUpdateConfig());
}

TEST_F(SyncerTest, AStateValueBeyond32BitsIsLoggedAndTheUpdateGoesOn) {
  // 2^32 does not fit 32 bits. The syncer logs it, uses 86400 meanwhile, and the answer's 3600
  // replaces it.
  state().SetInt64(L"TTL", 4294967296);
  server.route("/", Answer(kq::testing::signed_content("{}")));
  KelvaranSyncer& s = make(server_field());
  EXPECT_TRUE(s.UpdateNow(0, false));
  EXPECT_EQ(state().GetInt64(L"TTL", 0), 3600);
  EXPECT_EQ(count_logged("7 kelvsync: TTL in C:\\data\\config.ini is no 32-bit value: 86400 taken"), 1u);
}

TEST_F(SyncerTest, StoppingInThePauseBeforeNotifyingTellsNobody) {
  const std::string file = kq::testing::signed_content("{\"config\": {}}");
  server.route("/", Answer(file));
  KelvaranSyncer& s = make(server_field());
  s.StartSyncer();  // the old file is unsigned: the first run a minute on
  ASSERT_TRUE(kq::testing::settled());  // the syncer asleep in its wait
  kq_clock_advance(61000);
  ASSERT_TRUE(kq::testing::eventually([&] {
    return count_logged("2 kelvsync: Config file C:\\data\\config.def successfully updated to version 7") == 1;
  }));
  // The stop lands after the file is written but before any notification, so neither the callback
  // nor Update.Done fires.
  s.StopSyncer();
  EXPECT_EQ(file_content(kConfig), file);
  EXPECT_EQ(owner.notified, 0);
  EXPECT_EQ(events.size(), 0u);
  EXPECT_EQ(count_logged("2 kelvsync: Scheduler task ended"), 1u);
}

}  // namespace
