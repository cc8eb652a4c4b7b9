// The remote-configuration client (plug-in "KelvaranClient").
#pragma once
#include "standalone/library.h"

namespace tyk::standalone {

class IKelvaranClient : public ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"KelvaranClient";
  virtual void Stop() = 0;
};

}  // namespace tyk::standalone

namespace batt {

// Starts the client with the product's parameter names.
void StartKelvaranClient();

}  // namespace batt
