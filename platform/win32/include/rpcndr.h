// The RPC run time's marshalling declarations that client stubs rely on.
#pragma once
#include "rpc.h"

typedef unsigned char boolean;

#ifndef __MIDL_user_allocate_free_DEFINED__
#define __MIDL_user_allocate_free_DEFINED__
// Defined by the program: the stubs allocate and free their buffers with them.
extern "C" void* __RPC_USER MIDL_user_allocate(size_t size);
extern "C" void __RPC_USER MIDL_user_free(void* memory);
#endif
