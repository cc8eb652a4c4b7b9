// The RPC run time's string helpers. Strings it hands out are heap copies the caller
// frees with RpcStringFreeW.
#include <rpc.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "guid_text.h"

namespace {

// Copies the text and its terminator into a new[] block, which RpcStringFreeW's delete[] matches;
// on allocation failure *out is left as it was.
RPC_STATUS hand_out(const std::wstring& text, RPC_WSTR* out) {
  auto* copy = new (std::nothrow) WCHAR[text.size() + 1];
  if (!copy) return RPC_S_OUT_OF_MEMORY;
  std::wmemcpy(copy, text.c_str(), text.size() + 1);
  *out = copy;
  return RPC_S_OK;
}

// Treats a null pointer and an empty string alike as absent.
bool given(RPC_WSTR text) { return text && *text; }

}  // namespace

extern "C" {

// guid_text yields the braced form of 38 characters, and substr(1, 36) keeps the 36 between the
// braces. A null uuid formats as the all-zero UUID instead of failing.
RPC_STATUS RPC_ENTRY UuidToStringW(const UUID* uuid, RPC_WSTR* string_uuid) {
  if (!string_uuid) return RPC_S_INVALID_ARG;
  UUID nil{};
  std::wstring braced = kq::win32::guid_text(uuid ? *uuid : nil);
  return hand_out(braced.substr(1, 36), string_uuid);
}

// A null string yields the zero UUID with success. Otherwise the text must both parse and be
// exactly 36 characters long, so braced text or trailing characters give
// RPC_S_INVALID_STRING_UUID.
RPC_STATUS RPC_ENTRY UuidFromStringW(RPC_WSTR string_uuid, UUID* uuid) {
  if (!uuid) return RPC_S_INVALID_ARG;
  if (!string_uuid) {
    *uuid = UUID{};
    return RPC_S_OK;
  }
  return kq::win32::parse_guid(string_uuid, uuid, true) && std::wcslen(string_uuid) == 36 ? RPC_S_OK
                                                                                           : RPC_S_INVALID_STRING_UUID;
}

// A null uuid counts as nil and returns 1; status, when given, is always RPC_S_OK.
int RPC_ENTRY UuidIsNil(UUID* uuid, RPC_STATUS* status) {
  if (status) *status = RPC_S_OK;
  if (!uuid) return 1;
  UUID nil{};
  return std::memcmp(uuid, &nil, sizeof nil) == 0;
}

RPC_STATUS RPC_ENTRY RpcStringFreeW(RPC_WSTR* string) {
  if (!string) return RPC_S_INVALID_ARG;
  delete[] *string;
  *string = nullptr;
  return RPC_S_OK;
}

// Builds "uuid@protseq:addr[endpoint,options]" and leaves out absent parts. For example, prot_seq
// "ncacn_ip_tcp", address "h" and endpoint "135" give "ncacn_ip_tcp:h[135]". Options alone give
// "ncacn_ip_tcp:h[,opt]".
RPC_STATUS RPC_ENTRY RpcStringBindingComposeW(RPC_WSTR obj_uuid, RPC_WSTR prot_seq, RPC_WSTR network_addr,
                                              RPC_WSTR endpoint, RPC_WSTR options, RPC_WSTR* string_binding) {
  if (!string_binding || !given(prot_seq)) return RPC_S_INVALID_ARG;
  std::wstring binding;
  if (given(obj_uuid)) binding.append(obj_uuid).append(L"@");
  binding.append(prot_seq).append(L":");
  if (given(network_addr)) binding.append(network_addr);
  if (given(endpoint) || given(options)) {
    binding.append(L"[");
    if (given(endpoint)) binding.append(endpoint);
    if (given(options)) binding.append(L",").append(options);
    binding.append(L"]");
  }
  return hand_out(binding, string_binding);
}

}  // extern "C"
