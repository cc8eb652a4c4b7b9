// The network-environment server.
#pragma once

namespace tyk::standalone {

// Creates, registers and starts the server (Windows 7 SP1 and later); never throws.
void StartNEVOServer();

}  // namespace tyk::standalone
