// The machine's wireless network adapters.
#pragma once

// Enables every network adapter whose medium is wireless; true.
bool EnableWirelessAdapters();
