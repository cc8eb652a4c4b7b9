/*
 * Produces random 64-bit values and version-4 GUIDs from one SHA-256 chain. random_seed hashes
 * process, clock, memory, disk and counter readings into 32 bytes. random_u64 seeds the shared
 * state on its first call and rehashes it on every draw under g_random's lock. random_guid builds
 * its GUID from two draws.
 */
#include "utils/random.h"

#include <intrin.h>
#include <wincrypt.h>

#include <cstring>

#include "utils/sha256.h"

namespace tyk::crypto {

namespace {

// The draw lock, built during static initialisation, and the chained state.
struct RandomState {
  CRITICAL_SECTION lock;
  bool seeded = false;
  std::array<uint8_t, 32> state{};
  RandomState() { InitializeCriticalSection(&lock); }
  ~RandomState() { DeleteCriticalSection(&lock); }
};
RandomState g_random;

template <class T>
void feed(sha256_context& c, const T& value) {
  // The raw bytes of the object go into the hash: a FILETIME adds 8 bytes, a uint32_t adds 4.
  sha256_update(c, &value, sizeof value);
}

}  // namespace

std::array<uint8_t, 32> random_seed() {
  sha256_context c;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  feed(c, now);
  feed(c, static_cast<uint32_t>(GetCurrentProcessId()));
  feed(c, static_cast<uint32_t>(GetCurrentThreadId()));
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  if (GlobalMemoryStatusEx(&memory)) {
    feed(c, static_cast<uint64_t>(memory.ullAvailPhys));
    feed(c, static_cast<uint64_t>(memory.ullAvailPageFile));
  }
  ULARGE_INTEGER free_to_caller;
  if (GetDiskFreeSpaceExW(nullptr, &free_to_caller, nullptr, nullptr)) feed(c, free_to_caller.QuadPart);
  FILETIME idle, kernel, user;
  if (GetSystemTimes(&idle, &kernel, &user)) {
    for (const FILETIME* t : {&idle, &kernel, &user}) {
      feed(c, t->dwHighDateTime);
      feed(c, t->dwLowDateTime);
    }
  }
  LARGE_INTEGER counter;
  if (QueryPerformanceCounter(&counter)) feed(c, counter.QuadPart);
  feed(c, static_cast<uint64_t>(__rdtsc()));
  HCRYPTPROV provider = 0;
  // Adds 8 bytes from the system generator when the provider opens; otherwise the seed rests on
  // the other sources alone.
  if (CryptAcquireContextW(&provider, nullptr, L"Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL,
                           CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
    uint8_t bytes[8];
    if (CryptGenRandom(provider, sizeof bytes, bytes)) sha256_update(c, bytes, sizeof bytes);
    CryptReleaseContext(provider, 0);
  }
  std::array<uint8_t, 32> seed;
  sha256_final(c, seed.data());
  return seed;
}

uint64_t random_u64() {
  EnterCriticalSection(&g_random.lock);
  // Seeding happens inside the lock, so two first draws on different threads never seed twice.
  if (!g_random.seeded) {
    g_random.state = random_seed();
    g_random.seeded = true;
  }
  // The state chains: each draw hashes the previous state with the time-stamp counter.
  sha256_context c;
  sha256_update(c, g_random.state.data(), g_random.state.size());
  feed(c, static_cast<uint64_t>(__rdtsc()));
  sha256_final(c, g_random.state.data());
  uint64_t result = 0;
  // The result is the first 8 state bytes read little-endian: bytes 01 02 03 04 05 06 07 08 give
  // 0x0807060504030201.
  for (int i = 7; i >= 0; --i) result = result << 8 | g_random.state[i];
  LeaveCriticalSection(&g_random.lock);
  return result;
}

GUID random_guid() {
  uint64_t first = random_u64(), second = random_u64();
  uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(first >> (8 * i));
    bytes[8 + i] = static_cast<uint8_t>(second >> (8 * i));
  }
  GUID g;
  // Byte 0 is the lowest byte of `first`, so Data1 equals the low 32 bits of the first draw.
  g.Data1 = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
  g.Data2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
  g.Data3 = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
  std::memcpy(g.Data4, bytes + 8, 8);
  // Keeps the low 12 bits and sets the top nibble to 4: 0xABCD becomes 0x4BCD.
  g.Data3 = static_cast<uint16_t>((g.Data3 & 0x0FFF) | 0x4000);  // version 4
  // The top two bits become 10: 0xFF becomes 0xBF and 0x00 becomes 0x80.
  g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);  // variant 10
  return g;
}

}  // namespace tyk::crypto
