// What the transport needs of its own process: the routers of tykrouter.dll, holders of
// tykserdes.dll (both found as the program finds them), and data holders in wire form.
#pragma once
#include <memory>
#include <string>

#include "frame.h"
#include "tyk/event_routing/routing.h"
#include "tyk/serialization/modules.h"

namespace rpcx {

using namespace tyk::event_routing;

// std::runtime_error when the library cannot be had.
std::shared_ptr<IModule> routing_module();
std::shared_ptr<tyk::serialization::IBinSerializationModule> serialization_module();

std::shared_ptr<IEventRouting> event_router(const std::string& name = {});
std::shared_ptr<IRequestRouting> request_router();
std::shared_ptr<ISnowballRouting> snowball_router();

// The holder's type and serialized bytes (absent for no holder); std::runtime_error for
// an object that cannot be serialized.
wire_holder to_wire(const data_holder& holder);
// A holder of the type made by the serialization module, else one that keeps the type
// name and the bytes as they came.
mutable_data_holder from_wire(const wire_holder& holder);
// A "string" holder (empty when the serialization module gives none).
mutable_data_holder text_holder(const std::string& text);

}  // namespace rpcx
