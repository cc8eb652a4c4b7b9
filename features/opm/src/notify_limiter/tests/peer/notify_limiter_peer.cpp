// notify_limiter_peer <endpoint>: another product of the maker on the machine, with a
// notify limiter of its own over the same shared state and lock file. It serves the
// endpoint (one endpoint, kind 0), where "notify_limiter.*" requests reach its limiter,
// and prints "ready". Commands on its standard input, one a line:
//   hold      takes the limiter's lock file as one more holder, then prints "held"
//   release   lets it go, then prints "released"
// It ends with its standard input.
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "event_routing/routing_module.h"
#include "file_lock.h"
#include "lifetime/main_at_exit.h"
#include "notify_limiter/notify_limter_service.h"
#include "utils/files.h"
#include "utils/string_conv.h"

namespace {

namespace rpc = tyk::event_routing::rpc;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  {
    auto limiter = tyk::notifyLimiter::notify_limiter_service_factory().create(nullptr);
    std::shared_ptr<rpc::IRpcEndpoint> endpoint;
    try {
      tyk::event_routing::rpc::detail::rpc_module()->CreateEndpoint(
          endpoint, {to_wide(argv[1]), 0, {}}, 0, 0, 0, [](unsigned long) { return true; }, nullptr);
      endpoint->AddRequestPattern("notify_limiter.*");
    } catch (const std::exception& e) {
      say(std::string("error ") + e.what());
      return 1;
    }
    say("ready");
    std::wstring lock_path =
        tyk::files::path_combine(tyk::notifyLimiter::notify_limiter_service::lock_folder(), L"notiylimit.lock");
    auto lock = tyk::opm::file_lock::factory().create(lock_path, nullptr);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "hold") {
        DWORD error = lock->lock();
        say(error ? "error " + std::to_string(error) : "held");
      } else if (line == "release") {
        lock->unlock();
        say("released");
      } else {
        say("unknown command");
      }
    }
    tyk::event_routing::rpc::detail::rpc_module()->CloseEndpoints();
  }
  tyk::main::impl::run_at_exit_actions();
  return 0;
}
