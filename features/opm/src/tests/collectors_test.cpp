/*
 * Tests the collector built for the product name "zentu_kq". The cases cover name lookup that
 * ignores case, results kept until the next reset(), null results when a request fails, browser
 * detection from HKLM registrations, product parameters mixed with event context, and
 * installed-product facts. Answers registers request handlers on the JSON routing handlers, so
 * each collector request gets a fixed reply and the test can count how often it was asked.
 * CollectorsTest creates the collector after the messaging fixture is up and destroys it before
 * the answers and the fixture. A pass is the span between two hub_->reset() calls.
 */
#include <atomic>
#include <string>

#include "event_routing/json_handlers.h"
#include "serialization/data_holders.h"
#include "messaging_fixture.h"
#include "opm_collector/opm_collector.h"
#include "utils/files.h"
#include "utils/registry.h"

namespace {

using tyk::opm::opm_collector;

// The user interface and the parameters provider, as far as the collectors ask them.
class Answers final : public tyk::event_routing::JsonHandlers {
 public:
  // Registers a handler for request that always replies with the given JSON and counts its calls;
  // a second answer for the same request puts a new counter into counts_.
  void answer(const std::string& request, Json::Value reply) {
    // The counter is shared by the lambda and counts_, so it outlives either holder; atomic so
    // calls() can read it while the handler increments it.
    auto calls = std::make_shared<std::atomic<int>>(0);
    counts_[request] = calls;
    AddRequestHandler(
        request,
        [reply, calls](const std::string&, const tyk::event_routing::data_holder&,
                       tyk::event_routing::mutable_data_holder& output, tyk::event_routing::mutable_data_holder&,
                       const tyk::event_routing::routing_parameters&) {
          ++*calls;
          // The reply becomes the request's output data holder, and returning true reports the
          // request as handled.
          output = tyk::serialization::make_json_data_holder(reply);
          return true;
        },
        "test");
  }
  // Checks count() before operator[], so asking about a request never answered gives 0 and inserts
  // nothing.
  int calls(const std::string& request) { return counts_.count(request) ? counts_[request]->load() : 0; }
  // TearDown resets answers_ only after hub_, so the collector is gone before clear() runs.
  ~Answers() override { clear(); }

 private:
  std::map<std::string, std::shared_ptr<std::atomic<int>>> counts_;
};

class CollectorsTest : public opm_test::MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    // Every request the collector sends in these tests begins with this product name, for example
    // "zentu_kq.opm.collector.default_browser".
    hub_ = opm_collector::factory().create("zentu_kq", nullptr);
  }
  void TearDown() override {
    // Order matters: the collector goes first, then the handlers it asked, then the messaging
    // fixture under both.
    hub_.reset();
    answers_.reset();
    MessagingTest::TearDown();
  }
  Json::Value collect(const std::string& name, const Json::Value* context = nullptr) {
    return hub_->collect(name, context);
  }
  // A browser registered with Windows under HKLM (both views) with its open command.
  void register_browser(const std::wstring& value_name, const std::wstring& capabilities, const std::wstring& prog_id,
                        const std::wstring& command, const std::wstring& application_name = {}) {
    // Each value is written in both the 32-bit and the 64-bit registry view, so the lookup finds
    // the browser whichever view it reads.
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\RegisteredApplications", value_name.c_str(),
                                            capabilities, REG_SZ, view));
      ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE, (capabilities + L"\\URLAssociations").c_str(), L"http",
                                            prog_id, REG_SZ, view));
      // ApplicationName is written only when given; the second registration in the browser test
      // relies on it.
      if (!application_name.empty()) {
        ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE, capabilities.c_str(), L"ApplicationName",
                                              application_name, REG_SZ, view));
      }
      // The command line is the unnamed default value of the ProgID's shell\open\command key.
      ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE,
                                            (L"SOFTWARE\\Classes\\" + prog_id + L"\\shell\\open\\command").c_str(), L"",
                                            command, REG_SZ, view));
    }
  }

  std::shared_ptr<opm_collector> hub_;
  std::unique_ptr<Answers> answers_ = std::make_unique<Answers>();
};

// Two reads with different case hit one entry and one request (count 1). Reading again after
// reset() asks again (count 2).
TEST_F(CollectorsTest, OneEntryPerNameWithoutCaseGatheredOncePerPass) {
  answers_->answer("zentu_kq.opm.collector.default_browser", "edge");
  EXPECT_EQ(collect("BROWSER.Default"), Json::Value("edge"));
  EXPECT_EQ(collect("browser.default"), Json::Value("edge"));
  EXPECT_EQ(answers_->calls("zentu_kq.opm.collector.default_browser"), 1);
  // A longer name, a prefixed name, the empty name and an unknown name each read null, without a
  // request.
  for (const char* nobody : {"browser.default.x", "mybrowser.default", "", "os.version"})
    EXPECT_TRUE(collect(nobody).isNull()) << nobody;
  hub_->reset();
  EXPECT_EQ(collect("browser.default"), Json::Value("edge"));
  EXPECT_EQ(answers_->calls("zentu_kq.opm.collector.default_browser"), 2);
}

// With no handler the request fails, and the failure is logged on each read (2 logs for 2 reads),
// so a failed value is not kept for the pass.
TEST_F(CollectorsTest, AFrameworkExceptionReadsNullAndIsRetried) {
  // No user interface: the request is not processed.
  EXPECT_TRUE(collect("browser.default").isNull());
  EXPECT_TRUE(collect("browser.default").isNull());
  EXPECT_EQ(logged_containing("7 collector: Data collection failed with exception '"), 2u);
}

