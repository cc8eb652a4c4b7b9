// The RPC run time (rpcrt4.dll): UUID text, string bindings and binding handles. Local
// RPC ("ncalrpc") runs over the machine's sockets (platform/README.md, Local RPC).
#pragma once
#include "windows.h"

typedef long RPC_STATUS;
typedef WCHAR* RPC_WSTR;
typedef void* RPC_BINDING_HANDLE;
typedef RPC_BINDING_HANDLE handle_t;
#define RPC_ENTRY
#define __RPC_API
#define __RPC_USER

#define RPC_S_OK 0
#define RPC_S_OUT_OF_MEMORY 14
#define RPC_S_INVALID_ARG 87
#define RPC_S_INVALID_BINDING 1702
#define RPC_S_PROTSEQ_NOT_SUPPORTED 1703
#define RPC_S_INVALID_STRING_UUID 1705

// Lower-case "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (no braces), freed with
// RpcStringFreeW; a null UUID gives the nil UUID's text.
WINBASEAPI RPC_STATUS RPC_ENTRY UuidToStringW(const UUID* Uuid, RPC_WSTR* StringUuid);
// The text form above (either case); a null text gives the nil UUID.
WINBASEAPI RPC_STATUS RPC_ENTRY UuidFromStringW(RPC_WSTR StringUuid, UUID* Uuid);
WINBASEAPI int RPC_ENTRY UuidIsNil(UUID* Uuid, RPC_STATUS* Status);
// Frees a string the run time made and sets it to null.
WINBASEAPI RPC_STATUS RPC_ENTRY RpcStringFreeW(RPC_WSTR* String);
// "[uuid@]protseq:[address][[endpoint[,options]]]": the brackets appear when an endpoint
// or options are given. A protocol sequence is required (RPC_S_INVALID_ARG).
WINBASEAPI RPC_STATUS RPC_ENTRY RpcStringBindingComposeW(RPC_WSTR ObjUuid, RPC_WSTR ProtSeq, RPC_WSTR NetworkAddr,
                                                         RPC_WSTR Endpoint, RPC_WSTR Options, RPC_WSTR* StringBinding);
// A binding from "[uuid@]protseq:[address][[endpoint[,options]]]"; only "ncalrpc" with
// an endpoint is supported (RPC_S_PROTSEQ_NOT_SUPPORTED, RPC_S_INVALID_STRING_BINDING).
// Nothing is connected until a call. Freed with RpcBindingFree, which nulls the handle.
WINBASEAPI RPC_STATUS RPC_ENTRY RpcBindingFromStringBindingW(RPC_WSTR StringBinding, RPC_BINDING_HANDLE* Binding);
WINBASEAPI RPC_STATUS RPC_ENTRY RpcBindingFree(RPC_BINDING_HANDLE* Binding);
