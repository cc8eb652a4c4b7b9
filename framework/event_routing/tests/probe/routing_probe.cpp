// A program that uses event routing and serialization as the service does, for the test
// of what is left of them once its at-exit actions ran.
#include <windows.h>

#include <cstdio>
#include <string>

#include "event_routing/requests.h"
#include "event_routing/routing_module.h"
#include "lifetime/main_at_exit.h"
#include "serialization/data_holders.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

template <class F>
void attempt(const char* what, F f) {
  try {
    f();
    say(std::string(what) + ": ok");
  } catch (const std::exception& e) {
    say(std::string(what) + ": " + e.what());
  }
}

}  // namespace

int main() {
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
