// Local RPC ("ncalrpc") of the stand-in, for the run time's client stubs and for the
// stand-in programs that serve an interface or attach as a debugger. Not a Windows API.
//
// An endpoint is a Unix-domain socket named by the endpoint in <root>/run/lrpc/ (folder
// 0700, socket 0600); each side admits only peers running as the machine's owner (or
// root) that are processes of the machine. A frame is a 32-bit little-endian body length
// (at most 64 KiB), then the body:
//   call      1, interface UUID (16 bytes), major, minor (16-bit), procedure (32-bit), arguments
//   reply     2, status (32-bit signed), results
//   exception 3, thread id, code, flags, parameter count (32-bit), parameters (64-bit each)
// An exception frame is what a debugged process sends its debugger before its handlers
// run; the debugger's reply (any status) lets it go on.
#pragma once
#include "rpc.h"

#include <cstdint>
#include <optional>
#include <string>

// One call of `procedure` on the binding's endpoint; the server's status lands in *result.
// RPC_S_SERVER_UNAVAILABLE when nothing listens there, RPC_S_CALL_FAILED when the
// connection breaks, RPC_S_INVALID_BINDING for a bad handle.
WINBASEAPI RPC_STATUS WINAPI kq_lrpc_call(RPC_BINDING_HANDLE binding, const UUID* interface_id, USHORT major,
                                          USHORT minor, ULONG procedure, const void* arguments, ULONG size,
                                          long* result);

namespace kq::lrpc {

inline constexpr uint8_t kCall = 1;
inline constexpr uint8_t kReply = 2;
inline constexpr uint8_t kException = 3;

// Host path of an endpoint's socket.
std::string socket_path(const std::wstring& endpoint);
// Binds and listens on an endpoint (replacing a dead one's socket); -1 with errno.
int listen(const std::wstring& endpoint);
// Accepts the next admitted peer; its pid in *pid. Refused peers are closed and skipped.
int accept_peer(int listener, uint32_t* pid);
bool read_frame(int fd, std::string& body);
bool write_frame(int fd, const std::string& body);

// The machine's record that a process is debugged: by the process at the endpoint.
void set_debugger(uint32_t pid, uint32_t debugger_pid, const std::wstring& endpoint);
void clear_debugger(uint32_t pid);
// The debugger's endpoint, when a running process of the machine debugs the process.
std::optional<std::wstring> debugger_of(uint32_t pid);

}  // namespace kq::lrpc
