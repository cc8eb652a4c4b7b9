// Starting a Windows service.
#pragma once
#include <string>

namespace tyk::systools {

// Starts the service unless it is running or starting already; true, or throws
// tyk::exceptions::error with the Win32 error. A service whose registry key is missing
// gets a minimal key (demand start, its type) for the time of the start.
bool start_service(const std::wstring& name);

}  // namespace tyk::systools
