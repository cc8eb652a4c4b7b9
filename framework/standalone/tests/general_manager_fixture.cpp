/*
 * Implements the general-manager fixture and its test reporter. SetUp registers TestParams and the
 * reporter with the plug-in manager and then starts the event manager. TearDown undoes this in
 * reverse order. TestReporter turns "install" events into telemetry events sent through the event
 * manager, so tests can read them back from the record folder. The remaining helpers drive kqctl,
 * read the machine's Run key and count text in the process log.
 */
#include "general_manager_fixture.h"

#include "event_routing/routing_module.h"
#include "standalone/event_manager.h"
#include "standalone/event_manager_modules.h"
#include "standalone/plugin_manager.h"
#include "utils/json_helpers.h"
#include "utils/registry.h"

namespace standalone_test {

// Only "install" is passed on; any other id returns false and is not counted. The data becomes
// compact JSON text, sent as a category-1 payload with format -1 and version 1. The counter rises
// before the send, so it also counts events the event manager refuses.
bool TestReporter::SendEvent(const std::wstring& event_id, const Json::Value& data) {
  if (event_id != L"install") return false;
  std::shared_ptr<tyk::event_manager::IEvent> event;
  tyk::event_manager::detail::acquire_event_manager_module(event, 154 | 0x40000000, 1, 1);
  std::string text = tyk::json::to_compact_string(data);
  event->SetPayload(-1, 1, std::vector<uint8_t>(text.begin(), text.end()));
  ++events;
  return tyk::standalone::EventManager::Instance()->sendEventSafe(event);
}

Json::Value GeneralManagerTest::image_overrides() const {
  Json::Value image = RpcServiceTest::image_overrides();
  for (const char* name : {"tykeventhub", "tykeventsink", "tykreport"}) image["libraries"][0]["names"].append(name);
  return image;
}

void GeneralManagerTest::SetUp() {
  RpcServiceTest::SetUp();
  auto plugins = tyk::standalone::GetPluginManager();
  plugins->Register(std::make_shared<TestParams>());
  plugins->Register(reporter);
  tyk::standalone::EventManager::Instance()->Init();
}

void GeneralManagerTest::TearDown() {
  // The general manager stops first. Its plug-in names, with the reporter's and the constants',
  // are then taken over by Vacant placeholders. The event manager stops last, once nothing can
  // send through it any more.
  manager->Stop();
  auto plugins = tyk::standalone::GetPluginManager();
  for (const wchar_t* name : {L"GeneralManager", L"DorvakReporter", L"ProductParamsProvider"})
    plugins->Register(std::make_shared<Vacant>(name));
  manager.reset();
  tyk::standalone::EventManager::Instance()->Uninit();
  RpcServiceTest::TearDown();
}

int GeneralManagerTest::notify(const std::string& payload, const std::string& endpoint) const {
  // With an endpoint such as "KqEndpoint" the arguments begin "--endpoint KqEndpoint "; an empty
  // endpoint uses the default. Only kqctl's exit status is returned.
  std::string arguments = endpoint.empty() ? "" : "--endpoint " + endpoint + " ";
  std::string output;
  return kqctl(arguments + "raise prenna.global.notification " + quoted(payload), nullptr, &output);
}

std::wstring GeneralManagerTest::run_entry() {
  std::wstring data;
  // Reads the KilnquestUI.exe value from HKLM's Run key into data, which starts out empty.
  tyk::registry::get_string(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                            L"KilnquestUI.exe", data);
  return data;
}

size_t GeneralManagerTest::logged_count(const std::string& text) const {
  // The log as written: a line may hold line breaks of its own (styled JSON).
  std::string log = file_content(kLogFile);
  size_t count = 0;
  // Counts matches that do not overlap, because each search resumes after the end of the previous
  // match. For example, "aa" in "aaa" counts once.
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

}  // namespace standalone_test
