// The product's start of the remote-configuration client (plug-in "KelvaranClient").
#pragma once
#include "standalone/kelvaran_client.h"

namespace batt {

// Starts the client with the product's parameter names.
void StartKelvaranClient();

}  // namespace batt
