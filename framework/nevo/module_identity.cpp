/*
 * Finds the CodeView "RSDS" debug record of the process's main executable and exposes pointers to
 * its GUID, age and PDB path. It walks the DOS header, the NT headers, the debug data directory
 * and then each debug entry. Any failed check returns the not-found identity. The result is
 * computed once, on first call, and kept in a function-local static.
 */
#include <windows.h>

#include <cstring>

#include "tyk/framework/nevo/bxlog.h"

namespace bxlog {

namespace {

constexpr DWORD kCodeViewSignature = 0x53445352;  // "RSDS"
constexpr DWORD kCodeViewHeader = 4 + 16 + 4;      // signature, GUID, age
// The 24-byte header plus at least four bytes after it.
constexpr DWORD kMinimumRecord = 28;

module_identity read_identity() {
  // State 255 means no record was found; every early return keeps it.
  module_identity id{255, 0, 0, 0, nullptr, nullptr};
  const auto* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
  if (!base) return id;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return id;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  // The directory array must reach the debug entry index before it is read.
  if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_DEBUG)
    return id;
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  if (directory.VirtualAddress == 0 || directory.Size < sizeof(IMAGE_DEBUG_DIRECTORY)) return id;
  const auto* entries = reinterpret_cast<const IMAGE_DEBUG_DIRECTORY*>(base + directory.VirtualAddress);
  const DWORD count = directory.Size / sizeof(IMAGE_DEBUG_DIRECTORY);
  for (DWORD i = 0; i < count; ++i) {
    const IMAGE_DEBUG_DIRECTORY& entry = entries[i];
    if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.SizeOfData < kMinimumRecord || !entry.AddressOfRawData)
      continue;
    const BYTE* data = base + entry.AddressOfRawData;
    DWORD signature;
    std::memcpy(&signature, data, sizeof(signature));
    if (signature != kCodeViewSignature) continue;
    // The path ends at its zero or at the end of the record, whichever comes first.
    const char* path = reinterpret_cast<const char*>(data + kCodeViewHeader);
    const DWORD room = entry.SizeOfData - kCodeViewHeader;
    // The cap keeps the length within the 16-bit path_length field.
    const DWORD length = static_cast<DWORD>(strnlen(path, room < 65535 ? room : 65535));
    id.state = 1;
    // 20 bytes: the 16-byte GUID followed by the 4-byte age.
    id.identity_size = 20;
    id.path_length = static_cast<WORD>(length);
    id.image_base = reinterpret_cast<ULONG_PTR>(base);
    // These point into the loaded image itself rather than a copy.
    id.guid_and_age = data + sizeof(signature);
    id.path = path;
    return id;
  }
  return id;
}

}  // namespace

const module_identity* get_module_identity() {
  // The static is initialised once, on first call; later calls return the same record.
  static const module_identity identity = read_identity();
  return &identity;
}

}  // namespace bxlog
