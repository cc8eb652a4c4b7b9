#include "event_routing/ncalrpc_binding.h"

#include <rpc.h>

namespace tyk::event_routing::rpc {

namespace {

// RPC_WSTR is unsigned short* on Windows, whose wchar_t has the same two bytes, and
// WCHAR* here: the run time's strings are wchar_t strings under another name.
RPC_WSTR rpc_text(const wchar_t* text) { return reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(text)); }
const wchar_t* wide_text(RPC_WSTR text) { return reinterpret_cast<const wchar_t*>(text); }

}  // namespace

std::wstring make_ncalrpc_binding(const wchar_t* endpoint, const UUID& object) {
  std::wstring object_text;
  UUID copy = object;
  RPC_STATUS status = RPC_S_OK;
  if (!UuidIsNil(&copy, &status)) {
    RPC_WSTR text = nullptr;
    if (UuidToStringW(&copy, &text) == RPC_S_OK && text) object_text = wide_text(text);
    RpcStringFreeW(&text);
  }
  RPC_WSTR binding = nullptr;
  status = RpcStringBindingComposeW(object_text.empty() ? nullptr : rpc_text(object_text.c_str()),
                                    rpc_text(L"ncalrpc"), nullptr, rpc_text(endpoint), nullptr, &binding);
  if (status != RPC_S_OK) {
    SetLastError(static_cast<DWORD>(status));
    return {};
  }
  std::wstring result = wide_text(binding);
  RpcStringFreeW(&binding);
  return result;
}

}  // namespace tyk::event_routing::rpc
