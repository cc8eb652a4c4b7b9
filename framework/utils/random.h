// Unpredictable identifiers: random 64-bit numbers and version-4 GUIDs from an entropy
// pool hashed with SHA-256. Not for keys. Safe from any thread.
#pragma once
#include <windows.h>

#include <array>
#include <cstdint>

namespace tyk::crypto {

// A fresh seed from the clocks, the process, memory, disk and processor counters and the
// system's random generator; sources that fail are skipped.
std::array<uint8_t, 32> random_seed();
uint64_t random_u64();
GUID random_guid();

}  // namespace tyk::crypto
