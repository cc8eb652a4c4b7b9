// The RPC service in the service's own process, started by the service control manager,
// with kqctl as the user interface in the machine's sessions: the settings requests, the
// session table following the machine's logons, locks and logoffs, where events and
// requests to the user interface go, and a service that cannot open its endpoint.
#include <gtest/gtest.h>
#include <json/writer.h>
#include <signal.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "event_routing/routing_module.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/service_control.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"
#include "service_log.h"
#include "ui_client.h"

namespace {

namespace machine = kq::machine;
namespace er = tyk::event_routing;
using kq::testing::json;
using kq_service_testing::quoted;

// The probe registers its control handler under this same name, so the control manager calls below
// reach it.
constexpr wchar_t kService[] = L"KilnquestSvc";
// image_overrides maps this path to kq_rpc_probe, so CreateProcessW on it runs the probe's plain
// "construct" mode outside the control manager.
constexpr wchar_t kProgram[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\KilnquestSvc.exe";
constexpr int kPatience = 20000;  // ms: never reached in a passing test

// An empty indentation makes jsoncpp write the value on one line, so it fits one quoted kqctl
// argument and one listener reply line.
std::string one_line(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Each test gets its machine from MachineTest with the programs and libraries below installed.
// listeners_ keeps every user-interface process alive until TearDown, and the endpoints this
// process opens for them are closed there.
class ServiceRpcTest : public kq::testing::MachineTest {
 protected:
  // The backslashes are doubled because the folder is spliced into JSON text, where each pair
  // reads as one backslash.
  Json::Value image_overrides() const override {
    const std::string folder = "C:\\\\Program Files (x86)\\\\Zentu Software\\\\Kilnquest";
    return json(R"({"programs": [{"path": ")" + folder + R"(\\KilnquestSvc.exe", "target": "kq_rpc_probe", "wow64": true},
                                 {"path": ")" + folder + R"(\\kqctl.exe", "target": "kqctl"},
                                 {"path": ")" + folder + R"(\\kilnquest_svc_tests.exe", "target": "kilnquest_svc_tests"}],
        "libraries": [{"folder": ")" + folder + R"(", "names": ["tykloader", "tykjournal", "tykbasics", "tykosinit",
            "tykthreadstats", "tyktaskrun", "tykconfstore", "tykserdes", "tykrouter", "tykrouterrpc"]}]})");
  }

  // The listeners go first so no user interface outlives the service. The wait for STOPPED runs
  // only when ControlService accepted the stop, because a service that never started refuses it.
  // The endpoints this test process opened are closed before the base teardown.
  void TearDown() override {
    listeners_.clear();
    if (SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
      if (SC_HANDLE service = OpenServiceW(scm, kService, SERVICE_ALL_ACCESS)) {
        SERVICE_STATUS status;
        if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
          EXPECT_EQ(machine::wait_for_service_state(kService, 1u << SERVICE_STOPPED, kPatience).state,
                    static_cast<DWORD>(SERVICE_STOPPED));
        }
        CloseServiceHandle(service);
      }
      CloseServiceHandle(scm);
    }
    if (auto module = er::rpc::detail::rpc_module()) module->CloseEndpoints();
    MachineTest::TearDown();
  }

  // Waits until the service reports RUNNING. The probe reports that only after it has registered
  // its app.Probe.* requests, so a test can call them as soon as this returns.
  void start_service() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    SC_HANDLE service = OpenServiceW(scm, kService, SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
    ASSERT_EQ(machine::wait_for_service_state(kService, 1u << SERVICE_RUNNING, kPatience).state,
              static_cast<DWORD>(SERVICE_RUNNING));
  }

  // kqctl as the user of the session: the reply's JSON line; its exit status in `status`.
  Json::Value call(const std::string& request, const Json::Value& params, int* status = nullptr, int session = 1) {
    std::string output;
    // --session makes the request come from that session's user. The params travel as one quoted
    // JSON line.
    int code = run_tool("kqctl --session " + std::to_string(session) + " call " + request + " " +
                            quoted(one_line(params)),
                        &output);
    if (status) *status = code;
    // The reply is the last JSON line kqctl printed; a missing one fails the expectation, and a
    // non-object value is returned.
    Json::Value reply = kq_service_testing::last_json_line(output);
    EXPECT_TRUE(reply.isObject()) << output;
    return reply;
  }

