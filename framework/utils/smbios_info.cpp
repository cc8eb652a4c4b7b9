#include "utils/smbios_info.h"

#include <windows.h>

#include <cstring>
#include <string_view>

#include "utils/string_conv.h"

namespace tyk::systools {

namespace {

constexpr size_t kHeader = 8;  // calling method, major, minor, DMI revision, table length

const char* chassis_name(unsigned type) {
  switch (type) {
    case 2: return "(Unknown)";
    case 3: return "(Desktop)";
    case 4: return "(Low Profile Desktop)";
    case 6: return "(Mini Tower)";
    case 7: return "(Tower)";
    case 8: return "(Portable)";
    case 9: return "(Laptop)";
    case 10: return "(Notebook)";
    case 14: return "(Sub Notebook)";
    default: return "(Other)";
  }
}

// Appends "<text> " while more than length + 2 characters are free.
class Output {
 public:
  explicit Output(char* buffer) : buffer_(buffer) {}
  void append(std::string_view text) {
    if (free_ <= text.size() + 2) return;  // skipped; a shorter text may still fit
    std::memcpy(buffer_ + used_, text.data(), text.size());
    buffer_[used_ + text.size()] = ' ';
    used_ += text.size() + 1;
    free_ -= static_cast<uint32_t>(text.size() + 1);
  }
  uint32_t free() const { return free_; }

 private:
  char* buffer_;
  size_t used_ = 0;
  uint32_t free_ = smbios_info_size;
};

// Walks the structure table; every read stays inside it.
void walk(const BYTE* table, size_t size, Output& out) {
  bool placeholder = false;
  size_t at = 0;
  while (at + 4 <= size) {
    const BYTE type = table[at];
    const size_t length = table[at + 1];
    if (type == 127 || length < 4 || at + length > size) break;
    const BYTE* area = table + at;
    auto field = [&](size_t i) -> unsigned { return i < length ? area[i] : 0; };
    // The string set: NUL-terminated strings numbered from 1, ended by an extra NUL.
    size_t p = at + length;
    unsigned number = 0;
    bool chassis_done = false;
    while (p < size && table[p] != 0) {
      const char* s = reinterpret_cast<const char*>(table + p);
      size_t n = strnlen(s, size - p);
      if (p + n >= size) return;  // a string that runs past the table
      std::string_view text(s, n);
      ++number;
      bool selected = number == field(4) || number == field(5) || number == field(6);
      if (type == 1 && !placeholder && selected) {
        if (nocase::compare(text.data(), "System manufacturer", text.size()) == 0) placeholder = true;
        else out.append(text);
      } else if (type == 2 && placeholder && selected) {
        out.append(text);
      }
      p += n + 1;
    }
    if (type == 3 && !chassis_done) {
      out.append(chassis_name(field(5) & 0x7F));
      chassis_done = true;
    }
    // Past the strings and the NUL that ends the set (an empty set has two).
    p = (p < size && p == at + length) ? p + 2 : p + 1;
    at = p;
  }
}

}  // namespace

uint32_t get_smbios_info(char (&buffer)[smbios_info_size]) {
  std::memset(buffer, 0, smbios_info_size);
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\mssmbios\\Data", 0,
                             KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return 0;
  }
  Output out(buffer);
  DWORD type = 0, size = 0;
  DWORD outcome = static_cast<DWORD>(RegQueryValueExW(key, L"SMBiosData", nullptr, &type, nullptr, &size));
  if (outcome == ERROR_SUCCESS && (type != REG_BINARY || size == 0)) outcome = ERROR_BADKEY;
  if (outcome == ERROR_SUCCESS) {
    HANDLE heap = GetProcessHeap();
    auto* data = static_cast<BYTE*>(HeapAlloc(heap, 0, size));
    if (!data) {
      outcome = ERROR_NOT_ENOUGH_MEMORY;
    } else {
      outcome = static_cast<DWORD>(RegQueryValueExW(key, L"SMBiosData", nullptr, &type, data, &size));
      if (outcome == ERROR_SUCCESS && size > kHeader) {
        uint32_t length = data[4] | data[5] << 8 | data[6] << 16 | static_cast<uint32_t>(data[7]) << 24;
        // The table as its header gives it, but never past what was read.
        walk(data + kHeader, std::min<size_t>(length, size - kHeader), out);
      }
      HeapFree(heap, 0, data);
    }
  }
  RegCloseKey(key);
  SetLastError(outcome);
  return out.free();
}

}  // namespace tyk::systools
