// winsta.dll: the session information of class 8 (WinStationInformation), of which the
// stand-in fills the logon time (a FILETIME at byte 104 of the 1216-byte record) from the
// machine's session table. "fault.WinStationQueryInformationW" makes it fail.
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "kq/machine/sessions.h"

namespace machine = kq::machine;

namespace {

constexpr int kWinStationInformation = 8;
constexpr ULONG kWinStationInformationSize = 1216;
constexpr size_t kLogonTimeOffset = 104;

}  // namespace

extern "C" KQ_WIN32_API BOOLEAN WINAPI WinStationQueryInformationW(HANDLE server, ULONG session, int information_class,
                                                                   PVOID buffer, ULONG size, PULONG returned) {
  using kq::win32::fail;
  // A configured fault is checked before every other test, so the call fails with the fault's own
  // code even when the arguments are also bad.
  if (DWORD error = kq::win32::api_fault("WinStationQueryInformationW")) return static_cast<BOOLEAN>(fail(error));
  // Only a null server handle, meaning the local server, is accepted.
  if (server) return static_cast<BOOLEAN>(fail(ERROR_INVALID_HANDLE));
  if (information_class != kWinStationInformation) return static_cast<BOOLEAN>(fail(ERROR_NOT_SUPPORTED));
  // The size check runs before anything is written, so a short buffer is left untouched.
  if (!buffer || size < kWinStationInformationSize) return static_cast<BOOLEAN>(fail(ERROR_INSUFFICIENT_BUFFER));
  try {
    auto found = machine::find_session(machine::db(), session);
    if (!found) return static_cast<BOOLEAN>(fail(ERROR_CTX_WINSTATION_NOT_FOUND));
    // Zeroing the whole record leaves every field other than the logon time at zero.
    std::memset(buffer, 0, kWinStationInformationSize);
    const uint64_t logon = static_cast<uint64_t>(found->logon_time);
    // The 64-bit time splits into halves: 0x01D9000012345678 gives dwLowDateTime 0x12345678 and
    // dwHighDateTime 0x01D90000.
    FILETIME field{static_cast<DWORD>(logon), static_cast<DWORD>(logon >> 32)};
    // Copying bytes keeps the write independent of the alignment of the caller's buffer.
    std::memcpy(static_cast<BYTE*>(buffer) + kLogonTimeOffset, &field, sizeof field);
    if (returned) *returned = kWinStationInformationSize;
    return TRUE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "WinStationQueryInformationW exception: %s\n", e.what());
    return static_cast<BOOLEAN>(fail(ERROR_GEN_FAILURE));
  }
}
