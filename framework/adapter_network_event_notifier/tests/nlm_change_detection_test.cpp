// The monitor's reading as a table: a last known state, a fresh list, and the batch of
// change records between them; and the delivery of a batch that the listener refuses.
#include <gtest/gtest.h>

#include "nlm_fixture.h"
#include "tyk/framework/nevo/nlm_monitor.h"

namespace nevo_engine_test {
namespace {

// The first four are network IDs, the next two adapter IDs, and the last two connection IDs. Only
// the first eight hex digits of a connection show in the descriptions, as in "BBBBBBBB".
constexpr wchar_t kHome[] = L"{11111111-0000-0000-0000-000000000001}";
constexpr wchar_t kOffice[] = L"{22222222-0000-0000-0000-000000000002}";
constexpr wchar_t kCafe[] = L"{33333333-0000-0000-0000-000000000003}";
constexpr wchar_t kHotel[] = L"{44444444-0000-0000-0000-000000000004}";
constexpr wchar_t kWifi[] = L"{3B9C1E05-5A1E-4E9C-9F7A-6A0D2B1C4E71}";
constexpr wchar_t kWired[] = L"{6E06F030-7526-11D2-BAF4-00600815A4BD}";
constexpr wchar_t kLinkA[] = L"{AAAAAAAA-0000-0000-0000-00000000000A}";
constexpr wchar_t kLinkB[] = L"{BBBBBBBB-0000-0000-0000-00000000000B}";

// "known" is the first listing, and each of its networks arrives as an addition. "fresh" is the
// second listing. "expected" holds the descriptions of the second batch, and an empty list means
// no batch is delivered at all.
struct DetectionCase {
  const char* what;
  std::vector<TykWinNLMNetwork> known;
  std::vector<TykWinNLMNetwork> fresh;
  std::vector<std::string> expected;
};

std::vector<DetectionCase> cases() {
  // Two links, A on the Wi-Fi adapter and B on the wired one; each call builds a new vector.
  auto two_links = [] {
    return std::vector<TykWinNLMConnection>{connection(kLinkA, kWifi, 0x40), connection(kLinkB, kWired, 0x40)};
  };
  auto renamed = [](TykWinNLMNetwork n, const wchar_t* name) {
    n.name = name;
    return n;
  };
  auto categorised = [](TykWinNLMNetwork n, DWORD category) {
    n.category = category;
    return n;
  };
  const auto home = network(kHome, L"home", 1, two_links(), 0x40);
  const auto office = network(kOffice, L"office", 0);
  const auto cafe = network(kCafe, L"cafe", 0);
  // home_one_link drops link B, and home_moved moves link A onto the wired adapter; both are
  // copies, so home stays as it was.
  auto home_one_link = home;
  home_one_link.connections.pop_back();
  auto home_moved = home;
  home_moved.connections[0].adapter_id = guid(kWired);
  // Among these cases, a change of case alone is no rename. A name and a category changed together
  // give two records, each carrying the network as it stands after its own change (c1, then c0). A
  // vanished network reports x0 although it was listed with 0x40. Two fresh entries sharing one ID
  // each merge, and each gives a record. In the last case, hotel comes first in the fresh list yet
  // its addition comes last.
  return {
      {"a rename that changes only the case", {home}, {renamed(home, L"HOME")}, {}},
      {"name and category together",
       {home},
       {categorised(renamed(home, L"house"), 0)},
       {"NameChange house c1 x40", "NetCategoryChange house c0 x40"}},
      {"a lost connection is listed once more, disconnected",
       {home},
       {home_one_link},
       {"NetConnectivityDeleted home c1 x40 BBBBBBBB"}},
      {"a connection moving to another adapter", {home}, {home_moved}, {"ConnAdapterChange home c1 x40 AAAAAAAA"}},
      {"a vanished network", {home, office}, {office}, {"NetDeleted home c1 x0"}},
      {"two fresh entries with one id both merge",
       {office},
       {renamed(office, L"office 2"), renamed(office, L"office 3")},
       {"NameChange office 2 c0 x0", "NameChange office 3 c0 x0"}},
      {"merges, then deletions, then additions",
       {home, office, cafe},
       {network(kHotel, L"hotel", 0), categorised(cafe, 1), renamed(home, L"house")},
       {"NameChange house c1 x40", "NetCategoryChange cafe c1 x0", "NetDeleted office c0 x0", "NetAdded hotel c0 x0"}},
  };
}

// Each case uses a new monitor and listener, so the first detection compares against an empty
// state. That detection must deliver one batch with one addition per known network before the
// fresh listing is compared.
TEST(NlmChangeDetectionTest, TableOfDifferences) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    RecordingListener listener;
    // The monitor is built without its first argument, so detection and delivery run on the
    // listings handed in here alone.
    TykWinNLMMonitor monitor(nullptr, &listener);
    ASSERT_EQ(monitor.DetectNLMChanges(c.known), S_OK);
    monitor.DeliverChanges();
    ASSERT_EQ(listener.batches.size(), 1u);  // everything was new
    EXPECT_EQ(listener.batches[0].size(), c.known.size());
    listener.batches.clear();