// Only a registration whose command starts with a quoted path to an existing file counts as
// installed. The unquoted one and the one whose file is missing read false, a known browser with
// no registration reads false, and an unknown browser name reads null.
TEST_F(CollectorsTest, ABrowserCountsWithAQuotedExistingProgramOnce) {
  for (const wchar_t* folder : {L"C:\\Program Files\\Dev", L"C:\\Program Files\\Fox"})
    ASSERT_TRUE(tyk::files::create_directory_chain(folder, nullptr));
  write_file(L"C:\\Program Files\\Dev\\msedge.exe", "exe");
  write_file(L"C:\\Program Files\\Fox\\firefox.exe", "exe");
  register_browser(L"Microsoft Edge Dev", L"SOFTWARE\\Dev\\Capabilities", L"DevHTML",
                   L"\"C:\\Program Files\\Dev\\msedge.exe\" -- \"%1\"");
  // Found by its application name; but its program is unquoted.
  register_browser(L"Firefox-1234", L"SOFTWARE\\Fox\\Capabilities", L"FoxURL",
                   L"C:\\Program Files\\Fox\\firefox.exe -url \"%1\"", L"Firefox");
  // A quoted program that does not exist.
  register_browser(L"Google Chrome", L"SOFTWARE\\Chrome\\Capabilities", L"ChromeHTML",
                   L"\"C:\\Program Files\\Chrome\\chrome.exe\" \"%1\"");
  EXPECT_EQ(collect("browser.msedge.installed"), Json::Value(true));
  EXPECT_EQ(collect("browser.firefox.installed"), Json::Value(false));
  EXPECT_EQ(collect("browser.chrome.installed"), Json::Value(false));
  EXPECT_EQ(collect("browser.ie.installed"), Json::Value(false));
  EXPECT_TRUE(collect("browser.netscape.installed").isNull());

  std::vector<tyk::opm::installed_browser> found;
  ASSERT_TRUE(tyk::opm::find_installed_browsers(false, found));
  // Only the quoted, existing program is returned.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, 0x8000u);

  // The registered name with a quoted program identifies Firefox too.
  register_browser(L"Firefox-1234", L"SOFTWARE\\Fox\\Capabilities", L"FoxURL",
                   L"\"C:\\Program Files\\Fox\\firefox.exe\" -url \"%1\"", L"Firefox");
  // Without reset() the value read earlier in this pass would come back; the new pass reads the
  // re-registered quoted command and returns true.
  hub_->reset();
  EXPECT_EQ(collect("browser.firefox.installed"), Json::Value(true));
}

// Context values in "ipm_values" override the provider and stay after the call; a non-object
// element is skipped with one log. An empty string reads as 0, "99999999999" is clamped to
// 2147483647, and "85%" stays a string. After reset() the context value is gone and "85" from the
// provider reads as the integer 85.
TEST_F(CollectorsTest, ProductParametersAndMessagingData) {
  answers_->answer("app.ppprovider.GetJson",
                   kq::testing::json(R"({"p_bat": "85", "p_pct": "85%", "p_empty": "", "p_big": "99999999999"})"));
  answers_->answer("app.ppprovider.GetOpmJson", kq::testing::json(R"({"zentu_kq.version": "1.4", "abc.version": "2"})"));
  // The event context's value stands for the request and stays for later ones.
  Json::Value context = kq::testing::json(R"({"ipm_values": [5, {"p_bat": 40}]})");
  EXPECT_EQ(collect("ipm.p_bat", &context), Json::Value(40));
  EXPECT_EQ(collect("ipm.p_bat"), Json::Value(40));
  EXPECT_EQ(collect("ipm.p_pct"), Json::Value("85%"));
  EXPECT_EQ(collect("ipm.p_empty"), Json::Value(Json::Int64(0)));
  EXPECT_EQ(collect("ipm.p_big"), Json::Value(Json::Int64(2147483647)));
  hub_->reset();
  EXPECT_EQ(collect("ipm.p_bat"), Json::Value(Json::Int64(85)));
  EXPECT_EQ(logged_containing("7 collector: An element of 'ipm_values' that is not an object is skipped."), 1u);

  // "current" stands for the collector's own product, so "product.current.version" reads the
  // "zentu_kq.version" key, while naming zentu_kq directly reads null. GetOpmJson is asked once
  // for all four reads.
  EXPECT_EQ(collect("product.current.version"), Json::Value("1.4"));
  EXPECT_EQ(collect("Product.Current.version"), Json::Value("1.4"));
  EXPECT_EQ(collect("product.abc.version"), Json::Value("2"));
  EXPECT_TRUE(collect("product.zentu_kq.version").isNull());
  EXPECT_EQ(answers_->calls("app.ppprovider.GetOpmJson"), 1);
}

// With no UI handler, user_idle_timeout reads null twice, but the offline message is logged once.
TEST_F(CollectorsTest, SystemDataWithoutUserInterfaceReadsNull) {
  EXPECT_TRUE(collect("user_idle_timeout").isNull());
  EXPECT_TRUE(collect("user_idle_timeout").isNull());
  EXPECT_EQ(logged_containing("0 collector: The parameter 'user_idle_timeout' was not processed, UI side is offline."),
            1u);
  answers_->answer("zentu_kq.opm.collector.active_window_process_name", "notepad.exe");
  // The upper-case short name is answered by the ...active_window_process_name request.
  EXPECT_EQ(collect("ACTIVE_WINDOW_PROCESS"), Json::Value("notepad.exe"));
}

// With nothing answering, these installed facts read false rather than null.
TEST_F(CollectorsTest, InstalledProductsReadFalseNotNull) {
  for (const char* fact : {"app.Zentu.Bastide.installed", "app.PELLAM.Patchmill.installed", "app.Orlend.RUX.installed"})
    EXPECT_EQ(collect(fact), Json::Value(false)) << fact;
}

}  // namespace
