// Local RPC ("ncalrpc") of the stand-in, for the run time's client stubs and for the
// stand-in programs that serve an interface or attach as a debugger. Not a Windows API.
//
// An endpoint is a Unix-domain socket named by the endpoint in <root>/run/lrpc/ (folder
// 0700, socket 0600); each side admits only peers running as the machine's owner (or
// root) that are processes of the machine. A frame is a 32-bit little-endian body length
// (at most 64 KiB), then the body:
//   call      1, interface UUID (16 bytes), major, minor (16-bit), procedure (32-bit), arguments
//   reply     2, status (32-bit signed), results
//   exception 3, thread id, code, flags, parameter count (32-bit), parameters (64-bit each),
//             chance (32-bit: 1 first, 2 second), exception address (64-bit), context
//             size (32-bit: 0 or 1232), the thread's CONTEXT
// An exception frame is what a debugged process sends its debugger: at the first chance
// before its handlers run, at the second when nothing handled it. The debugger's reply
// lets it go on; at the second chance a reply of 0 means the debugger took the exception
// (wrote its dump), and the process ends without its unhandled-exception filter. While it
// waits the process may be read by its debugger (process_vm_readv, /proc).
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
// One frame; with a deadline (milliseconds from now) the whole frame must arrive by then,
// else false. A frame over the cap is refused before its body is read.
bool read_frame(int fd, std::string& body, int deadline_ms = -1);
bool write_frame(int fd, const std::string& body);

// The machine's record that a process is debugged: by the process at the endpoint.
void set_debugger(uint32_t pid, uint32_t debugger_pid, const std::wstring& endpoint);
void clear_debugger(uint32_t pid);
// The debugger's endpoint, when a running process of the machine debugs the process.
std::optional<std::wstring> debugger_of(uint32_t pid);

}  // namespace kq::lrpc
