// The monitor on the machine, through the network list manager: sinks registered while
// both services run, one reading per burst of events, the services stopping and starting,
// and registrations that fail.
#include <gtest/gtest.h>

#include <winsvc.h>

#include <functional>
#include <future>

#include "engine_fixture.h"
#include "kq/machine/machine.h"
#include "kq/machine/nlm.h"
#include "kq/machine/services.h"
#include "nlm_fixture.h"
#include "tyk/framework/nevo/network_list_manager.h"

namespace nevo_engine_test {
namespace {

namespace nlm = kq::machine::nlm;
using kq::testing::eventually;

constexpr char kAdvised[] = "TykWinNLMMonitor.RegisterNLACallBacks.success";
constexpr char kUnadvised[] = "TykWinNLMMonitor.UnregisterNLACallBacks.success";
constexpr char kReading[] = "DetectNLMChanges [";

class NlmMonitorTest : public EngineTest {
 protected:
  void make() {
    manager_ = tyk::nevo::network_list_manager::factory().create(process_logger(), {});
    token_ = manager_->register_handler(&recorder_);
  }
  void start() {
    auto initial = manager_->list_networks(tyk::nevo::no_throw, false);
    manager_->start(&initial).unlock();
  }
  void TearDown() override {
    token_.reset();
    manager_.reset();
    EngineTest::TearDown();
  }
  bool logged_at_least(const std::string& text, size_t n) {
    return eventually([&] { return count_logged(text) >= n; });
  }
  void kqmachine(const std::string& arguments) {
    std::string output;
    ASSERT_EQ(run_tool("kqmachine " + arguments, &output), 0) << arguments << ": " << output;
  }
  static void set_start_type(const wchar_t* name, DWORD start_type) {
    kq::machine::ServiceConfigChange change;
    change.start_type = start_type;
    kq::machine::change_service_config(name, change);
  }
  bool service_running(const wchar_t* name) {
    auto r = kq::machine::query_service(name);
    return r && r->state == kq::machine::kServiceRunning;
  }