  // Where an event and a request would go, once it is what the test expects (or the
  // last answer after the bound).
  Json::Value sessions_become(const std::string& expected) {
    // Polls every 50 ms up to kPatience and returns the last answer, so on a timeout the caller's
    // EXPECT_EQ shows the table as it actually was.
    Json::Value want = json(expected), got;
    for (int waited = 0; waited < kPatience; waited += 50) {
      // The probe's handler fills the reply's "result" with its {"all", "active"} object.
      got = call("app.Probe.Sessions", Json::Value())["result"];
      if (got == want) break;
      Sleep(50);
    }
    return got;
  }

  // Changes the session's state on the test machine; the service learns of it as a session change.
  void machine_session(const std::string& verb, int session) {
    std::string output;
    ASSERT_EQ(run_tool("kqmachine session " + verb + " " + std::to_string(session), &output), 0) << output;
  }

  // The user interface in a session, answering requests of "app.Ui.*" with its session.
  kq::testing::HostProcess& user_interface(int session) {
    // The listener answers every app.Ui.* request with {"session": n}, so a reply names the
    // session whose user interface took it.
    listeners_.push_back(
        kq_service_testing::listen(session, "app.Ui.*", one_line(json(R"({"session": )" + std::to_string(session) + "}"))));
    // Opens the interface's public endpoint in that session, retrying every 10 ms for up to about
    // 20 s while the session and listener come up.
    for (int i = 0; i < 2000; ++i) {
      if (er::rpc::detail::rpc_module()->CreatePublicEndpoint({L"KilnquestGuiEndpoint", 1, {}},
                                                              static_cast<uint32_t>(session)))
        break;
      Sleep(10);
    }
    // The reference stays valid after later push_backs because the vector holds unique_ptr and the
    // process objects themselves never move.
    return *listeners_.back();
  }

  // n goes into the event's data so a test can tell two events apart in a listener's lines.
  Json::Value send_event(const std::string& name, int n) {
    Json::Value params;
    params["event"] = name;
    params["data"]["n"] = n;
    return call("app.Probe.SendEvent", params);
  }

  // The service's request to the user interface, as the service's components send it.
  Json::Value send_request(const std::string& method, int* status = nullptr, const Json::Value& target = Json::Value()) {
    Json::Value params;
    params["method"] = method;
    // The listener echoes these params in the request line it prints.
    params["params"]["q"] = 1;
    // With a target, the probe sends through SendJsonRequest with a "target_session" routing
    // parameter instead of the service's SendRequest.
    if (!target.isNull()) params["target_session"] = target;
    return call("app.Probe.SendRequest", params, status);
  }

  // Returns a null value on timeout; a short timeout thus proves that nothing arrived.
  static Json::Value next_line(kq::testing::HostProcess& ui, int timeout_ms = kPatience) {
    std::string line;
    return ui.read_line(&line, timeout_ms) ? json(line) : Json::Value();
  }

 private:
  std::vector<std::unique_ptr<kq::testing::HostProcess>> listeners_;
};

