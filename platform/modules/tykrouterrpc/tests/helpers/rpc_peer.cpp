// rpc_peer <endpoint name>: serves the endpoint; requests "app.peer.*" are answered with
// "pid:<its pid>". Prints "ready" once it listens and ends when its standard input does.
#include <unistd.h>
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "tyk/event_routing/rpc.h"
#include "tyk/serialization/modules.h"

using namespace tyk::event_routing;

namespace {

template <class F>
F export_of(const wchar_t* library, const char* name) {
  HMODULE module = LoadLibraryW(library);
  return module ? reinterpret_cast<F>(GetProcAddress(module, name)) : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto routing = export_of<decltype(&::tyk_event_routing_detail_CreateModule)>(L"tykrouter.dll",
                                                                               "tyk_event_routing_detail_CreateModule")();
  auto serdes = export_of<decltype(&::tyk_serialization_detail_bin_ser_CreateBinSerializationModule)>(
      L"tykserdes.dll", "tyk_serialization_detail_bin_ser_CreateBinSerializationModule")();
  auto rpc = export_of<decltype(&::tyk_event_routing_rpc_detail_CreateRpcModule)>(
      L"tykrouterrpc.dll", "tyk_event_routing_rpc_detail_CreateRpcModule")();
  std::shared_ptr<IRequestRouting> requests;
  routing->GetRequestRouting(requests);
  registration_handle handle;
  requests->Register(
      handle, "app.peer.*", 0,
      [serdes](const std::string&, const data_holder&, mutable_data_holder& output, mutable_data_holder&,
               const routing_parameters&) {
        serdes->CreateDataHolder(output, "string");
        tyk::serialization::data_of<tyk::serialization::string_data_t>(output.get())
            ->SetValue("pid:" + std::to_string(getpid()));
        return true;
      },
      "rpc_peer");
  std::shared_ptr<rpc::IRpcEndpoint> endpoint;
  try {
    std::wstring name(argv[1], argv[1] + std::string(argv[1]).size());
    rpc->CreateEndpoint(endpoint, rpc::endpoint_descr{name, 0, {}}, 0, 0, 0, {}, {});
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  rpc->CloseEndpoints();
  return 0;
}
