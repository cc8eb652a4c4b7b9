// The network-environment server plug-in "NEVO": starts the network-environment engine
// when the service runs, gives it the log file "nevo.log", and keeps it until the plug-in
// manager releases its plug-ins at the end of the service stop. There is no stop
// operation: destroying the plug-in waits (bounded) for the engine's start and releases
// the engine. Start and StartNEVOServer run on the service's run thread.
#pragma once
#include <memory>
#include <string>

#include "standalone/library.h"
#include "standalone/nevo_request_checker.h"
#include "standalone/standalone_logger.h"

namespace tyk::nevo {
class nevo_event_routing_server;
}

namespace tyk::standalone {

class INEVOServer : public ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"NEVO";
  // True when the engine's server was made and its start launched. Never throws.
  virtual bool Start() = 0;
};

class NEVOServer final : public INEVOServer {
 public:
  NEVOServer();
  // Drops its share of the engine's logger, then destroys the server (which waits for the
  // engine's start, at most its bound).
  ~NEVOServer() override;
  NEVOServer(const NEVOServer&) = delete;
  NEVOServer& operator=(const NEVOServer&) = delete;

  std::wstring GetName() override { return plugin_name; }
  bool Start() override;

 private:
  NEVORequestChecker checker_;  // before the server, which asks it until it ends
  std::unique_ptr<tyk::nevo::nevo_event_routing_server> server_;
  std::shared_ptr<StandaloneLogger> logger_;
};

// The service's run hook: on Windows 7 SP1 and later, registers a new "NEVO" plug-in and
// starts it (the plug-in stays registered whatever its start answers); false on older
// Windows, when "NEVO" is already registered, or when the start fails.
bool StartNEVOServer();

}  // namespace tyk::standalone