// Settings go through kqctl and the service's endpoint: a write, a read-back, one change
// announcement, a malformed request and a refused machine-wide write.
TEST_F(ServiceRpcTest, TheUserInterfaceReadsAndWritesSettingsThroughTheServicesEndpoint) {
  start_service();
  std::mutex lock;
  std::vector<std::string> announced;
  // The feed calls back on another thread, so announced is guarded by lock.
  uint64_t feed = machine::ChangeFeed::subscribe([&](const machine::Change& c) {
    std::lock_guard<std::mutex> hold(lock);
    if (c.kind == "settings.value") announced.push_back(c.path);
  });

  int status = -1;
  Json::Value reply = call("app.Settings.SetProperty", json(R"({"zecfg://usercfg/General/RunWhenWindowsStarts": true,
                                                               "zecfg://usercfg/General/Language": "fr_FR"})"),
                           &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(reply, json(R"({"error": null, "result": null})"));
  reply = call("app.Settings.GetProperty", json(R"(["zecfg://usercfg/General/RunWhenWindowsStarts",
                                                   "zecfg://usercfg/General/Language", "zecfg://usercfg/General/Nothing"])"));
  // Values come back as text: true is stored and read as "1", and a name with no value gives "".
  EXPECT_EQ(reply["result"], json(R"({"zecfg://usercfg/General/RunWhenWindowsStarts": "1",
                                      "zecfg://usercfg/General/Language": "fr_FR",
                                      "zecfg://usercfg/General/Nothing": ""})"));
  std::string output;
  ASSERT_EQ(run_tool("kqmachine settings get zecfg://usercfg/General/RunWhenWindowsStarts", &output), 0);
  EXPECT_EQ(output, "1\n") << "a 32-bit value, not a text";
  // Waits up to kPatience for the announcement; after unsubscribing, exactly one must have come,
  // so a write announced twice fails.
  for (int waited = 0; waited < kPatience; waited += 10) {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (std::count(announced.begin(), announced.end(), "zecfg://usercfg/General/RunWhenWindowsStarts")) break;
    }
    Sleep(10);
  }
  machine::ChangeFeed::unsubscribe(feed);
  EXPECT_EQ(std::count(announced.begin(), announced.end(), "zecfg://usercfg/General/RunWhenWindowsStarts"), 1);

  // An array where an object is expected is refused: kqctl exits with 1 and "invalid parameter"
  // appears both in the error and in the result.
  EXPECT_EQ(call("app.Settings.SetProperty", json("[]"), &status),
            json(R"({"error": {"description": "invalid parameter"}, "result": {"Results": {"Error": "invalid parameter"}}})"));
  EXPECT_EQ(status, 1);
  // A machine-wide path cannot be written through the user's request; the error names the access
  // code and the path.
  reply = call("app.Settings.SetProperty", json(R"({"registry://LocalMachine/Kilnquest/DataFolder": "C:\\Elsewhere"})"));
  EXPECT_EQ(reply["error"]["description"], "ERROR_ACCESS_DENIED:registry://LocalMachine/Kilnquest/DataFolder");
  reply = call("app.Settings.GetProperty", json(R"(["registry://LocalMachine/Kilnquest/DataFolder"])"));
  EXPECT_EQ(reply["result"]["registry://LocalMachine/Kilnquest/DataFolder"], "C:\\ProgramData\\Zentu Software\\Kilnquest")
      << "nothing was written";
}

// The probe's Sessions request reports the table after each machine change, and the listeners show
// which interfaces receive events and requests.
TEST_F(ServiceRpcTest, TheSessionTableFollowsTheMachineAndChoosesWhereMessagesGo) {
  start_service();
  // At start only session 1 exists, and it is in front.
  EXPECT_EQ(sessions_become(R"({"all": [1], "active": [1]})"), json(R"({"all": [1], "active": [1]})"));
  kq::testing::HostProcess& first = user_interface(1);

  machine_session("logon", 2);
  // A new logon joins "all" and becomes the active session.
  EXPECT_EQ(sessions_become(R"({"all": [1, 2], "active": [2]})"), json(R"({"all": [1, 2], "active": [2]})"));
  kq::testing::HostProcess& second = user_interface(2);

  // An event goes to every session's user interface, a request to the one in front.
  send_event("app.Ui.Status", 1);
  EXPECT_EQ(next_line(first), json(R"({"data": {"n": 1}, "event": "app.Ui.Status"})"));
  EXPECT_EQ(next_line(second), json(R"({"data": {"n": 1}, "event": "app.Ui.Status"})"));
  // The reply carries the answer of session 2's listener, with "taken" true and a null error.
  EXPECT_EQ(send_request("app.Ui.Ask")["result"], json(R"({"error": null, "result": {"session": 2}, "taken": true})"));
  EXPECT_EQ(next_line(second), json(R"({"params": {"q": 1}, "request": "app.Ui.Ask"})"));

  machine_session("lock", 2);
  // Locking session 2 keeps it in "all" but makes session 1 active again.
  EXPECT_EQ(sessions_become(R"({"all": [1, 2], "active": [1]})"), json(R"({"all": [1, 2], "active": [1]})"));
  EXPECT_EQ(send_request("app.Ui.Ask")["result"]["result"]["session"], 1);
  EXPECT_EQ(next_line(first)["request"], "app.Ui.Ask");

  machine_session("unlock", 2);
  EXPECT_EQ(sessions_become(R"({"all": [1, 2], "active": [2]})"), json(R"({"all": [1, 2], "active": [2]})"));
  EXPECT_EQ(send_request("app.Ui.Ask")["result"]["result"]["session"], 2);
  EXPECT_EQ(next_line(second)["request"], "app.Ui.Ask");
  // A session named by the request.
  EXPECT_EQ(send_request("app.Ui.Ask", nullptr, 1)["result"]["result"]["session"], 1);
  EXPECT_EQ(next_line(first)["request"], "app.Ui.Ask");

  // A request cannot go to every session.
  int status = -1;
  // A target of -2 is refused: kqctl exits with 1 and the routing error is carried in the reply's
  // error.
  Json::Value reply = send_request("app.Ui.Ask", &status, -2);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(reply["error"]["exception"]["errorMessage"], "Request cannot be sent to all sessions.");

  // A logoff removes session 2 from both lists, so the event reaches only the first interface.
  machine_session("logoff", 2);
  EXPECT_EQ(sessions_become(R"({"all": [1], "active": [1]})"), json(R"({"all": [1], "active": [1]})"));
  send_event("app.Ui.Status", 2);
  EXPECT_EQ(next_line(first), json(R"({"data": {"n": 2}, "event": "app.Ui.Status"})"));
  // 500 ms suffices here because the first interface has already received the same event.
  EXPECT_TRUE(next_line(second, 500).isNull()) << "the session that logged off hears nothing more";
  EXPECT_EQ(send_request("app.Ui.Ask")["result"]["result"]["session"], 1);
}

// The construct mode runs once while this process holds the service's endpoint and once after it
// is released.
TEST_F(ServiceRpcTest, AServiceThatCannotOpenItsEndpointEndsWithExitCode1064) {
  // Another process holds the service's endpoint.
  std::shared_ptr<er::rpc::IRpcEndpoint> endpoint;
  // This test process opens the service's endpoint before the probe starts, so the probe's RpcSvc
  // constructor cannot open it.
  er::rpc::detail::rpc_module()->CreateEndpoint(endpoint, {L"KilnquestSvcEndpoint", 0, {}}, 0, 0, 0,
                                                [](unsigned long) { return true; }, {});
  // The path is quoted because it contains spaces; CreateProcessW needs the writable buffer that
  // data() gives.
  std::wstring line = std::wstring(L"\"") + kProgram + L"\" construct";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << GetLastError();
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, kPatience), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // The run must end with ERROR_EXCEPTION_IN_SERVICE, not exit 0 with "constructed".
  EXPECT_EQ(code, static_cast<DWORD>(ERROR_EXCEPTION_IN_SERVICE));

  // The service's log in the data folder must hold an RPC line and the RpcSvc constructor's
  // exception.
  const std::string text =
      kq_service_testing::file_text(host(L"C:\\ProgramData\\Zentu Software\\Kilnquest\\log\\KilnquestSvc.log"));
  EXPECT_NE(text.find(" RPC: "), std::string::npos) << text;
  EXPECT_NE(text.find("tyk::standalone::RpcSvc::RpcSvc: Exception "), std::string::npos) << text;

  // Once the endpoint is free the same program builds its RPC service.
  er::rpc::detail::rpc_module()->CloseEndpoints();
  std::string output;
  // With the endpoint free, the same construct mode exits 0 and prints "constructed".
  EXPECT_EQ(run_tool("kq_rpc_probe construct", &output), 0);
  EXPECT_NE(output.find("constructed"), std::string::npos) << output;
}

}  // namespace
