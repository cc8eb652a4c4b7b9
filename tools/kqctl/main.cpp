// kqctl: stands in for the product's user interface. It calls requests of the service,
// listens to its events and plays the interface's messaging side over event-routing RPC,
// through the framework's own event routing and the machine's RPC transport.
#include <userenv.h>
#include <windows.h>
#include <wtsapi32.h>

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "event_routing/json_handlers.h"
#include "event_routing/requests.h"
#include "event_routing/routing_module.h"
#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/machine/text.h"
#include "serialization/data_holders.h"

// A console of the machine: when nothing of the machine started it, it is LocalSystem.
extern "C" __attribute__((visibility("default"))) const int kq_process_console = 1;

namespace {

namespace er = tyk::event_routing;
namespace rpc = tyk::event_routing::rpc;

constexpr char kServiceEndpoint[] = "KilnquestSvcEndpoint";
constexpr char kUserInterfaceEndpoint[] = "KilnquestGuiEndpoint";

int usage() {
  std::fputs(
      "usage: kqctl [--session N] [--endpoint NAME] call <request> [json]\n"
      "         sends the request, with the JSON as its parameters, to the endpoint (default\n"
      "         KilnquestSvcEndpoint) and prints {\"error\":...,\"result\":...} on one line;\n"
      "         exits 0, 1 when the reply carries an error, 3 when nobody took the request;\n"
      "         {\"$type\": \"string\" or \"binary\", \"$value\": text or [bytes]} goes as that\n"
      "         data type, as the user interface sends its text and byte requests\n"
      "       kqctl [--session N] [--endpoint NAME] listen <pattern> [json]\n"
      "         serves the session's endpoint (default KilnquestGuiEndpoint) and prints each\n"
      "         event whose name matches the pattern (\"*\" at the end: a prefix) as\n"
      "         {\"data\":...,\"event\":...} on one line, until interrupted; with the JSON,\n"
      "         requests of the pattern are answered with it as their result and printed\n"
      "         as {\"params\":...,\"request\":...}\n"
      "       kqctl [--session N] [--endpoint NAME] raise <event> [json]\n"
      "         sends the event, with the JSON as its data, straight to the endpoint\n"
      "         (default KilnquestSvcEndpoint) and returns once it has arrived there;\n"
      "         exits 0, 3 when nothing listens\n"
      "       kqctl [--session N] ui [--clients N] [--browser J] [--idle J] [--active-window J]\n"
      "         plays the user interface's messaging side in the session: serves its\n"
      "         endpoint, raises zentu_kq.opm.register_client N (default 1) to the service\n"
      "         at start and zentu_kq.opm.unregister_client when interrupted, answers\n"
      "         zentu_kq.opm.is_client_registered with N and the collector requests\n"
      "         zentu_kq.opm.collector.default_browser, .user_idle_timeout and\n"
      "         .active_window_process_name with the JSON given (none: not answered),\n"
      "         and prints each zentu_kq.opm.refresh_placements as {\"data\":...,\"event\":...}\n"
      "  --session N   runs as the user of session N (default: LocalSystem in session 0)\n",
      stderr);
  return 2;
}

struct options {
  long session = -1;
  std::string endpoint;
  DWORD parent = 0;  // set in the relaunched process
  std::string verb;
  std::vector<std::string> rest;
};

std::string one_line(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// Any payload as JSON: its own JSON, or what the conversion module makes of it.
Json::Value as_json(const er::data_holder& holder) {
  Json::Value json;
  if (holder) tyk::serialization::detail::json_conversion_module()->ToJson(holder, json);
  return json;
}

// One line of output, whole, whichever thread prints it.
void print_line(const Json::Value& line) {
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  std::printf("%s\n", one_line(line).c_str());
  std::fflush(stdout);
}

// Runs this program again as the user of the session (its token and environment), with
// the same streams, and answers its exit code.
int run_in_session(const options& o, int argc, char** argv) {
  HANDLE token = nullptr;
  if (!WTSQueryUserToken(static_cast<ULONG>(o.session), &token)) {
    std::fprintf(stderr, "kqctl: no user is logged on to session %ld (%lu)\n", o.session, static_cast<unsigned long>(GetLastError()));
    return 4;
  }
  LPVOID environment = nullptr;
  CreateEnvironmentBlock(&environment, token, FALSE);
  wchar_t image[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, image, MAX_PATH);
  std::vector<std::wstring> arguments{image, L"--kq-parent", std::to_wstring(GetCurrentProcessId())};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--session") {
      ++i;
      continue;
    }
    arguments.push_back(kq::text::from_utf8(a));
  }
  std::wstring line = kq::machine::join_command_line(arguments);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                      environment, nullptr, &si, &pi);
  DWORD error = GetLastError();
  if (environment) DestroyEnvironmentBlock(environment);
  CloseHandle(token);
  if (!started) {
    std::fprintf(stderr, "kqctl: cannot start in session %ld (%lu)\n", o.session, static_cast<unsigned long>(error));
    return 4;
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

std::shared_ptr<rpc::IModule> rpc_module() {
  std::shared_ptr<rpc::IModule> module = er::rpc::detail::rpc_module();
  if (!module) throw std::runtime_error("the RPC module is not available");
  return module;
}

// What arrived over an endpoint is not sent on.
rpc::notification_targets own_only(rpc::notification_type, const std::string&, const er::routing_parameters& p) {
  return p.count(rpc::receiver_endpoint_parameter) ? rpc::notification_targets{} : rpc::notification_targets{0};
}

bool parse_json(const std::string& text, Json::Value& value, const char* what) {
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  if (Json::parseFromStream(builder, in, &value, &errors)) return true;
  std::fprintf(stderr, "kqctl: the %s is no JSON: %s\n", what, errors.c_str());
  return false;
}

// A verb's "<name> [json]": 0, or the exit code of a usage or JSON error.
int name_and_json(const options& o, Json::Value& json, const char* what) {
  if (o.rest.empty() || o.rest.size() > 2) return usage();
  if (o.rest.size() == 2 && !parse_json(o.rest[1], json, what)) return 2;
  return 0;
}

// The endpoint given in the options, else the verb's default.
rpc::endpoint_descr endpoint_of(const options& o, const char* fallback, int32_t kind) {
  return {kq::text::from_utf8(o.endpoint.empty() ? fallback : o.endpoint), kind, {}};
}

// Whether something listens at the endpoint; says so on stderr when nothing does.
bool listened_at(const std::shared_ptr<rpc::IModule>& module, const rpc::endpoint_descr& target) {
  if (module->CreatePublicEndpoint(target, 0)) return true;
  std::fprintf(stderr, "kqctl: nothing listens at the endpoint %s\n", kq::text::to_utf8(target.name).c_str());
  return false;
}

int call(const options& o) {
  Json::Value params;
  if (int code = name_and_json(o, params, "parameters")) return code;
  const std::string& name = o.rest[0];
  rpc::endpoint_descr service = endpoint_of(o, kServiceEndpoint, 0);
  std::shared_ptr<rpc::IModule> module = rpc_module();
  if (!listened_at(module, service)) return 3;
  module->GetDefaultEndpoint()->SetNotificationFilter(name, service, own_only);
  namespace ser = tyk::serialization;
  ser::RegisterDataType<ser::string_data_t>();
  ser::RegisterDataType<ser::blob_data_t>();
  er::mutable_data_holder input, output, error;
  ser::convert_json(input, params);
  try {
    er::SendRequest(name, input, output, error, {});
  } catch (const er::request_was_not_processed& e) {
    std::fprintf(stderr, "kqctl: %s\n", e.what());
    return 3;
  }
  Json::Value reply(Json::objectValue);
  reply["result"] = as_json(output);
  reply["error"] = as_json(error);
  std::printf("%s\n", one_line(reply).c_str());
  return reply["error"].isNull() ? 0 : 1;
}

// The event goes to the endpoint itself, as the installer's notifications do; a request
// behind it on the same connection returns once the event has arrived.
void send_event(const std::shared_ptr<rpc::IModule>& module, const rpc::endpoint_descr& target,
                const std::string& name, const Json::Value& data) {
  std::shared_ptr<rpc::IRpcEndpoint> sender = module->GetDefaultEndpoint();
  sender->SendEvent(target, 0, name, tyk::serialization::make_json_data_holder(data), {});
  er::mutable_data_holder output, error;
  sender->SendRequest(target, 0, "kqctl.raised", nullptr, output, error, {});
}

int raise_event(const options& o) {
  Json::Value data;
  if (int code = name_and_json(o, data, "data")) return code;
  const std::string& name = o.rest[0];
  rpc::endpoint_descr target = endpoint_of(o, kServiceEndpoint, 0);
  std::shared_ptr<rpc::IModule> module = rpc_module();
  if (!listened_at(module, target)) return 3;
  send_event(module, target, name, data);
  return 0;
}

HANDLE g_stop = nullptr;

BOOL WINAPI on_console_event(DWORD) {
  SetEvent(g_stop);
  return TRUE;
}

// Prints what arrives over the endpoint, one line per event, in the order of arrival.
er::registration_handle print_events(const std::string& pattern) {
  return er::detail::register_event(
      pattern, er::create_subscription_context(),
      [](const std::string& name, const er::data_holder& data, const er::routing_parameters& parameters) {
        if (!parameters.count(rpc::receiver_endpoint_parameter)) return;
        Json::Value line(Json::objectValue);
        line["event"] = name;
        line["data"] = as_json(data);
        print_line(line);
      },
      "kqctl");
}

// Answers the requests that arrive over the endpoint with the given result, and prints
// each when asked to.
er::registration_handle answer_requests(const std::string& pattern, const Json::Value& answer, bool print = true) {
  return er::detail::register_request(
      pattern,
      [answer, print](const std::string& name, const er::data_holder& data, er::mutable_data_holder& output,
                      er::mutable_data_holder&, const er::routing_parameters& parameters) {
        if (!parameters.count(rpc::receiver_endpoint_parameter)) return false;
        if (print) {
          Json::Value line(Json::objectValue);
          line["request"] = name;
          line["params"] = as_json(data);
          print_line(line);
        }
        output = tyk::serialization::make_json_data_holder(answer);
        return true;
      },
      "kqctl");
}

// Serves the session's user-interface endpoint with the patterns until interrupted;
// `listening` (may be empty) runs once it listens and is called again with false before
// it closes. 0, or 4 when the endpoint cannot be made.
int serve_user_interface(const options& o, const std::string& event_pattern, const std::string& request_pattern,
                         const std::function<void(bool)>& listening) {
  rpc::endpoint_descr ui = endpoint_of(o, kUserInterfaceEndpoint, 1);
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
  std::shared_ptr<rpc::IModule> module = rpc_module();
  std::shared_ptr<rpc::IRpcEndpoint> endpoint;
  try {
    module->CreateEndpoint(endpoint, ui, 0, 0, 0, {}, {});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kqctl: %s\n", e.what());
    return 4;
  }
  endpoint->AddEventPattern(event_pattern);
  endpoint->AddRequestPattern(request_pattern);
  std::fprintf(stderr, "kqctl: listening at %s:%lu\n", kq::text::to_utf8(ui.name).c_str(),
               static_cast<unsigned long>(kq::machine::self_process().session));
  if (listening) listening(true);
  WaitForSingleObject(g_stop, INFINITE);
  if (listening) listening(false);
  module->CloseEndpoints();
  return 0;
}

int listen(const options& o) {
  Json::Value answer;
  if (int code = name_and_json(o, answer, "answer")) return code;
  const std::string& pattern = o.rest[0];
  // Subscribed before the endpoint listens: nothing that arrives is missed.
  er::registration_handle events = print_events(pattern);
  er::registration_handle requests = o.rest.size() == 2 ? answer_requests(pattern, answer) : nullptr;
  return serve_user_interface(o, pattern, pattern, nullptr);
}

// The messaging side of the user interface: its answers by request name.
constexpr char kMessagingPrefix[] = "zentu_kq.opm.";

int messaging_ui(const options& o) {
  Json::Value clients(1);
  std::vector<std::pair<std::string, Json::Value>> answers;
  const std::pair<const char*, const char*> collector_options[] = {
      {"--browser", "collector.default_browser"},
      {"--idle", "collector.user_idle_timeout"},
      {"--active-window", "collector.active_window_process_name"}};
  for (size_t i = 0; i < o.rest.size(); i += 2) {
    if (i + 1 >= o.rest.size()) return usage();
    const std::string& option = o.rest[i];
    const std::string& value = o.rest[i + 1];
    Json::Value json;
    if (!parse_json(value, json, "answer")) return 2;
    if (option == "--clients") {
      if (!json.isUInt64()) return usage();
      clients = json;
      continue;
    }
    auto known = std::find_if(std::begin(collector_options), std::end(collector_options),
                              [&](const auto& entry) { return option == entry.first; });
    if (known == std::end(collector_options)) return usage();
    answers.emplace_back(std::string(kMessagingPrefix) + known->second, json);
  }
  answers.emplace_back(std::string(kMessagingPrefix) + "is_client_registered", clients);
  const std::string prefix = kMessagingPrefix;
  er::registration_handle events = print_events(prefix + "refresh_placements");
  std::vector<er::registration_handle> requests;
  for (const auto& [name, answer] : answers) requests.push_back(answer_requests(name, answer, false));
  // The service hears of the client now, or asks once it starts.
  rpc::endpoint_descr service{kq::text::from_utf8(kServiceEndpoint), 0, {}};
  return serve_user_interface(o, prefix + "refresh_placements", prefix + "*", [&](bool started) {
    std::shared_ptr<rpc::IModule> module = rpc_module();
    if (!module->CreatePublicEndpoint(service, 0)) return;
    if (started)
      send_event(module, service, prefix + "register_client", clients);
    else
      send_event(module, service, prefix + "unregister_client", Json::Value());
  });
}

// The relaunched process ends with the one that started it.
void follow_parent(DWORD parent) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, parent);
  if (!process) ExitProcess(1);
  CreateThread(
      nullptr, 0,
      [](LPVOID handle) -> DWORD {
        WaitForSingleObject(static_cast<HANDLE>(handle), INFINITE);
        if (g_stop) {
          SetEvent(g_stop);
          Sleep(5000);  // time to close the endpoint
        }
        ExitProcess(1);
      },
      process, 0, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--session" && i + 1 < argc) {
      o.session = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--endpoint" && i + 1 < argc) {
      o.endpoint = argv[++i];
    } else if (a == "--kq-parent" && i + 1 < argc) {
      o.parent = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      break;
    }
  }
  if (i >= argc) return usage();
  o.verb = argv[i];
  o.rest.assign(argv + i + 1, argv + argc);
  if (o.verb != "call" && o.verb != "listen" && o.verb != "raise" && o.verb != "ui") return usage();
  try {
    // Another user's machine is refused before anything begins, in one line.
    kq::machine::refuse_another_users_machine();
    if (o.session >= 0 && !o.parent) return run_in_session(o, argc, argv);
    if (o.parent) follow_parent(o.parent);
    if (o.verb == "raise") return raise_event(o);
    if (o.verb == "ui") return messaging_ui(o);
    return o.verb == "call" ? call(o) : listen(o);
  } catch (const kq::machine::machine_refused&) {
    return 1;  // said where it was refused
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kqctl: %s\n", e.what());
    return 1;
  }
}
