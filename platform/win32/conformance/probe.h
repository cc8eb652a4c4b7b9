// What every conformance probe shares: one line per case, "<case>: <result>", in plain
// ASCII so that the two builds' outputs compare byte for byte. Wide text is printed one
// UTF-16 code unit at a time; anything outside printable ASCII as \u{XXXX}.
#pragma once
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#ifndef _WIN32
#include <kq_crt.h>
#endif

namespace probe {

// Text of a wide string (n units, or up to its terminator when n < 0).
inline std::string show(const WCHAR* s, int n = -1) {
  if (!s) return "(null)";
  std::string out = "\"";
  for (int i = 0; n < 0 ? s[i] != 0 : i < n; ++i) {
    unsigned u = static_cast<unsigned>(s[i]);
    if (u >= 0x20 && u < 0x7F && u != '\\' && u != '"') {
      out.push_back(static_cast<char>(u));
    } else {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%04X}", u);
      out += hex;
    }
  }
  return out + "\"";
}

inline std::string show(const std::wstring& s) { return show(s.c_str(), static_cast<int>(s.size())); }

// Bytes in hex.
inline std::string hex(const void* data, size_t n) {
  std::string out;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, "%02X", p[i]);
    out += b;
  }
  return out.empty() ? "-" : out;
}

// A wide string from UTF-16 code units, so that both builds get the same units whatever
// the width of wchar_t.
inline std::wstring units(std::initializer_list<unsigned> list) {
  std::wstring s;
  for (unsigned u : list) s.push_back(static_cast<WCHAR>(u));
  return s;
}

inline void line(const char* name, const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::printf("%s: %s\n", name, text);
}

inline unsigned err() { return static_cast<unsigned>(GetLastError()); }

}  // namespace probe
