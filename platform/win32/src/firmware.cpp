// Firmware tables of the machine: the SMBIOS block Windows keeps in the registry.
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "kq/machine/hive.h"
#include "kq/machine/machine.h"

namespace hive = kq::machine::hive;
using kq::win32::fail;

namespace {

// Provider signature for the SMBIOS table; both exported functions reject every other provider
// with ERROR_INVALID_FUNCTION.
constexpr DWORD kRsmb = KQ_FIRMWARE_SIGNATURE('R', 'S', 'M', 'B');

// Copies the SMBiosData value from the machine hive into out; returns false, leaving out
// untouched, if the key or value is missing, the value is not REG_BINARY, or it is empty.
bool smbios_block(std::string* out) {
  auto& c = kq::machine::db();
  auto key = hive::open(c, hive::root(hive::kMachineRoot), L"SYSTEM\\CurrentControlSet\\Services\\mssmbios\\Data");
  if (!key) return false;
  auto v = hive::get_value(c, key->id, L"SMBiosData");
  if (!v || v->type != REG_BINARY || v->data.empty()) return false;
  *out = v->data;
  return true;
}

}  // namespace

extern "C" {

UINT WINAPI GetSystemFirmwareTable(DWORD provider, DWORD id, PVOID buffer, DWORD size) {
  if (provider != kRsmb) return fail(ERROR_INVALID_FUNCTION, UINT(0));
  try {
    std::string block;
    // Only table id 0 exists for this provider.
    if (id != 0 || !smbios_block(&block)) return fail(ERROR_NOT_FOUND, UINT(0));
    // Copies only when the buffer fits, but returns the full size either way, so a caller can pass
    // null to learn the size first.
    if (buffer && size >= block.size()) std::memcpy(buffer, block.data(), block.size());
    SetLastError(ERROR_SUCCESS);
    return static_cast<UINT>(block.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "GetSystemFirmwareTable exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE, UINT(0));
  }
}

UINT WINAPI EnumSystemFirmwareTables(DWORD provider, PVOID buffer, DWORD size) {
  if (provider != kRsmb) return fail(ERROR_INVALID_FUNCTION, UINT(0));
  try {
    std::string block;
    // Returns 0 with no last-error set when no block exists.
    if (!smbios_block(&block)) return 0;
    const DWORD id = 0;
    // The list holds one DWORD, id 0, the only id GetSystemFirmwareTable accepts.
    if (buffer && size >= sizeof id) std::memcpy(buffer, &id, sizeof id);
    return sizeof id;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "EnumSystemFirmwareTables exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE, UINT(0));
  }
}

}  // extern "C"
