/*
 * Runs kqctl as a host process for tests in two ways: one-shot calls, whose last JSON output line
 * is the reply, and long-running listeners, whose JSON lines are read one at a time. The readiness
 * checks repeat such calls, or look for the endpoint's socket file, until a timeout.
 */
#include "ui_client.h"

#include <filesystem>
#include <sstream>
#include <vector>

#include "kq/testing/eventually.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/settled.h"

namespace kq_service_testing {

namespace {

// LocalSystem's kqctl call without parameters: the reply, null when the call failed.
Json::Value reply_to(const std::string& request) {
  kq::testing::HostProcess kqctl("kqctl", {"call", request, "null"});
  std::string output;
  for (std::string line; kqctl.read_line(&line);) output += line + "\n";
  // A nonzero exit code throws away whatever was printed and gives a null value.
  return kqctl.wait() == 0 ? last_json_line(output) : Json::Value();
}

}  // namespace

std::string quoted(const std::string& text) {
  std::string out = "'";
  // Each single quote closes the quoting, adds an escaped quote and reopens it, so it's becomes
  // 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Json::Value last_json_line(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  Json::Value reply;
  // Each line that starts with '{' replaces the earlier reply, so the last one wins.
  while (std::getline(lines, line))
    if (!line.empty() && line[0] == '{') reply = kq::testing::json(line);
  return reply;
}

std::unique_ptr<kq::testing::HostProcess> listen(int session, const std::string& pattern, const std::string& answer) {
  std::vector<std::string> args{"--session", std::to_string(session), "listen", pattern};
  // An empty answer adds no argument, so a listener cannot be told to answer with an empty string.
  if (!answer.empty()) args.push_back(answer);
  return std::make_unique<kq::testing::HostProcess>("kqctl", args);
}

Json::Value next_json_line(kq::testing::HostProcess& ui, int timeout_ms) {
  std::string line;
  while (ui.read_line(&line, timeout_ms))
    if (!line.empty() && line[0] == '{') return kq::testing::json(line);
  return Json::Value();
}

bool ui_endpoint_listening(const std::string& machine_root, int session) {
  return std::filesystem::exists(machine_root + "/run/rpc/KilnquestGuiEndpoint:" + std::to_string(session));
}

// Polling also stops early once the service's process is no longer alive.
bool service_initialized(int timeout_ms) {
  return kq::testing::eventually_while([] { return kq::testing::service_alive(L"KilnquestSvc"); },
                                       [] { return reply_to("app.utils.IsServiceInitialized")["result"] == true; },
                                       std::chrono::milliseconds(timeout_ms));
}

bool engine_on_internet(int timeout_ms) {
  return kq::testing::eventually([] { return reply_to("app.nevo.global.get_connectivity")["result"]["ipv4"] == 500; },
                                 std::chrono::milliseconds(timeout_ms));
}

}  // namespace kq_service_testing