    ASSERT_EQ(monitor.DetectNLMChanges(c.fresh), S_OK);
    monitor.DeliverChanges();
    if (c.expected.empty()) {
      EXPECT_TRUE(listener.batches.empty());
      continue;
    }
    ASSERT_EQ(listener.batches.size(), 1u);
    EXPECT_EQ(describe(listener.batches[0]), c.expected);
  }
}

// Two detections before one delivery add up their records into a single batch, in the order they
// were detected.
TEST(NlmChangeDetectionTest, RecordsCarryTheNetworkAsItStandsAfterTheirChange) {
  RecordingListener listener;
  TykWinNLMMonitor monitor(nullptr, &listener);
  auto home = network(kHome, L"home", 1,
                      {connection(kLinkA, kWifi, 0x40), connection(kLinkB, kWired, 0x40)}, 0x40);
  ASSERT_EQ(monitor.DetectNLMChanges({home}), S_OK);
  monitor.DeliverChanges();

  // The lost connection: the record still lists it, disconnected; the next one does not.
  auto one_link = home;
  one_link.connections.pop_back();
  // Losing link B is recorded here but not delivered yet; the rename on the next detection joins
  // it in the same batch.
  ASSERT_EQ(monitor.DetectNLMChanges({one_link}), S_OK);
  auto renamed = one_link;
  renamed.name = L"house";
  ASSERT_EQ(monitor.DetectNLMChanges({renamed}), S_OK);
  monitor.DeliverChanges();
  ASSERT_EQ(listener.batches.size(), 2u);
  const auto& batch = listener.batches[1];
  ASSERT_EQ(batch.size(), 2u);
  ASSERT_EQ(batch[0].type, static_cast<DWORD>(NetConnectivityDeleted));
  // The connectivity-deleted record still lists link B, at connectivity 0 and disconnected, while
  // the NameChange record after it lists only link A.
  ASSERT_EQ(batch[0].network.connections.size(), 2u);
  EXPECT_EQ(batch[0].network.connections[1].connection_id, guid(kLinkB));
  EXPECT_EQ(batch[0].network.connections[1].connectivity, 0u);
  EXPECT_FALSE(batch[0].network.connections[1].is_connected);
  EXPECT_EQ(batch[1].type, static_cast<DWORD>(NameChange));
  EXPECT_EQ(batch[1].network.connections.size(), 1u);

  // A vanished network keeps its last name and connections, marked disconnected; back, it
  // is new again.
  ASSERT_EQ(monitor.DetectNLMChanges({}), S_OK);
  ASSERT_EQ(monitor.DetectNLMChanges({renamed}), S_OK);
  monitor.DeliverChanges();
  ASSERT_EQ(listener.batches.size(), 3u);
  ASSERT_EQ(describe(listener.batches[2]), (std::vector<std::string>{"NetDeleted house c1 x0", "NetAdded house c1 x40"}));
  EXPECT_EQ(listener.batches[2][0].network.connections.size(), 1u);
  EXPECT_FALSE(listener.batches[2][0].network.is_connected);
}

// The listener answers 0 to the batch call. The monitor then makes exactly one batch call and
// hands the same six records over one by one, from the first detection onward. Note that renaming
// home here yields both a NameChange and a DescChange record.
TEST(NlmChangeDetectionTest, RefusedBatchComesOneRecordAtATimeOldestFirst) {
  RecordingListener listener(/*batch_answer=*/0);
  TykWinNLMMonitor monitor(nullptr, &listener);
  ASSERT_EQ(monitor.DetectNLMChanges({network(kHome, L"home", 1), network(kOffice, L"office", 0)}), S_OK);
  ASSERT_EQ(monitor.DetectNLMChanges({network(kHome, L"house", 1), network(kCafe, L"cafe", 0)}), S_OK);
  monitor.DeliverChanges();
  EXPECT_EQ(listener.batch_calls, 1u);
  EXPECT_EQ(describe(listener.singles),
            (std::vector<std::string>{"NetAdded home c1 x0", "NetAdded office c0 x0", "NameChange house c1 x0",
                                      "DescChange house c1 x0", "NetDeleted office c0 x0", "NetAdded cafe c0 x0"}));
  // Delivered records are gone: nothing is delivered twice.
  monitor.DeliverChanges();
  EXPECT_EQ(listener.batch_calls, 1u);
  EXPECT_EQ(listener.singles.size(), 6u);
}

}  // namespace
}  // namespace nevo_engine_test
