// The product's side of the service KilnquestSvc: the callbacks that create the
// components in a fixed order, run them and stop them, and the request
// "app.utils.IsServiceInitialized" that tells the user interface whether the start has
// finished. The order is the components' contract: each may look up, when it is made or
// started, every plug-in registered before it.
//
// serviceInit and serviceRun run on the service thread; serviceStop and serviceShutdown
// on the dispatcher thread, possibly while serviceRun still runs (a stop that came during
// init).
#pragma once

// The product's id and registry key (under HKEY_LOCAL_MACHINE).
inline constexpr wchar_t kProductId[] = L"zentu-kq";
inline constexpr wchar_t kProductRegistryKey[] = L"Software\\Zentu Software\\Kilnquest";
inline constexpr char kIsServiceInitializedRequest[] = "app.utils.IsServiceInitialized";

// Creates and registers the components. False when one of the last ones (telemetry
// reporter to performance module) failed; what the earlier steps throw reaches the host.
bool serviceInit();
// Starts the components; afterwards the service counts as initialised.
void serviceRun();
// Stops the components and releases every plug-in; true.
bool serviceStop();
// The pre-shutdown: as serviceStop, but the current power profile stays in force.
bool serviceShutdown();
