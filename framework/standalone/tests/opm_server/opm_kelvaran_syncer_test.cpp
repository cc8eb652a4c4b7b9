// The campaign definition sync: what a stored "opm.def" hands to the messaging server
// (checked, unchecked, refused), which server makes a remote syncer, and the URL
// parameters it asks of the product-parameters provider.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "event_routing/json_handlers.h"
#include "kq/testing/arrivals.h"
#include "kq/testing/signing.h"
#include "opm_collector/opm_kelvaran_syncer.h"
#include "opm_event_routing/opm_event_routing_server.h"
#include "opm_server_fixture.h"

namespace {

using namespace opm_server_test;
using tyk::opm::opm_kelvaran_syncer;
using Definitions = std::pair<std::string, uint32_t>;

// The smallest definition text these tests sign and store.
constexpr char kDefinition[] = R"({"CampaignDefinitions": {"Version": 1, "Messaging": []}})";

// Keeps what it is handed.
class RecordingServer final : public tyk::opm::interprocess::opm_event_routing_server_intf {
 public:
  void set_campaign_definition_data(const std::string& definitions, uint32_t version) override {
    // Records each hand-off as a text and version pair, so tests can count them, read them or wait
    // for them.
    received.add({definitions, version});
  }
  void set_event(const std::string&, const Json::Value&) override {}
  void set_event(const std::string&) override {}
  std::shared_ptr<tyk::registrator_intf> register_callback(
      std::function<void(const Json::Value&, std::string&)>) override {
    // No callback is registered, so none is ever invoked.
    return nullptr;
  }

  kq::testing::Arrivals<Definitions> received;
};

// The provider's "app.ppprovider.GetUrlParamsBase64", answering as told.
class Provider final : public tyk::event_routing::JsonHandlers {
 public:
  Provider(std::string reply, std::string error) : reply_(std::move(reply)), error_(std::move(error)) {
    // Answers the provider's request name. The destructor's clear() removes the handler before the
    // members it uses are destroyed.
    AddStringRequestHandler("app.ppprovider.GetUrlParamsBase64", &Provider::answer, "test");
  }
  ~Provider() override { clear(); }
  std::vector<std::string> requests() {
    std::lock_guard hold(lock_);
    return requests_;
  }

 private:
  // Records each request text under the lock, then answers with the configured reply and error.
  void answer(const std::string& request, std::string& reply, std::string& error) {
    {
      std::lock_guard hold(lock_);
      requests_.push_back(request);
    }
    reply = reply_;
    error = error_;
  }
  std::string reply_, error_;
  std::mutex lock_;
  std::vector<std::string> requests_;
};

class DefinitionSyncTest : public OpmServerTest {
 protected:
  std::unique_ptr<tyk::opm::opm_kelvaran_syncer_intf> make(const std::wstring& url,
                                                           const std::wstring& folder = kSetupFolder) {
    // The third settings field and the last factory argument are null in every test.
    return tyk::opm::opm_kelvaran_syncer_factory().create({url, folder, nullptr}, server, nullptr);
  }
  std::shared_ptr<RecordingServer> server = std::make_shared<RecordingServer>();
};

TEST_F(DefinitionSyncTest, AStoredFileHandsItsDefinitionTextOnOnlyWhenItsBlockVerifies) {
  const std::string signed_text = kq::testing::signed_content(kDefinition);
  std::string flipped = signed_text;
  // Byte 10 lies inside the definition text, so the block no longer matches it.
  flipped[10] ^= 1;
  struct Case {
    const char* name;
    std::string file;  // as stored
    bool check;
    const char* handed;  // null: nothing
    const char* reason;  // of the refusal
  } cases[] = {
      {"signed", base64(signed_text), true, kDefinition, nullptr},
      {"one byte flipped", base64(flipped), true, nullptr, "File content signature failed."},
      {"143 bytes", base64(std::string(143, 'x')), true, nullptr, "File content is too small."},
      {"144 bytes, no block", base64(std::string(144, 'x')), true, nullptr, "File content signature failed."},
      {"not Base64, checked", "abc", true, nullptr, "File content is too small."},
      {"not Base64, unchecked", "abc", false, "", nullptr},
  };
  auto syncer = make(L"none");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(kDefinitionFile, c.file);
    const size_t before = server->received.size();
    // Failures are counted before each load, so every case checks only the message it added
    // itself.
    const std::string failed = std::string("Load data failed: ") + (c.reason ? c.reason : "");
    const size_t failures = count_containing(failed);
    EXPECT_EQ(syncer->load(c.check), c.reason == nullptr);
    if (c.reason) {
      EXPECT_EQ(server->received.size(), before) << "nothing handed on";
      EXPECT_EQ(count_containing(failed), failures + 1);
      EXPECT_TRUE(has_logged(std::string("7 data_syncer: ") + c.reason));
    } else {
      ASSERT_EQ(server->received.size(), before + 1);
      // URL "none" makes no remote syncer, so the version handed on is 0.
      EXPECT_EQ(server->received.values().back(), Definitions(c.handed, 0)) << "no remote syncer: no version";
    }
  }
  // Unchecked, the block stays behind the text.
  write_file(kDefinitionFile, base64(signed_text));
  EXPECT_TRUE(syncer->load(false));
  // Unchecked, the decoded bytes go on whole, signature block included.
  EXPECT_EQ(server->received.values().back(), Definitions(signed_text, 0));
  EXPECT_EQ(signed_text.size(), std::string(kDefinition).size() + 144);
  EXPECT_EQ(count_logged("5 data_syncer: Sign check of OPM data has been skipped!"), 2u);
  EXPECT_EQ(count_logged("0 data_syncer: Load OPM data (unknown version)."), std::size(cases) + 1);
}

