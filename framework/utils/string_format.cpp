/*
 * Formats printf-style text into a string the caller passes in, which is cleared first and then
 * returned. Each text is first printed into a 512-unit stack buffer. When the Windows print
 * reports a negative count, which means the text did not fit, a measuring pass gives the exact
 * length, the string is sized to it, and a second print writes straight into it. Each pass gets a
 * fresh va_copy, because printing consumes the argument list.
 */
#include "utils/string_format.h"

#include <windows.h>

namespace {

// Most texts fit here, so they are formatted once; longer ones are measured first.
constexpr size_t kStackBuffer = 512;

template <class C, class Print, class Measure>
std::basic_string<C>& vformat(std::basic_string<C>& out, const C* format, va_list arguments, Print print,
                              Measure measure) {
  out.clear();
  if (!format || !*format) return out;
  C buffer[kStackBuffer];
  va_list args;
  va_copy(args, arguments);
  // The count excludes the terminator, so a result of exactly 512 units can still be assigned from
  // the buffer even though it is not terminated there.
  int n = print(buffer, kStackBuffer, format, args);
  va_end(args);
  if (n >= 0) {
    out.assign(buffer, static_cast<size_t>(n));
    return out;
  }
  va_copy(args, arguments);
  n = measure(format, args);
  va_end(args);
  // The measure returns 0 for text that formats to nothing and a negative value for a bad format;
  // both leave the string empty.
  if (n < 1) return out;
  out.resize(static_cast<size_t>(n));
  va_copy(args, arguments);
  n = print(out.data(), out.size(), format, args);
  va_end(args);
  // The string's own terminator slot is not part of size(), so a text of n units prints without
  // overflow.
  if (n < 0) out.clear();
  return out;
}

}  // namespace

std::string& string_vformat(std::string& out, const char* format, va_list arguments) {
  return vformat(out, format, arguments, _vsnprintf, _vscprintf);
}

std::string& string_format(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  string_vformat(out, format, args);
  va_end(args);
  return out;
}

std::wstring& wstring_vformat(std::wstring& out, const wchar_t* format, va_list arguments) {
  return vformat(out, format, arguments, _vsnwprintf, _vscwprintf);
}

std::wstring& wstring_format(std::wstring& out, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  wstring_vformat(out, format, args);
  va_end(args);
  return out;
}
