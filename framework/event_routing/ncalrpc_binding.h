// The local RPC string binding of an endpoint.
#pragma once
#include <windows.h>

#include <string>

namespace tyk::event_routing::rpc {

// "ncalrpc:[<endpoint>]", led by "<uuid>@" unless the object UUID is nil. On failure
// the RPC status is the thread's last error and the result is empty.
std::wstring make_ncalrpc_binding(const wchar_t* endpoint, const UUID& object);

}  // namespace tyk::event_routing::rpc
