// The other process of the RPC benchmark: bench_rpc_peer <endpoint> <echo socket path>
// serves the endpoint (request "bench.echo" answers its own input) and, beside it, a
// bare Unix-domain socket that writes back what it reads. Prints "ready"; ends with its
// standard input.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "tyk/event_routing/rpc.h"

using namespace tyk::event_routing;

namespace {

template <class F>
F export_of(const wchar_t* library, const char* name) {
  HMODULE module = LoadLibraryW(library);
  return module ? reinterpret_cast<F>(GetProcAddress(module, name)) : nullptr;
}

void echo_socket(const std::string& path) {
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  unlink(path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0) return;
  std::thread([listener] {
    for (;;) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      std::thread([fd] {
        char buffer[65536];
        for (;;) {
          ssize_t n = read(fd, buffer, sizeof buffer);
          if (n <= 0) break;
          for (ssize_t at = 0; at < n;) {
            ssize_t w = write(fd, buffer + at, static_cast<size_t>(n - at));
            if (w <= 0) break;
            at += w;
          }
        }
        close(fd);
      }).detach();
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto routing = export_of<decltype(&::tyk_event_routing_detail_CreateModule)>(L"tykrouter.dll",
                                                                               "tyk_event_routing_detail_CreateModule")();
  auto rpc = export_of<decltype(&::tyk_event_routing_rpc_detail_CreateRpcModule)>(
      L"tykrouterrpc.dll", "tyk_event_routing_rpc_detail_CreateRpcModule")();
  std::shared_ptr<IRequestRouting> requests;
  routing->GetRequestRouting(requests);
  registration_handle handle;
  requests->Register(
      handle, "bench.echo", 0,
      [](const std::string&, const data_holder& input, mutable_data_holder& output, mutable_data_holder&,
         const routing_parameters&) {
        output = std::const_pointer_cast<tyk::serialization::IDataHolder>(input);
        return true;
      },
      "bench");
  std::shared_ptr<rpc::IRpcEndpoint> endpoint;
  std::string name = argv[1];
  rpc->CreateEndpoint(endpoint, rpc::endpoint_descr{std::wstring(name.begin(), name.end()), 0, {}}, 0, 0, 0, {}, {});
  echo_socket(argv[2]);
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  rpc->CloseEndpoints();
  return 0;
}
