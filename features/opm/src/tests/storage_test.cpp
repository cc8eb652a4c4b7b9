// The definition store: which deliveries it takes, the messages it hands out, its change
// handlers and its folder.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "opm_fixture.h"
#include "storage.h"

namespace {

using tyk::opm::storage;
using tyk::opm::storage_intf;
using tyk::opm::exceptions::parse_json_error;

// The store makes this folder; the last test checks that it is a directory, then puts a file in
// its place.
constexpr wchar_t kOpmFolder[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\opm";

// Notes its calls in a shared list, and what the store held while it ran.
class noting_handler final : public tyk::opm::on_campaigndefinitions_change_handler_intf {
 public:
  // Holds references to the call list and the store, so both must outlive the handler.
  noting_handler(std::string name, std::vector<std::string>& calls, storage_intf& store)
      : name_(std::move(name)), calls_(calls), store_(store) {}
  // The name is noted first, then the store is read from inside the notification, to show what it
  // holds at that point.
  void on_definitions_changed() override {
    calls_.push_back(name_);
    seen_messages = store_.get_messages();
    seen_version = store_.get_data_version();
  }
  Json::Value seen_messages;
  uint32_t seen_version = 0;

 private:
  std::string name_;
  std::vector<std::string>& calls_;
  storage_intf& store_;
};

class DefinitionStore : public opm_test::OpmTest {
 protected:
  // Each test starts with a fresh store built before its body runs.
  void SetUp() override {
    OpmTest::SetUp();
    store_ = make();
  }
  void TearDown() override {
    // The store goes before the base fixture's teardown runs.
    store_.reset();
    OpmTest::TearDown();
  }
  static std::unique_ptr<storage_intf> make() { return storage::factory().create(L"zentu_kq", nullptr); }

  std::unique_ptr<storage_intf> store_;
  std::vector<std::string> calls_;
};

TEST_F(DefinitionStore, TheSameDocumentTwiceIsTakenOnceWithItsFirstVersion) {
  noting_handler handler("h", calls_, *store_);
  // The token is declared after the handler, so it is destroyed first and the store never calls a
  // destroyed handler.
  auto token = store_->register_change_handler(&handler);
  const char* document = R"({"CampaignDefinitions": {"Version": 1, "Messaging": [{"id": "m1"}]}})";
  // The same content is delivered as text, as a parsed value and as text with a comment; the
  // comparison is on parsed content, so only the first delivery is taken.
  store_->set_data_from_json(document, 3);
  store_->set_data(kq::testing::json(document), 4);
  store_->set_data_from_json(std::string("/* again */ ") + document, 5);
  EXPECT_EQ(calls_, std::vector<std::string>{"h"});
  // The skipped deliveries leave the first version, 3, in place.
  EXPECT_EQ(store_->get_data_version(), 3u);
  // One skip line for each of the two repeated deliveries.
  EXPECT_EQ(logged_count("2 storage: The new definition was received but it is same as last one. The update is skipped."),
            2u);
  // The handler read the store from inside its call.
  EXPECT_EQ(handler.seen_messages, kq::testing::json(R"([{"id": "m1"}])"));
  EXPECT_EQ(handler.seen_version, 3u);

  // Another document replaces it, moved in or copied.
  const Json::Value other = kq::testing::json(R"({"CampaignDefinitions": {"Version": 1, "Messaging": []}})");
  // A different content is taken even though it arrives as a const value.
  store_->set_data(other, 6);
  EXPECT_EQ(calls_.size(), 2u);
  // The new "Messaging" is empty, so the held messages are an empty array.
  EXPECT_EQ(store_->get_messages(), Json::Value(Json::arrayValue));
  EXPECT_EQ(handler.seen_version, 6u);
}

TEST_F(DefinitionStore, OnlyAnEmptyDocumentOrOneWithAVersionOneFrameIsTaken) {
  constexpr char kRoot[] = "Invalid json data, root item is not object.";
  constexpr char kVersionItem[] = "Invalid json data, version item.";
  constexpr char kBadVersion[] = "Invalid json data, bad version.";
  auto unparsed = [](const std::string& text) { return "Invalid json data ('" + text + "', data version: 7)."; };
  // 3000 opening brackets fail to parse, and the error quotes only the first 512 bytes followed by
  // the total size.
  const std::string deep(3000, '[');
  struct Case {
    std::string text;
    std::string result;  // "taken", "skipped" or what was thrown
    // True only when the error is a parse_json_error; other exceptions, such as the JsonCpp range
    // error for -1, leave it false.
    bool parse_error;
  } cases[] = {
      {"{}", "taken", false},
      {"[]", "taken", false},
      {"null", "skipped", false},  // the store starts out holding null
      {R"({"CampaignDefinitions": {"Version": 1}})", "taken", false},
      {R"({"CampaignDefinitions": {"Version": 1.0}})", "taken", false},
      {R"({"CampaignDefinitions": {"Version": 1.9}})", "taken", false},  // read as unsigned: 1
      {R"({"CampaignDefinitions": {"Version": 2}})", kBadVersion, true},
      {R"({"CampaignDefinitions": {"Version": 0}})", kBadVersion, true},
      {R"({"CampaignDefinitions": {"Version": "1"}})", kVersionItem, true},
      {R"({"CampaignDefinitions": {"Version": true}})", kVersionItem, true},
      {R"({"CampaignDefinitions": {"Version": null}})", kVersionItem, true},
      {R"({"CampaignDefinitions": {"Messaging": []}})", kVersionItem, true},
      {R"({"CampaignDefinitions": {"Version": -1}})", "LargestInt out of UInt range", false},
      {R"({"CampaignDefinitions": []})", kRoot, true},
      {R"({"CampaignDefinitions": "x"})", kRoot, true},
      {R"({"campaigndefinitions": {"Version": 1}})", kRoot, true},
      {"[1]", kRoot, true},
      {"5", kRoot, true},
      {R"("text")", kRoot, true},
      {"{", unparsed("{"), true},
      {"", unparsed(""), true},
      {"\x01\xff", unparsed("\x01\xff"), true},
      // A long text is quoted by its head and size.
      {deep, unparsed(std::string(512, '[') + "... (3000 bytes)"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    // Each case gets a new store holding null, so "null" is skipped as the same as the last
    // document, while every other text is compared against that null.
    auto store = make();
    std::vector<std::string> calls;
    noting_handler handler("h", calls, *store);
    auto token = store->register_change_handler(&handler);
    std::string result = "taken";
    bool parse_error = false;
    try {
      store->set_data_from_json(c.text, 7);
      // No exception and no handler call means the document was skipped.
      if (calls.empty()) result = "skipped";
    } catch (const parse_json_error& e) {
      result = e.what();
      parse_error = true;
    } catch (const std::exception& e) {
      result = e.what();
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(parse_error, c.parse_error);
    EXPECT_EQ(calls.size(), c.result == "taken" ? 1u : 0u);
    // The version changes only when a document is taken.
    EXPECT_EQ(store->get_data_version(), c.result == "taken" ? 7u : 0u);
    // None of the taken documents has "Messaging", so the messages stay null in every case.
    EXPECT_TRUE(store->get_messages().isNull());
  }
  EXPECT_TRUE(has_logged("2 storage: The new empty definition was received."));
  // The received text is logged in encoded form.
  EXPECT_TRUE(has_logged("0 storage: Load OPM data from json 'e30='."));  // "{}" in Base64
}

TEST_F(DefinitionStore, ARefusedDocumentLeavesTheHeldOneInPlace) {
  store_->set_data_from_json(R"({"CampaignDefinitions": {"Version": 1, "Messaging": [{"id": "a"}]}})", 1);
  // Refused at validation after a successful parse.
  EXPECT_THROW(store_->set_data(kq::testing::json(R"({"CampaignDefinitions": {"Version": 2}})"), 2),
               parse_json_error);
  // Refused at parsing.
  EXPECT_THROW(store_->set_data_from_json("{", 3), parse_json_error);
  EXPECT_EQ(store_->get_data_version(), 1u);
  // Neither refusal replaced the version or the messages.
  EXPECT_EQ(store_->get_message("a"), kq::testing::json(R"({"id": "a"})"));
}

TEST_F(DefinitionStore, MessagesAreLookedUpInArrayOrder) {
  auto with_messages = [this](const char* messaging) {
    // Every call wraps its list in a version-1 frame; lists that differ are taken as new
    // documents.
    store_->set_data_from_json(std::string(R"({"CampaignDefinitions": {"Version": 1, "Messaging": )") + messaging + "}}",
                               1);
  };
  auto lookup = [this](const std::string& id) -> std::string {
    try {
      Json::Value found = store_->get_message(id);
      // A missing message shows as "null", otherwise its "n" as text.
      return found.isNull() ? "null" : found["n"].asString();
    } catch (const parse_json_error& e) {
      return std::string("parse error: ") + e.what();
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  // With no document held, the lookup returns null instead of throwing.
  EXPECT_EQ(lookup("a"), "null");  // nothing held

  with_messages(R"([{"id": "a", "n": 1}, {"id": "a", "n": 2}, {"id": 5, "n": 3}, {"n": 4}, {"id": "\u00e9", "n": 5}])");
  // The first match in array order wins, so the duplicate "a" gives 1, not 2.
  EXPECT_EQ(lookup("a"), "1");
  EXPECT_EQ(lookup("5"), "3");  // the id as text
  EXPECT_EQ(lookup(""), "4");   // no id: empty text
  EXPECT_EQ(lookup("\xc3\xa9"), "5");
  EXPECT_EQ(lookup("A"), "null");  // byte for byte
  EXPECT_TRUE(has_logged("0 storage: Call get message 'A' data."));
  EXPECT_TRUE(has_logged("0 storage: No data found for message 'A' data."));

  // A message that is no object fails the lookups that reach it.
  with_messages(R"([{"id": "a", "n": 1}, "x", {"id": "b", "n": 2}])");
  EXPECT_EQ(lookup("a"), "1");
  // "b" lies behind the string "x", so its lookup throws before reaching it; "c" likewise.
  EXPECT_EQ(lookup("b"), "Invalid json data, message object item.");
  EXPECT_EQ(lookup("c"), "Invalid json data, message object item.");
  // The getter for the whole list does not check its elements.
  EXPECT_EQ(store_->get_messages().size(), 3u);

  // "Messaging" of another type fails both getters.
  for (const char* messaging : {R"({"id": "a"})", R"("a")", "7"}) {
    SCOPED_TRACE(messaging);
    with_messages(messaging);
    EXPECT_EQ(lookup("a"), "parse error: Invalid json data, message item.");
    EXPECT_THROW(store_->get_messages(), parse_json_error);
  }
}

TEST_F(DefinitionStore, HandlersAreCalledInOrderWhileTheirTokensLive) {
  noting_handler first("first", calls_, *store_);
  noting_handler second("second", calls_, *store_);
  auto first_token = store_->register_change_handler(&first);
  // Handlers are called in the order they registered.
  auto second_token = store_->register_change_handler(&second);
  store_->set_data_from_json("{}", 1);
  // Dropping a token unregisters its handler before the next delivery.
  first_token.reset();
  store_->set_data_from_json("[]", 2);
  second_token.reset();
  // With no handler left the document is still taken, as the version shows.
  store_->set_data_from_json(R"({"CampaignDefinitions": {"Version": 1}})", 3);
  EXPECT_EQ(calls_, (std::vector<std::string>{"first", "second", "second"}));
  EXPECT_EQ(store_->get_data_version(), 3u);
}

TEST_F(DefinitionStore, MakesItsFolderAndWorksOnWhenItCannot) {
  // The fixture's store has already made the folder.
  EXPECT_NE(GetFileAttributesW(kOpmFolder) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  store_.reset();
  // RemoveDirectoryW succeeds only on an empty folder, so the store left nothing in it.
  ASSERT_TRUE(RemoveDirectoryW(kOpmFolder));
  // A file where the folder belongs.
  HANDLE file = CreateFileW(kOpmFolder, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  store_ = make();
  auto lines = logged();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    // The failure line must report something other than '0'.
    return line.rfind("7 storage: Create OPM base folder failed '", 0) == 0 && line != "7 storage: Create OPM base folder failed '0'.";
  }));
  // Without its folder the store still takes and serves definitions.
  store_->set_data_from_json(R"({"CampaignDefinitions": {"Version": 1, "Messaging": [{"id": "a"}]}})", 9);
  EXPECT_EQ(store_->get_message("a"), kq::testing::json(R"({"id": "a"})"));
}

}  // namespace
