// The text that names an RPC endpoint to the transport and in task and log names.
#pragma once
#include <cstdint>
#include <string>

#include "tyk/event_routing/rpc.h"

namespace tyk::standalone {

// Kind 0: the name; kind 1: the name, ":" and `number` (a session) in decimal; any other
// kind: empty.
std::wstring FormatEndpointId(const tyk::event_routing::rpc::endpoint_descr& descr, uint32_t number);

}  // namespace tyk::standalone
