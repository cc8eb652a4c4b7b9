// The transport's own log: one line per refusal, malformed frame or failed delivery, in
// <root>/run/rpc.log (time, process id, text; 1 MiB, then it starts anew beside one older
// copy). Never throws.
#pragma once
#include <string>

namespace rpcx {

void rpc_log(const std::string& text);

}  // namespace rpcx
