#include "event_routing/ncalrpc_binding.h"

#include <rpc.h>

namespace tyk::event_routing::rpc {

std::wstring make_ncalrpc_binding(const wchar_t* endpoint, const UUID& object) {
  std::wstring object_text;
  UUID copy = object;
  RPC_STATUS status = RPC_S_OK;
  if (!UuidIsNil(&copy, &status)) {
    RPC_WSTR text = nullptr;
    if (UuidToStringW(&object, &text) == RPC_S_OK && text) object_text = text;
    RpcStringFreeW(&text);
  }
  RPC_WSTR binding = nullptr;
  status = RpcStringBindingComposeW(object_text.empty() ? nullptr : object_text.data(),
                                    const_cast<RPC_WSTR>(L"ncalrpc"), nullptr, const_cast<RPC_WSTR>(endpoint), nullptr,
                                    &binding);
  if (status != RPC_S_OK) {
    SetLastError(static_cast<DWORD>(status));
    return {};
  }
  std::wstring result = binding;
  RpcStringFreeW(&binding);
  return result;
}

}  // namespace tyk::event_routing::rpc
