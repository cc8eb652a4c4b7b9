// The external dumper's RPC interface as its interface compiler hands it to clients:
// interface 15da0ced-3e2d-4f59-8eac-c7a3dd59c296, version 1.0, over "ncalrpc", called
// through the implicit binding handle. The client defines the two memory functions.
#pragma once
#include <rpc.h>
#include <rpcndr.h>

#ifdef __cplusplus
extern "C" {
#endif

// Set by the client to a binding of the dumper's endpoint before it calls.
extern handle_t zeDumpRpc_IfHandle;

// Procedure 0: registers the calling process with the dumper, which then attaches to it
// as a debugger. 0 or ERROR_ALREADY_EXISTS (183): registered. A transport failure is
// raised to the caller's guard with its RPC status (RPC_S_SERVER_UNAVAILABLE when nothing
// listens); the guard continuing, the call answers that status.
long zeDumpRegisterProcess(const wchar_t* dump_folder, boolean dump_first_chance, boolean attach,
                           boolean handle_exceptions, boolean full_memory);

#ifdef __cplusplus
}
#endif
