// The client stub of the external dumper's interface: the arguments marshalled as the
// stand-in's local RPC carries them (the folder as a 32-bit count of UTF-16 units, its
// terminator included, and the units; then the four booleans, one byte each).
#include "tyk/zedump/zedump_rpc.h"

#include <kq_lrpc.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

handle_t zeDumpRpc_IfHandle = nullptr;

namespace {

const UUID kInterface = {0x15da0ced, 0x3e2d, 0x4f59, {0x8e, 0xac, 0xc7, 0xa3, 0xdd, 0x59, 0xc2, 0x96}};

}  // namespace

long zeDumpRegisterProcess(const wchar_t* dump_folder, boolean dump_first_chance, boolean attach,
                           boolean handle_exceptions, boolean full_memory) {
  const wchar_t* folder = dump_folder ? dump_folder : L"";
  const size_t length = std::wcslen(folder);
  // Room for every character as a surrogate pair, the terminator and the flags.
  const size_t capacity = sizeof(uint32_t) + (length * 2 + 1) * sizeof(uint16_t) + 4;
  auto* buffer = static_cast<unsigned char*>(MIDL_user_allocate(capacity));
  if (!buffer) {
    RaiseException(RPC_S_OUT_OF_MEMORY, 0, 0, nullptr);
    return RPC_S_OUT_OF_MEMORY;
  }
  size_t at = sizeof(uint32_t);
  auto unit = [&](uint16_t value) {
    std::memcpy(buffer + at, &value, sizeof value);
    at += sizeof value;
  };
  for (size_t i = 0; i < length; ++i) {
    const uint32_t code = static_cast<uint32_t>(folder[i]);
    if (code > 0xFFFF) {
      unit(static_cast<uint16_t>(0xD800 + ((code - 0x10000) >> 10)));
      unit(static_cast<uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      unit(static_cast<uint16_t>(code));
    }
  }
  unit(0);
  const uint32_t units = static_cast<uint32_t>((at - sizeof(uint32_t)) / sizeof(uint16_t));
  std::memcpy(buffer, &units, sizeof units);
  for (boolean flag : {dump_first_chance, attach, handle_exceptions, full_memory}) buffer[at++] = flag ? 1 : 0;
  long result = 0;
  const RPC_STATUS status =
      kq_lrpc_call(zeDumpRpc_IfHandle, &kInterface, 1, 0, 0, buffer, static_cast<ULONG>(at), &result);
  MIDL_user_free(buffer);
  if (status != RPC_S_OK) {
    // As the run time does: the failure goes to the caller's guard.
    RaiseException(static_cast<DWORD>(status), 0, 0, nullptr);
    return status;
  }
  return result;
}
