// The messaging server (plug-in "OPM").
#pragma once
#include "standalone/library.h"

namespace tyk::standalone {

class IOPMServer : public ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"OPM";
  virtual void Stop() = 0;
};

// Create, register and start the server, or look it up and stop it; never throw.
void StartOPMServer();
void StopOPMServer();

}  // namespace tyk::standalone
