/*
 * Builds the RPC test fixture on top of the standalone one. The program image gains kqctl and five
 * extra libraries. SetUp registers the paths, settings and RPC services as plug-ins in that order,
 * since settings is built from the paths object. TearDown displaces those names with placeholders
 * before dropping the fixture's own pointers, so the services can actually be released. Free
 * helpers run kqctl and parse its reply, poll a session's user-interface endpoint, and quote text
 * for a shell.
 */
#include "rpc_fixture.h"

#include "event_routing/routing_module.h"
#include "standalone/plugin_manager.h"

namespace standalone_test {

namespace {

constexpr char kFolder[] = "C:\\Program Files (x86)\\Zentu Software\\Kilnquest";

}  // namespace

// Starts from the base image and adds kqctl in the product folder as a program; the five names go
// into the first entry of the base image's library list, which must therefore exist.
Json::Value RpcServiceTest::image_overrides() const {
  Json::Value image = StandaloneTest::image_overrides();
  Json::Value program;
  program["path"] = std::string(kFolder) + "\\kqctl.exe";
  program["target"] = "kqctl";
  image["programs"].append(program);
  for (const char* name : {"tykserdes", "tykrouter", "tykrouterrpc", "tyktaskrun", "tykthreadstats"})
    image["libraries"][0]["names"].append(name);
  return image;
}

void RpcServiceTest::SetUp() {
  StandaloneTest::SetUp();
  auto manager = tyk::standalone::GetPluginManager();
  // Settings takes the paths object by reference, so paths is created and registered before
  // settings.
  auto paths = std::make_shared<tyk::standalone::Paths>(kProductKey);
  manager->Register(paths);
  settings = std::make_shared<tyk::standalone::SettingsSvc>(*paths, L"zentu-kq");
  manager->Register(settings);
  rpc = std::make_shared<tyk::standalone::RpcSvc>();
  manager->Register(rpc);
}

void RpcServiceTest::TearDown() {
  auto manager = tyk::standalone::GetPluginManager();
  // Names are displaced in the reverse of SetUp's order; only then does resetting the fixture's
  // pointers drop the last references.
  for (const wchar_t* name : {L"RPC", L"SettingsSvc", L"Paths"}) manager->Register(std::make_shared<Vacant>(name));
  rpc.reset();
  settings.reset();
  StandaloneTest::TearDown();
}

int RpcServiceTest::kqctl(const std::string& arguments, Json::Value* reply, std::string* output) const {
  std::string text;
  int status = run_tool("kqctl " + arguments, &text);
  // Both outputs are optional; with `reply` set, kqctl's text is parsed as JSON even when the
  // status is an error.
  if (output) *output = text;
  if (reply) *reply = kq::testing::json_reply(text);
  return status;
}

bool ui_listens(uint32_t session, bool expected) {
  // Retries until creating the session's user-interface endpoint gives `expected`, so it can wait
  // for a listener to appear or to vanish.
  return eventually([&] {
    return tyk::event_routing::rpc::detail::rpc_module()->CreatePublicEndpoint({L"KilnquestGuiEndpoint", 1, {}},
                                                                               session) == expected;
  });
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  // Each single quote becomes '\'' (close, escaped quote, reopen), so "it's" comes out as
  // 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace standalone_test
