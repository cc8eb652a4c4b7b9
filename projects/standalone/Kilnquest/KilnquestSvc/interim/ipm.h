// In-product messaging (plug-in "IPM") with its requests "app.IPM.*".
#pragma once

namespace tyk::standalone {

// Creates and registers the plug-in and its requests.
void InitIpm();
// Removes the requests and the plug-in; never throws.
void ShutdownIpm();

}  // namespace tyk::standalone
