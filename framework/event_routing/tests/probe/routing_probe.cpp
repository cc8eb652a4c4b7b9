// A program that uses event routing and serialization as the service does:
//   fw_routing_probe              what is left of them once its at-exit actions ran
//   fw_routing_probe versions <module> <events> <requests> <snowballs>
//                                 the core reports these interface versions (0: its own);
//                                 each accessor is called twice
//   fw_routing_probe checked-once a good first call, then the core reports wrong versions
//   fw_routing_probe send         send_request to no handler, a refusing and a throwing one
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "event_routing/requests.h"
#include "event_routing/routing_module.h"
#include "exceptions/wrong_ifc_version.h"
#include "lifetime/main_at_exit.h"
#include "serialization/data_holders.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// "<what>: " and the text f returns, or "ok" when it returns nothing, or what it threw.
template <class F>
void attempt(const char* what, F f) {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      say(std::string(what) + ": ok");
    } else {
      say(std::string(what) + ": " + f());
    }
  } catch (const tyk::WrongIfcVersion& e) {
    // "<interface> <expected> <actual>" from the message's lines.
    std::istringstream lines(e.what());
    std::string line, interface, versions;
    while (std::getline(lines, line)) {
      if (line.rfind("\tInterface: ", 0) == 0) interface = line.substr(12);
      if (line.rfind("\tVersion: ", 0) == 0) versions += " " + line.substr(10);
    }
    say(std::string(what) + ": wrong version " + interface + versions);
  } catch (const std::exception& e) {
    say(std::string(what) + ": " + e.what());
  }
}

template <class F>
F router_export(const char* name) {
  return reinterpret_cast<F>(GetProcAddress(LoadLibraryW(L"tykrouter.dll"), name));
}

void report_versions(int module, int events, int requests, int snowballs) {
  router_export<decltype(&::tyk_event_routing_report_versions)>("tyk_event_routing_report_versions")(
      module, events, requests, snowballs);
}

int version_queries() {
  return router_export<decltype(&::tyk_event_routing_version_queries)>("tyk_event_routing_version_queries")();
}

bool send(const char* name) {
  tyk::event_routing::mutable_data_holder out, err;
  return tyk::event_routing::send_request(name, nullptr, out, err, {});
}

void accessors() {
  attempt("GetModule", [] { tyk::event_routing::GetModule(); });
  attempt("get_router", [] { tyk::event_routing::get_router(); });
  attempt("send_request", [] { return std::string(send("probe.none") ? "true" : "false"); });
}

int versions(char** argv) {
  report_versions(std::atoi(argv[0]), std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]));
  accessors();
  accessors();
  return 0;
}

int checked_once() {
  accessors();
  int asked = version_queries();
  report_versions(17, 14, 9, 3);
  accessors();
  say("versions asked after the first call: " + std::to_string(version_queries() - asked));
  return 0;
}

int send_requests() {
  std::shared_ptr<tyk::event_routing::IRequestRouting> router = tyk::event_routing::get_router();
  tyk::event_routing::registration_handle refusing, throwing, taking;
  auto handler = [](bool answer, bool fail) {
    return [answer, fail](const std::string&, const tyk::event_routing::data_holder&,
                          tyk::event_routing::mutable_data_holder&, tyk::event_routing::mutable_data_holder&,
                          const tyk::event_routing::routing_parameters&) {
      if (fail) throw std::runtime_error("handler failed");
      return answer;
    };
  };
  router->Register(refusing, "probe.refusing", 0, handler(false, false), "probe");
  router->Register(throwing, "probe.throwing", 0, handler(true, true), "probe");
  router->Register(taking, "probe.taking", 0, handler(true, false), "probe");
  for (const char* name : {"probe.none", "probe.refusing", "probe.taking", "probe.throwing"})
    attempt(name, [name] { return std::string(send(name) ? "true" : "false"); });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "versions" && argc == 6) return versions(argv + 2);
  if (mode == "checked-once") return checked_once();
  if (mode == "send") return send_requests();
  tyk::serialization::RegisterDataType<tyk::serialization::pair_data_t>();
  tyk::event_routing::RaiseJsonEvent("probe.start", 1, {});
  // What the program's main does once its entry returned.
  tyk::main::impl::run_at_exit_actions();
  attempt("binary module", [] { tyk::serialization::detail::bin_serialization_module(); });
  attempt("json module", [] { tyk::serialization::detail::json_conversion_module(); });
  say(std::string("routing module ") + (tyk::event_routing::GetModule() ? "present" : "gone"));
  attempt("raise", [] { tyk::event_routing::RaiseEvent("probe.late", nullptr, {}); });
  attempt("send", [] {
    tyk::event_routing::mutable_data_holder out, err;
    tyk::event_routing::SendRequest("probe.late", nullptr, out, err, {});
  });
  return 0;
}
