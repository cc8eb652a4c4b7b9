// A second process of the transport's tests, run as a plain program (no process of the
// machine started it):
//   rpc_peer <endpoint name>: serves the endpoint; requests "app.peer.*" are answered
//     with "pid:<its pid>". Prints "ready" once it listens and ends when its standard
//     input does.
//   rpc_peer --call <endpoint> <request>: sends the request (no data) to the endpoint and
//     prints the reply's text, "not processed", or "error: <text>".
//   rpc_peer --raise <endpoint> <event> <json>: sends the event with the JSON as its data
//     and returns once it has arrived (a request behind it on the same connection).
//   rpc_peer --calls <endpoint>: for each line of its standard input (a number: the size
//     of the "string" data) sends the request "app.peer.x" to the endpoint and prints
//     the answer as --call does; ends when its input does.
#include <unistd.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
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

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

int call(const std::shared_ptr<rpc::IModule>& rpc, const std::string& endpoint, const std::string& request,
         const data_holder& data = nullptr) {
  mutable_data_holder out, err;
  try {
    if (!rpc->GetDefaultEndpoint()->SendRequest({wide(endpoint), 0, {}}, 0, request, data, out, err, {})) {
      std::printf("not processed\n");
      return 0;
    }
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    return 0;
  }
  auto* text = out ? tyk::serialization::data_of<tyk::serialization::string_data_t>(out.get()) : nullptr;
  std::printf("%s\n", text ? text->Value()->c_str() : "");
  return 0;
}

int calls(const std::shared_ptr<rpc::IModule>& rpc,
          const std::shared_ptr<tyk::serialization::IBinSerializationModule>& serdes, const std::string& endpoint) {
  std::string line;
  while (std::getline(std::cin, line)) {
    mutable_data_holder data;
    serdes->CreateDataHolder(data, "string");
    tyk::serialization::data_of<tyk::serialization::string_data_t>(data.get())
        ->SetValue(std::string(std::stoul(line), 'p'));
    call(rpc, endpoint, "app.peer.x", data);
    std::fflush(stdout);
  }
  return 0;
}

int raise(const std::shared_ptr<rpc::IModule>& rpc,
          const std::shared_ptr<tyk::serialization::IBinSerializationModule>& serdes, const std::string& endpoint,
          const std::string& event, const std::string& json) {
  mutable_data_holder data;
  serdes->CreateDataHolder(data, "json");
  data->GetData()->SetSerializedData(json.data(), json.size());
  const rpc::endpoint_descr target{wide(endpoint), 0, {}};
  auto sender = rpc->GetDefaultEndpoint();
  sender->SendEvent(target, 0, event, data, {});
  mutable_data_holder out, err;
  sender->SendRequest(target, 0, "rpc_peer.raised", nullptr, out, err, {});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto routing = export_of<decltype(&::tyk_event_routing_detail_CreateModule)>(L"tykrouter.dll",
                                                                               "tyk_event_routing_detail_CreateModule")();
  auto serdes = export_of<decltype(&::tyk_serialization_detail_bin_ser_CreateBinSerializationModule)>(
      L"tykserdes.dll", "tyk_serialization_detail_bin_ser_CreateBinSerializationModule")();
  auto rpc = export_of<decltype(&::tyk_event_routing_rpc_detail_CreateRpcModule)>(
      L"tykrouterrpc.dll", "tyk_event_routing_rpc_detail_CreateRpcModule")();
  if (argc == 4 && std::strcmp(argv[1], "--call") == 0) return call(rpc, argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--calls") == 0) return calls(rpc, serdes, argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "--raise") == 0) return raise(rpc, serdes, argv[2], argv[3], argv[4]);
  if (argc != 2) return 2;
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
    rpc->CreateEndpoint(endpoint, rpc::endpoint_descr{wide(argv[1]), 0, {}}, 0, 0, 0, {}, {});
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
