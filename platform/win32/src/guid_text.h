// GUIDs and their braced text form, for the stand-in's tables.
#pragma once
#include <cwchar>
#include <string>
#include <string_view>

#include "internal.h"

namespace kq::win32 {

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower case unless asked.
inline std::wstring guid_text(const GUID& g, bool upper = false) {
  // 38 characters plus the terminator fit in 40.
  wchar_t buf[40];
  swprintf(buf, 40,
           upper ? L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                 : L"{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
           g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
           g.Data4[6], g.Data4[7]);
  return buf;
}

// The braced form (or without braces when allowed); false when malformed.
inline bool parse_guid(std::wstring_view t, GUID* out, bool braces_optional = false) {
  // A braced 38-character text is trimmed to its 36-character core; unbraced text is accepted only
  // when braces_optional is set.
  if (t.size() == 38 && t.front() == L'{' && t.back() == L'}') t = t.substr(1, 36);
  else if (!(braces_optional && t.size() == 36)) return false;
  auto hex = [&](size_t at, size_t n, uint64_t* v) {
    *v = 0;
    for (size_t i = at; i < at + n; ++i) {
      wchar_t c = t[i];
      int d = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10 : c >= L'A' && c <= L'F' ? c - L'A' + 10 : -1;
      if (d < 0) return false;
      *v = *v * 16 + static_cast<uint64_t>(d);
    }
    return true;
  };
  // The dashes sit at fixed places in the core, which splits it into groups of 8, 4, 4, 4 and 12
  // hex digits.
  if (t[8] != L'-' || t[13] != L'-' || t[18] != L'-' || t[23] != L'-') return false;
  uint64_t a, b, c, d, e;
  if (!hex(0, 8, &a) || !hex(9, 4, &b) || !hex(14, 4, &c) || !hex(19, 4, &d) || !hex(24, 12, &e)) return false;
  // Written only after every check has passed, so out is untouched whenever false is returned.
  out->Data1 = static_cast<uint32_t>(a);
  out->Data2 = static_cast<uint16_t>(b);
  out->Data3 = static_cast<uint16_t>(c);
  // The fourth group's four digits give Data4[0] and Data4[1], high byte first: "1a2b" gives 0x1a,
  // then 0x2b.
  out->Data4[0] = static_cast<uint8_t>(d >> 8);
  out->Data4[1] = static_cast<uint8_t>(d);
  // The last 12 digits fill Data4[2..7], high byte first, so the first digit pair lands in
  // Data4[2].
  for (int i = 0; i < 6; ++i) out->Data4[2 + i] = static_cast<uint8_t>(e >> (8 * (5 - i)));
  return true;
}

}  // namespace kq::win32
