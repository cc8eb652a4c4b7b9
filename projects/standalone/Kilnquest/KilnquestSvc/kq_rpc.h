// The product's RPC service: the framework's, unchanged (plug-in "RPC").
#pragma once
#include "standalone/rpc_svc.h"

namespace batt {

class KQRpc : public tyk::standalone::RpcSvc {};

}  // namespace batt
