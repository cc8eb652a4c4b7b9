// The network list manager: a monitor that cannot initialise, the recovery of a failed
// first listing on the machine's clock, its end when the manager goes, and the setters.
#include <gtest/gtest.h>

#include <kq_clock.h>

#include <stdexcept>

#include "engine_fixture.h"
#include "exceptions/exceptions.h"
#include "kq/machine/machine.h"
#include "kq/machine/nlm.h"
#include "kq/testing/settled.h"
#include "nlm_fixture.h"
#include "tyk/framework/nevo/network_list_manager.h"

namespace nevo_engine_test {
namespace {

namespace nlm = kq::machine::nlm;
using kq::testing::eventually;

constexpr wchar_t kHome[] = L"{5D3F8A21-9C47-4E0B-A6D2-1B8E7C4F0A93}";
constexpr char kAttempt[] = "network_list_manager.recover_from_failed_list_networks.process";

class NetworkListManagerTest : public EngineTest {
 protected:
  void make() {
    manager_ = tyk::nevo::network_list_manager::factory().create(process_logger(), {});
    token_ = manager_->register_handler(&recorder_);
  }
  void TearDown() override {
    token_.reset();
    manager_.reset();
    EngineTest::TearDown();
  }
  bool logged_at_least(const std::string& text, size_t n) {
    return eventually([&] { return count_logged(text) >= n; });
  }

  ChangeRecorder recorder_;
  std::unique_ptr<tyk::nevo::network_list_manager_intf> manager_;
  std::shared_ptr<void> token_;
};

class NetworkListManagerWithoutNotificationsTest : public NetworkListManagerTest {
 protected:
  Json::Value extra_image() const override {
    return kq::testing::json(R"({"os": {"leave_out": ["advapi32.dll!NotifyServiceStatusChangeW"]}})");
  }
};

TEST_F(NetworkListManagerWithoutNotificationsTest, MonitorThatCannotInitialiseFailsTheConstruction) {
  try {
    make();
    FAIL() << "constructed";
  } catch (const tyk::exceptions::error& e) {
    EXPECT_EQ(e.code(), static_cast<unsigned>(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)));
    EXPECT_STREQ(e.what(), "Failed to initialize nlm monitor.");
  }
  EXPECT_EQ(count_logged("network_list_manager.network_list_manager.fail Initialize NLM monitor [result:0x8007007f]"), 1u);
}

TEST_F(NetworkListManagerTest, FailedFirstListingRecoversOnTheClockAndDeliversEveryNetwork) {
  nlm::set_fault("CoCreateInstance", 0x80070426, -1);
  make();
  auto initial = manager_->list_networks(tyk::nevo::no_throw, false);
  EXPECT_TRUE(initial.empty());
  manager_->start(&initial).unlock();
  // A second failing listing while the recovery runs starts none.
  EXPECT_TRUE(manager_->list_networks(tyk::nevo::no_throw, true).empty());

  // Each wait is the previous one doubled, at most 60 s (waits count real time too, so
  // the clock moves half a wait, then the rest): the attempt comes after the whole wait,
  // not after its first half; a wait above 60 s would not end within the bound. The marker
  // follows the first half at once: half a wait, 500 ms at the least, is the margin for
  // the real time in between.
  size_t attempts = 0;
  for (DWORD wait_ms : {1000u, 2000u, 4000u, 8000u, 16000u, 32000u, 60000u, 60000u}) {
    SCOPED_TRACE(wait_ms);
    ASSERT_TRUE(logged_at_least(attempts ? "recover_from_failed_list_networks.fail ListNetworks"
                                         : "recover_from_failed_list_networks.start",
                                attempts ? attempts : 1));
    ASSERT_TRUE(kq::testing::settled());  // the recovery asleep in its wait
    kq_clock_advance(wait_ms / 2);
    static const tyk::log::area_tag kTestTag("test");
    process_logger()->log(2, &kTestTag, "marker %lu", static_cast<unsigned long>(wait_ms));
    ASSERT_TRUE(kq::testing::settled());
    kq_clock_advance(wait_ms / 2);
    ASSERT_TRUE(logged_at_least(kAttempt, ++attempts));
    const auto lines = logged();
    size_t marker = 0, attempt = 0, seen = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find("marker " + std::to_string(wait_ms)) != std::string::npos) marker = i;
      if (lines[i].find(kAttempt) != std::string::npos && ++seen == attempts) attempt = i;
    }
    EXPECT_LT(marker, attempt);
  }
  EXPECT_TRUE(recorder_.batches.values().empty());
  EXPECT_EQ(count_logged("recover_from_failed_list_networks.start"), 1u);

  // The last attempt has failed before the fault goes: cleared sooner, that attempt could
  // read the networks instead.
  ASSERT_TRUE(logged_at_least("recover_from_failed_list_networks.fail ListNetworks", attempts));
  nlm::set_fault("CoCreateInstance", 0, 0);
  ASSERT_TRUE(kq::testing::settled());
  kq_clock_advance(60000);
  // The networks come once, whichever reads first: the recovery, or the monitor once its
  // sinks, failing the same way meanwhile, are advised.
  ASSERT_TRUE(recorder_.batches.wait_for(1));
  EXPECT_EQ(recorder_.batches.values()[0], "NetAdded home c1 x240; NetAdded Office c0 x0");
  ASSERT_TRUE(logged_at_least("network_list_manager.recover_from_failed_list_networks.success", 1));
  EXPECT_EQ(count_logged("network_list_manager.recover_from_failed_list_networks.success"), 1u);
  EXPECT_EQ(recorder_.batches.size(), 1u);
}