  ChangeRecorder recorder_;
  std::unique_ptr<tyk::nevo::network_list_manager_intf> manager_;
  std::shared_ptr<void> token_;
};

TEST_F(NlmMonitorTest, SinksOnTheMonitorThreadAndOneReadingPerChange) {
  make();
  start();
  ASSERT_TRUE(logged_at_least(kAdvised, 1));
  // The advise is followed by one reading, which finds nothing new.
  ASSERT_TRUE(logged_at_least(kReading, 1));
  kqmachine("nlm add Cafe '{\"category\":0}'");
  ASSERT_TRUE(recorder_.batches.wait_for(1));
  EXPECT_EQ(recorder_.batches.values()[0], "NetAdded Cafe c0 x0");
  kqmachine("nlm category {5D3F8A21-9C47-4E0B-A6D2-1B8E7C4F0A93} 0");
  ASSERT_TRUE(recorder_.batches.wait_for(2));
  EXPECT_EQ(recorder_.batches.values()[1], "NetCategoryChange home c0 x240");
  // One reading each, nothing in between.
  EXPECT_EQ(count_logged(kReading), 3u);
  EXPECT_EQ(recorder_.batches.size(), 2u);

  // The sinks go on the thread that registered them: no skipped COM call.
  manager_.reset();
  EXPECT_EQ(count_logged(kUnadvised), 1u);
  EXPECT_EQ(count_logged("adviseThId != GetCurrentThreadId"), 0u);
}

TEST_F(NlmMonitorTest, EventsDuringAReadingGiveExactlyOneMoreReading) {
  make();
  start();
  ASSERT_TRUE(logged_at_least(kAdvised, 1));
  ASSERT_TRUE(logged_at_least(kReading, 1));  // the one after the advise
  nlm::set_fault("IEnumNetworks.Next", 0, 1, /*hold=*/true);
  nlm::rename(L"{C4A7E0F2-6B19-4D83-9E5A-2F7C1D8B4E60}", L"Office 0");
  ASSERT_TRUE(eventually([] { return nlm::held("IEnumNetworks.Next"); }));
  for (int i = 1; i <= 20; ++i)
    nlm::rename(L"{C4A7E0F2-6B19-4D83-9E5A-2F7C1D8B4E60}", L"Office " + std::to_wstring(i));
  ASSERT_TRUE(logged_at_least("TykWinNLMMonitor.OnNetworkPropertyChanged Notified", 21));
  nlm::set_fault("IEnumNetworks.Next", 0, 0);  // the reading goes on
  ASSERT_TRUE(logged_at_least(kReading, 3));
  // The held reading saw the last name already or the next one did; then a marker change.
  nlm::set_category(L"{C4A7E0F2-6B19-4D83-9E5A-2F7C1D8B4E60}", 1);
  ASSERT_TRUE(eventually([&] {
    const auto all = recorder_.batches.values();
    return !all.empty() && all.back().find("NetCategoryChange") != std::string::npos;
  }));
  EXPECT_EQ(count_logged(kReading), 4u);
  const auto all = recorder_.batches.values();
  EXPECT_NE(joined(all).find("NameChange Office 20"), std::string::npos) << joined(all);
}

TEST_F(NlmMonitorTest, NetprofmStoppingDropsTheSinksAndItsRestartBringsThemBack) {
  make();
  start();
  ASSERT_TRUE(logged_at_least(kAdvised, 1));
  kqmachine("service stop netprofm");
  ASSERT_TRUE(logged_at_least(kUnadvised, 1));
  // The monitor starts the service again, and registers the sinks once it runs.
  ASSERT_TRUE(logged_at_least(kAdvised, 2));
  EXPECT_TRUE(service_running(L"netprofm"));
  kqmachine("nlm add Cafe");
  ASSERT_TRUE(recorder_.batches.wait_for(1));
  EXPECT_EQ(recorder_.batches.values()[0], "NetAdded Cafe c0 x0");
}

TEST_F(NlmMonitorTest, FailedSinkRegistrationIsRetriedWithoutAServiceChange) {
  nlm::set_fault("IConnectionPoint.Advise", 0x80004005, 1);
  make();
  start();
  ASSERT_TRUE(logged_at_least("TykWinNLMMonitor.RegisterNLACallBacks.Advise.TykWinNLMNetworkConnectionEvents.fail", 1));
  ASSERT_TRUE(logged_at_least(kAdvised, 1));
  kqmachine("nlm add Cafe");
  ASSERT_TRUE(recorder_.batches.wait_for(1));
  EXPECT_EQ(recorder_.batches.values()[0], "NetAdded Cafe c0 x0");
}

// A change made while no sink listens raises no event; the reading after the next advise
// reports it. The windows: before the first advise, while an advise fails (until its
// retry), while netprofm is away.
TEST_F(NlmMonitorTest, AChangeMadeWhileNoSinkListensArrivesOnceTheSinksAreBack) {
  constexpr char kAdvise[] = "IConnectionPoint.Advise";
  struct Window {
    const char* name;
    std::function<void()> before_start;       // may hold the first advise
    std::function<void(size_t)> close;        // given the advises logged before the start
    std::function<void()> reopen;
  };
  const auto advise_held = [&](size_t) { ASSERT_TRUE(eventually([&] { return nlm::held(kAdvise); })); };
  const auto release_advise = [&] { nlm::set_fault(kAdvise, 0, 0); };
  const Window windows[] = {
      {"before the first advise", [&] { nlm::set_fault(kAdvise, 0, 1, /*hold=*/true); }, advise_held, release_advise},
      {"an advise that fails", [&] { nlm::set_fault(kAdvise, 0x80004005, 1, /*hold=*/true); }, advise_held,
       release_advise},
      {"netprofm away", [] {},
       [&](size_t advised) {
         ASSERT_TRUE(logged_at_least(kAdvised, advised + 1));
         const size_t unadvised = count_logged(kUnadvised);
         set_start_type(L"netprofm", SERVICE_DISABLED);  // the monitor cannot start it again
         kqmachine("service stop netprofm");
         ASSERT_TRUE(logged_at_least(kUnadvised, unadvised + 1));
       },
       [&] {
         set_start_type(L"netprofm", SERVICE_DEMAND_START);
         // The monitor, which wants it running, may start it first.
         std::string output;
         if (run_tool("kqmachine service start netprofm", &output) != 0) {
           ASSERT_NE(output.find("(1056)"), std::string::npos) << output;
         }
         ASSERT_TRUE(eventually([&] { return service_running(L"netprofm"); }));
       }},
  };
  int n = 0;
  for (const Window& window : windows) {
    SCOPED_TRACE(window.name);
    const std::string name = "Lost " + std::to_string(++n);
    const size_t advised = count_logged(kAdvised);
    window.before_start();
    make();
    start();
    window.close(advised);
    // A window that did not close leaves nothing to learn from it or from the next ones.
    if (HasFatalFailure()) return;
    Json::Value network(Json::objectValue);
    network["name"] = name;
    nlm::put(network);
    window.reopen();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(recorder_.batches.wait_until_has("NetAdded " + name + " c0 x0")) << joined(recorder_.batches.values());
    token_.reset();
    manager_.reset();
  }
}

TEST_F(NlmMonitorTest, StopEndsAStatusRegistrationThatKeepsFailing) {
  kq::machine::set_meta(kq::machine::db(), "fault.NotifyServiceStatusChangeW", "1062");
  RecordingListener listener;
  TykWinNLMMonitor monitor(process_logger(), &listener);
  ASSERT_EQ(monitor.Initialize(), S_OK);
  ASSERT_EQ(monitor.StartMonitoring(nullptr), S_OK);
  ASSERT_TRUE(logged_at_least("TykWinNLMMonitor.ThreadProcedure.RegisterNetProFMServiceChangeNotification.fail [code:0x80070426]", 2));
  auto stopped = std::async(std::launch::async, [&] { monitor.StopMonitoring(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(count_logged(kAdvised), 0u);
  monitor.Uninitialize();
}

TEST_F(NlmMonitorTest, ADisabledServiceIsStartedOnceNotInALoop) {
  kqmachine("service stop netprofm");
  set_start_type(L"netprofm", SERVICE_DISABLED);
  make();
  start();
  const char kStartFailed[] = "TykWinNLMMonitor.OnNetProFMSvcStatusChanged.StartService.fail [err:1058]";
  ASSERT_TRUE(logged_at_least(kStartFailed, 1));
  // Enabled and started by hand: the monitor learns it from its next notification, having
  // tried once (a renewed notification reports only a state changed since the last one).
  set_start_type(L"netprofm", SERVICE_DEMAND_START);
  kqmachine("service start netprofm");
  ASSERT_TRUE(logged_at_least(kAdvised, 1));
  EXPECT_EQ(count_logged(kStartFailed), 1u);
}

}  // namespace
}  // namespace nevo_engine_test