TEST_F(DefinitionSyncTest, AFileUpToSixteenMebibytesIsReadAndALargerOneRefusedUnread) {
  // 16 << 20 is 16777216 bytes. Each four Base64 characters decode to three bytes, so the limit
  // yields 12 MiB of zeros.
  constexpr size_t kLimit = 16u << 20;
  // 'A' decodes to zero bits: the limit's text is 12 MiB of zeros.
  write_file(kDefinitionFile, std::string(kLimit, 'A'));
  auto syncer = make(L"none");
  ASSERT_TRUE(syncer->load(false));
  ASSERT_EQ(server->received.size(), 1u);
  EXPECT_EQ(server->received.values()[0].first, std::string(kLimit / 4 * 3, '\0'));

  // One byte over the limit is refused on its size before any decoding, and the message gives that
  // size.
  write_file(kDefinitionFile, std::string(kLimit + 1, 'A'));
  EXPECT_FALSE(syncer->load(false));
  EXPECT_EQ(server->received.size(), 1u);
  EXPECT_EQ(count_containing("Load data failed: OPM json file is too big (16777217 bytes)"), 1u);
}

TEST_F(DefinitionSyncTest, AFileSomebodyWritesOrAFolderIsNotHandedOn) {
  write_file(kDefinitionFile, base64(kq::testing::signed_content(kDefinition)));
  auto syncer = make(L"none");
  // Holding write access open makes the loader's open fail with error 32, the sharing violation.
  HANDLE writer = CreateFileW(kDefinitionFile, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(syncer->load(true));
  CloseHandle(writer);
  EXPECT_EQ(count_containing("Load data failed: Unable to open the OPM file (error 32)."), 1u);
  EXPECT_EQ(server->received.size(), 0u);
  EXPECT_TRUE(syncer->load(true)) << "once the writer is gone";
  EXPECT_EQ(server->received.size(), 1u);

  // A folder of that name, a missing file and a missing folder are no file: nothing, no failure.
  ASSERT_TRUE(DeleteFileW(kDefinitionFile));
  EXPECT_TRUE(syncer->load(true));
  ASSERT_TRUE(CreateDirectoryW(kDefinitionFile, nullptr));
  EXPECT_TRUE(syncer->load(true));
  auto folderless = make(L"none", L"");
  EXPECT_TRUE(folderless->load(true));
  EXPECT_EQ(server->received.size(), 1u);
  // "Does not exist" is logged for the deleted file, for the folder of that name and for the
  // syncer with an empty folder.
  EXPECT_EQ(count_logged("2 data_syncer: OPM file with data does not exist."), 3u);
  EXPECT_EQ(count_logged("5 data_syncer: Destination folder path is empty, skip initialization."), 1u);
}

TEST_F(DefinitionSyncTest, WithoutAServerNothingIsHandedOn) {
  write_file(kDefinitionFile, base64(kq::testing::signed_content(kDefinition)));
  // With a null server, load still reports success and logs the missing server.
  auto syncer = tyk::opm::opm_kelvaran_syncer_factory().create({L"none", kSetupFolder, nullptr}, nullptr, nullptr);
  EXPECT_TRUE(syncer->load(true));
  EXPECT_TRUE(has_logged("7 data_syncer: OPM server instance is empty!"));
}

TEST_F(DefinitionSyncTest, OnlyTheExactWordNoneOrNothingMakesNoRemoteSyncer) {
  write_file(kDefinitionFile, base64(kq::testing::signed_content(kDefinition)));
  // The remote syncer's state beside the file: its version goes with the definitions.
  write_file(std::wstring(kSetupFolder) + L"\\opm.ini", "[Kelvaran]\r\nConfigVersion=7\r\n");
  for (const wchar_t* url : {L"none", L""}) {
    auto syncer = make(url);
    EXPECT_TRUE(syncer->load(true));
  }
  // The comparison is case-sensitive: "NONE" makes a remote syncer, whose version 7 goes with the
  // definitions. stop() ends it before the results are read.
  auto capitals = make(L"NONE");
  EXPECT_TRUE(capitals->load(true));
  capitals->stop();
  std::vector<uint32_t> versions;
  for (const Definitions& d : server->received.values()) versions.push_back(d.second);
  EXPECT_EQ(versions, (std::vector<uint32_t>{0, 0, 7}));
  EXPECT_EQ(count_logged("0 data_syncer: Load OPM data (unknown version)."), 2u);
  EXPECT_EQ(count_logged("0 data_syncer: Load OPM data (version: 7)."), 1u);
}

TEST_F(DefinitionSyncTest, TheStartLoadsTheStoredFileOnce) {
  write_file(kDefinitionFile, base64(kq::testing::signed_content(kDefinition)));
  auto syncer = make(L"none");
  // start() loads in a background task, so the test waits for the first arrival.
  syncer->start();
  ASSERT_TRUE(server->received.wait_for(1));
  syncer->stop();
  syncer.reset();  // waits for the start task
  EXPECT_EQ(server->received.values(), (std::vector<Definitions>{{kDefinition, 0}}));
  // A null argument makes on_file_updated return 1.
  EXPECT_EQ(opm_kelvaran_syncer::on_file_updated(nullptr), 1u);
}

TEST_F(DefinitionSyncTest, TheUrlParametersAreTheProvidersWithTheCallerAdded) {
  struct Case {
    const char* reply;
    const char* error;
    uint32_t code;
    const char* parameters;  // what the caller's text becomes
  } cases[] = {
      {"?data=QUJD", "", 0, "?data=QUJD&p_cpp=opm"},
      {"", "", 0, ""},
      {"?data=QUJD", "1168", 1, "before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Provider provider(c.reply, c.error);
    std::string parameters = "before";
    EXPECT_EQ(opm_kelvaran_syncer::get_url_params(nullptr, &parameters), c.code);
    EXPECT_EQ(parameters, c.parameters);
    // Each call asks the provider exactly once, with the request text "0".
    EXPECT_EQ(provider.requests(), std::vector<std::string>{"0"}) << "element 0";
  }
  std::string parameters = "before";
  // With no provider registered, the call returns 1 and the text is unchanged.
  EXPECT_EQ(opm_kelvaran_syncer::get_url_params(nullptr, &parameters), 1u) << "nobody answers";
  EXPECT_EQ(parameters, "before");
}

}  // namespace