TEST_F(NetworkListManagerTest, DestructionEndsAWaitingRecoveryFirst) {
  nlm::set_fault("CoCreateInstance", 0x80070426, -1);
  make();
  auto initial = manager_->list_networks(tyk::nevo::no_throw, false);
  manager_->start(&initial).unlock();
  ASSERT_TRUE(logged_at_least("network_list_manager.recover_from_failed_list_networks.start", 1));
  token_.reset();
  manager_.reset();
  // Written by the recovery thread before it ended, so before the destruction returned.
  EXPECT_EQ(count_logged("network_list_manager.recover_from_failed_list_networks.stop"), 1u);
  EXPECT_EQ(count_logged(kAttempt), 0u);
}

TEST_F(NetworkListManagerTest, SettersAndLookups) {
  make();
  auto initial = manager_->list_networks(tyk::nevo::no_throw, false);
  manager_->start(&initial).unlock();
  ASSERT_TRUE(logged_at_least("TykWinNLMMonitor.RegisterNLACallBacks.success", 1));

  const GUID unknown = guid(L"{01234567-89AB-CDEF-0123-456789ABCDEF}");
  TykWinNLMNetwork none = manager_->get_network(unknown, tyk::nevo::no_throw);
  EXPECT_EQ(none.network_id, GUID_NULL);
  EXPECT_TRUE(none.name.empty());
  EXPECT_EQ(none.category, 255u);
  for (auto set : {+[](tyk::nevo::network_list_manager_intf& m, const GUID& id) { m.set_network_category(id, 0); },
                   +[](tyk::nevo::network_list_manager_intf& m, const GUID& id) { m.set_network_name(id, L"x"); }}) {
    try {
      set(*manager_, unknown);
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "get_network failed because network of given ID doesn't exist.");
    }
  }

  nlm::set_fault("INetwork.SetCategory", 0x80070005, 1);
  try {
    manager_->set_network_category(guid(kHome), 0);
    ADD_FAILURE() << "no exception";
  } catch (const tyk::exceptions::error& e) {
    EXPECT_EQ(e.code(), 0x80070005u);
    EXPECT_STREQ(e.what(), "Failed to set network category");
  }
  EXPECT_EQ(nlm::find(kq::machine::db(), kHome)->category, 1u);

  manager_->set_network_category(guid(kHome), 0);
  std::string output;
  ASSERT_EQ(run_tool("kqmachine nlm list", &output), 0);
  EXPECT_NE(output.find("{5D3F8A21-9C47-4E0B-A6D2-1B8E7C4F0A93} name=\"home\" category=0"), std::string::npos) << output;
  ASSERT_TRUE(recorder_.batches.wait_for(1));
  EXPECT_EQ(recorder_.batches.values()[0], "NetCategoryChange home c0 x240");

  manager_->set_network_name(guid(kHome), L"house");
  ASSERT_TRUE(recorder_.batches.wait_for(2));
  EXPECT_EQ(recorder_.batches.values()[1], "NameChange house c0 x240");
  EXPECT_EQ(manager_->list_networks(true)[0].name, L"house");
}

}  // namespace
}  // namespace nevo_engine_test
