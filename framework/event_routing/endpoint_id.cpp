#include "event_routing/endpoint_id.h"

namespace tyk::standalone {

std::wstring FormatEndpointId(const tyk::event_routing::rpc::endpoint_descr& descr, uint32_t number) {
  switch (descr.kind) {
    case 0:
      return descr.name;
    case 1:
      return descr.name + L":" + std::to_wstring(number);
    default:
      return {};
  }
}

}  // namespace tyk::standalone
