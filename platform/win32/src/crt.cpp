// The C runtime's printf family with Windows rules (see kq_crt.h), and the other CRT
// helpers the product calls.
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "internal.h"
#include "kq/machine/text.h"

namespace text = kq::text;

namespace {

// Integer length modifiers once parsed. l and i32 fall to the default 32-bit read; ll, i64 and ptr
// read 64 bits.
enum class Size { normal, hh, h, l, ll, i32, i64, ptr };

// Length counts bytes, not characters, and Buffer need not be terminated, so %Z reads exactly
// Length bytes.
struct CountedString {  // ANSI_STRING / UNICODE_STRING
  USHORT Length;
  USHORT MaximumLength;
  void* Buffer;
};

template <class Out>
void append_ascii(Out& out, const char* s, size_t n) {
  // Bytes go through unsigned char, so those of 0x80 and above become 128 to 255 in wide output
  // rather than negative values.
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<typename Out::value_type>(static_cast<unsigned char>(s[i])));
}

template <class Out>
void pad(Out& out, int n) {
  if (n > 0) out.append(static_cast<size_t>(n), ' ');
}

// Appends a string in the output's own representation, with precision and width.
template <class Out>
void put_text(Out& out, std::basic_string_view<typename Out::value_type> s, const std::string& flags, int width,
              int prec) {
  // Precision caps the characters taken and width pads with spaces, after the text when '-' is
  // given. Example: "abcdef" with width 5 and precision 3 gives "  abc". The '0' flag does not
  // change the fill.
  size_t len = prec >= 0 ? std::min(s.size(), static_cast<size_t>(prec)) : s.size();
  bool left = flags.find('-') != std::string::npos;
  int fill = width > static_cast<int>(len) ? width - static_cast<int>(len) : 0;
  if (!left) pad(out, fill);
  out.append(s.data(), len);
  if (left) pad(out, fill);
}

template <class Out>
Out from_narrow(const char* s, size_t n) {
  // Narrow output takes the bytes as they are; wide output decodes them as UTF-8.
  if constexpr (std::is_same_v<Out, std::string>) {
    return std::string(s, n);
  } else {
    return text::from_utf8(std::string_view(s, n));
  }
}

// UTF-8 of wide text (surrogate pairs joined; lone surrogates and values beyond U+10FFFF
// become U+FFFD), written in place: wide arguments are the formatter's hot path.
std::string utf8_of(const wchar_t* s, size_t n) {
  // Four bytes per input unit is the most any unit needs, since a joined pair spends two units on
  // four bytes. The writes below therefore stay inside, and the string is cut to its real size
  // afterwards.
  std::string out(n * 4, '\0');
  char* o = out.data();
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = static_cast<uint32_t>(s[i]);
    // Example: 0xD83D followed by 0xDE00 joins to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
    // written as F0 9F 98 80.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(s[++i]) - 0xDC00);
    else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
      c = 0xFFFD;
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (c >> 12));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (c >> 18));
      *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

template <class Out>
Out from_wide(const wchar_t* s, size_t n) {
  if constexpr (std::is_same_v<Out, std::string>) {
    return utf8_of(s, n);
  } else {
    return std::wstring(s, n);
  }
}

// Prints one number with the host's printf (the spec has Windows' meaning already
// translated), whatever its width.
template <class Out, class V>
void print_number(Out& out, const std::string& spec, V v) {
  // Formats into the stack buffer first. snprintf returns the full length even when it cuts, so a
  // longer result such as one from %300d is formatted again into a string of that size.
  char buf[128];
  int n = snprintf(buf, sizeof buf, spec.c_str(), v);
  // A host formatting error prints nothing for this argument.
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    append_ascii(out, buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  snprintf(big.data(), big.size(), spec.c_str(), v);
  append_ascii(out, big.data(), static_cast<size_t>(n));
}

// The longest prefix of UTF-8 text of at most `limit` bytes that ends on a character.
size_t utf8_prefix(const std::string& s, size_t limit) {
  // limit must be below s.size(), since s[limit] is read. Steps back over continuation bytes
  // (10xxxxxx) to the start of that character. Example: "aé" is 61 C3 A9; limit 2 lands on A9, so
  // 1 is returned and "a" kept.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// %s and %c take the format's own width, %S and %C the other one; "h" forces narrow,
// "l" and "w" force wide.
bool char_is_wide(bool wide_format, bool upper, bool wide_mod, bool narrow_mod) {
  // Example: in a narrow format %S is wide and %hS narrow; in a wide format %s is wide and %S
  // narrow.
  if (wide_mod) return true;
  if (narrow_mod) return false;
  return upper ? !wide_format : wide_format;
}

// The output is text of the format's own width.
template <class C, class Out>
void vformat(Out& out, const C* fmt, va_list ap) {
  static_assert(std::is_same_v<Out, std::basic_string<C>>);
  constexpr bool wide_format = std::is_same_v<C, wchar_t>;
  const C* p = fmt;
  while (*p) {
    // Literal text is appended in one run up to the next '%'.
    if (*p != '%') {
      const C* run = p;
      while (*p && *p != '%') ++p;
      out.append(run, static_cast<size_t>(p - run));
      continue;
    }
    ++p;
    if (*p == '%') {
      out.push_back('%');
      ++p;
      continue;
    }
    // Flags are kept as text and handed back to the host printf through spec.
    std::string flags;
    while (*p && (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0')) flags.push_back(static_cast<char>(*p++));
    int width = -1;
    // A '*' width comes from the arguments. A negative one means left-justify at its absolute
    // value, e.g. -6 adds '-' and sets width 6.
    if (*p == '*') {
      width = va_arg(ap, int);
      ++p;
      if (width < 0) {
        flags.push_back('-');
        width = -width;
      }
    } else if (*p >= '0' && *p <= '9') {
      width = 0;
      while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    }
    int prec = -1;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        prec = va_arg(ap, int);
        ++p;
        // A negative '*' precision counts as none.
        if (prec < 0) prec = -1;
      } else {
        prec = 0;
        while (*p >= '0' && *p <= '9') prec = prec * 10 + (*p++ - '0');
      }
    }
    Size size = Size::normal;
    bool wide_mod = false, narrow_mod = false;
    // Modifiers may be stacked, and a later one overrides size. The loop stops at the first other
    // character, which is the conversion letter.
    for (bool more = true; more && *p;) {
      switch (*p) {
        case 'h':
          if (p[1] == 'h') size = Size::hh, ++p;
          else size = Size::h;
          narrow_mod = true;
          ++p;
          break;
        case 'l':
          if (p[1] == 'l') size = Size::ll, ++p;
          else size = Size::l, wide_mod = true;
          ++p;
          break;
        case 'w': wide_mod = true, ++p; break;
        // 'L' is skipped because floating conversions always read a double.
        case 'L': ++p; break;
        case 'j':
        case 'q': size = Size::ll, ++p; break;
        case 'z':
        case 't': size = Size::ptr, ++p; break;
        case 'I':
          if (p[1] == '6' && p[2] == '4') size = Size::i64, p += 3;
          else if (p[1] == '3' && p[2] == '2') size = Size::i32, p += 3;
          else size = Size::ptr, ++p;
          break;
        default: more = false;
      }
    }
    // A format ending inside a specification stops here without printing that specification.
    if (!*p) break;
    char conv = static_cast<char>(*p++);
    // Rebuilds a host printf specification from what was parsed. Example: flags "-", width 8,
    // precision 3, "ll" and 'd' give "%-8.3lld".
    auto spec = [&](const char* length, char c) {
      std::string s = "%" + flags;
      if (width >= 0) s += std::to_string(width);
      if (prec >= 0) s += "." + std::to_string(prec);
      return s + length + c;
    };
    switch (conv) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        bool is_signed = conv == 'd' || conv == 'i';
        long long v;
        switch (size) {
          case Size::ll:
          case Size::i64:
          // ptr reads a long long, the size of a pointer on this host.
          case Size::ptr: v = va_arg(ap, long long); break;
          case Size::h: v = is_signed ? static_cast<short>(va_arg(ap, int)) : static_cast<unsigned short>(va_arg(ap, int)); break;
          case Size::hh:
            v = is_signed ? static_cast<signed char>(va_arg(ap, int)) : static_cast<unsigned char>(va_arg(ap, int));
            break;
          default:  // "l" is 32-bit, as long is on Windows
            v = is_signed ? static_cast<long long>(va_arg(ap, int)) : static_cast<long long>(va_arg(ap, unsigned));
        }
        // With no flags, width or precision, to_chars writes the digits directly, skipping the
        // spec and snprintf. Only d and i are signed, so signed values always print in decimal.
        if (flags.empty() && width < 0 && prec < 0) {  // the common plain case
          char digits[24];
          int base = conv == 'o' ? 8 : conv == 'x' || conv == 'X' ? 16 : 10;
          auto r = is_signed ? std::to_chars(digits, digits + sizeof digits, v)
                             : std::to_chars(digits, digits + sizeof digits, static_cast<unsigned long long>(v), base);
          // to_chars writes lower-case hex digits, so %X upper-cases them here.
          if (conv == 'X')
            for (char* d = digits; d != r.ptr; ++d) *d = static_cast<char>(std::toupper(static_cast<unsigned char>(*d)));
          append_ascii(out, digits, static_cast<size_t>(r.ptr - digits));
        } else if (is_signed) {
          // Every integer goes to the host as long long with "ll", so the host reads the width it
          // was handed whatever the Windows size was.
          print_number(out, spec("ll", conv), v);
        } else {
          print_number(out, spec("ll", conv), static_cast<unsigned long long>(v));
        }
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        // Floating conversions keep their spec with no length modifier.
        print_number(out, spec("", conv), va_arg(ap, double));
        break;
      }
      case 'p': {
        void* v = va_arg(ap, void*);
        // Example: address 0x1234 prints as 0000000000001234. Flags and width from the format are
        // kept.
        prec = 16;  // all digits of the address, in upper case, within the field's width
        print_number(out, spec("ll", 'X'), static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v)));
        break;
      }
      // The pointer argument is still read, so later conversions take the right arguments.
      case 'n': (void)va_arg(ap, void*); break;  // never writes, as the Windows runtime by default
      case 'c':
      case 'C': {
        bool wide = char_is_wide(wide_format, conv == 'C', wide_mod, narrow_mod);
        // Character arguments arrive promoted to int, so an int is read for both widths.
        int v = va_arg(ap, int);
        Out s;
        // A wide character in narrow output becomes its UTF-8 bytes. A narrow one in wide output
        // takes its byte value as the character.
        if (wide) {
          wchar_t w = static_cast<wchar_t>(v);
          s = from_wide<Out>(&w, 1);
        } else {
          char c = static_cast<char>(v);
          if constexpr (std::is_same_v<Out, std::string>) s = std::string(1, c);
          else s = std::wstring(1, static_cast<wchar_t>(static_cast<unsigned char>(c)));
        }
        // Precision does not apply to characters.
        put_text(out, s, flags, width, -1);
        break;
      }
      case 's':
      case 'S':
      case 'Z': {
        // %Z is wide only with l or w; the format's own width does not decide it.
        bool wide = conv == 'Z' ? wide_mod : char_is_wide(wide_format, conv == 'S', wide_mod, narrow_mod);
        void* arg = va_arg(ap, void*);
        Out s;
        if (conv == 'Z') {
          auto* cs = static_cast<CountedString*>(arg);
          // A null pointer or null Buffer prints "(null)". A wide Length is turned from bytes into
          // characters by dividing by sizeof(wchar_t).
          if (!cs || !cs->Buffer) s = from_narrow<Out>("(null)", 6);
          else if (wide) s = from_wide<Out>(static_cast<const wchar_t*>(cs->Buffer), cs->Length / sizeof(wchar_t));
          else s = from_narrow<Out>(static_cast<const char*>(cs->Buffer), cs->Length);
        } else if (!arg) {
          s = from_narrow<Out>("(null)", 6);
        } else if (wide) {
          const auto* w = static_cast<const wchar_t*>(arg);
          // With a precision, at most prec units are scanned, so an unterminated array is read no
          // further than that.
          size_t n = prec >= 0 ? wcsnlen(w, static_cast<size_t>(prec)) : wcslen(w);
          s = from_wide<Out>(w, n);
          if constexpr (std::is_same_v<Out, std::string>) {
            // The precision counts bytes of the converted text and never cuts a character.
            if (prec >= 0 && s.size() > static_cast<size_t>(prec)) s.resize(utf8_prefix(s, static_cast<size_t>(prec)));
            // The byte cut is already done, so put_text must not cut again by characters.
            prec = -1;
          }
        } else {
          const auto* c = static_cast<const char*>(arg);
          size_t n = prec >= 0 ? strnlen(c, static_cast<size_t>(prec)) : strlen(c);
          if constexpr (std::is_same_v<Out, std::string>) {
            // Narrow text into narrow output is written straight from the argument without a copy.
            // n already respects the precision.
            put_text(out, std::string_view(c, n), flags, width, -1);
            break;
          }
          // Narrow text into wide output is decoded as UTF-8. Precision counted bytes in the scan
          // above and counts wide characters again in put_text.
          s = from_narrow<Out>(c, n);
        }
        put_text(out, s, flags, width, prec);
        break;
      }
      // An unknown conversion letter is output itself. Its flags and width are dropped, and no
      // argument is read for it.
      default: out.push_back(static_cast<typename Out::value_type>(conv));
    }
  }
}

template <class C>
std::basic_string<C> format(const C* fmt, va_list ap) {
  std::basic_string<C> out;
  out.reserve(256);
  // A null format gives empty text.
  if (fmt) vformat(out, fmt, ap);
  return out;
}

// _vsnprintf: all characters when they fit (the terminator only when there is room),
// else count characters and -1.
template <class C>
int legacy_copy(C* buffer, size_t count, const std::basic_string<C>& s) {
  // Example with count 5: "hello" fills all five with no terminator and returns 5; "hello!" copies
  // five characters and returns -1. A null buffer only measures.
  if (s.size() <= count) {
    if (buffer) {
      std::memcpy(buffer, s.data(), s.size() * sizeof(C));
      if (s.size() < count) buffer[s.size()] = 0;
    }
    return static_cast<int>(s.size());
  }
  if (buffer) std::memcpy(buffer, s.data(), count * sizeof(C));
  return -1;
}

template <class C>
int secure_copy(C* buffer, size_t size, size_t count, const std::basic_string<C>& s) {
  // Without room for a terminator nothing is written.
  if (!buffer || size == 0) return -1;
  // Example, size 4: with _TRUNCATE, "hello" writes "hel" and returns -1. With count 4, as
  // sprintf_s passes size as count, it leaves an empty text.
  size_t limit = count == _TRUNCATE ? size - 1 : std::min(count, size - 1);
  if (s.size() <= limit) {
    std::memcpy(buffer, s.data(), s.size() * sizeof(C));
    buffer[s.size()] = 0;
    return static_cast<int>(s.size());
  }
  // Cut to what the count allows when the buffer holds it; a buffer too small for the
  // count is the caller's fault, and gets an empty text.
  if (count == _TRUNCATE || count < size) {
    std::memcpy(buffer, s.data(), limit * sizeof(C));
    buffer[limit] = 0;
  } else {
    buffer[0] = 0;
  }
  return -1;
}

template <class C>
errno_t copy_s(C* dest, size_t size, const C* src, size_t n) {
  if (!dest || size == 0) return EINVAL;
  if (!src) {
    // A null source empties dest before EINVAL.
    dest[0] = 0;
    return EINVAL;
  }
  // n bounds the scan. The copy and cat functions without a count pass static_cast<size_t>(-2), so
  // the scan runs to the terminator.
  size_t len = 0;
  while (len < n && src[len]) ++len;
  // len must be below size to leave room for the terminator. Example, size 4: "abc" fits. "abcd"
  // gives ERANGE and an empty dest, or "abc" and STRUNCATE with _TRUNCATE.
  if (len >= size) {
    if (n == _TRUNCATE) {
      std::memcpy(dest, src, (size - 1) * sizeof(C));
      dest[size - 1] = 0;
      return STRUNCATE;
    }
    dest[0] = 0;
    return ERANGE;
  }
  std::memcpy(dest, src, len * sizeof(C));
  dest[len] = 0;
  return 0;
}

template <class C>
errno_t cat_s(C* dest, size_t size, const C* src) {
  if (!dest || size == 0 || !src) return EINVAL;
  size_t used = 0;
  while (used < size && dest[used]) ++used;
  if (used == size) return EINVAL;
  errno_t r = copy_s(dest + used, size - used, src, static_cast<size_t>(-2));
  // On any error the whole destination is emptied, not only the appended part.
  if (r) dest[0] = 0;
  return r;
}

template <class T>
errno_t to_wide_digits(T value, bool negative, wchar_t* buffer, size_t size, int radix) {
  if (!buffer || size == 0) return EINVAL;
  if (radix < 2 || radix > 36) {
    buffer[0] = 0;
    return EINVAL;
  }
  // 64 binary digits and a sign fit in 72.
  wchar_t tmp[72];
  size_t n = 0;
  do {
    int d = static_cast<int>(value % static_cast<T>(radix));
    // Digits come out least significant first and in lower case; the copy below reverses them.
    tmp[n++] = static_cast<wchar_t>(d < 10 ? L'0' + d : L'a' + d - 10);
    value /= static_cast<T>(radix);
  } while (value);
  if (negative) tmp[n++] = L'-';
  // The digits and terminator must fit, or the buffer is emptied. Example: 255 in radix 16 is "ff"
  // and needs size 3.
  if (n + 1 > size) {
    buffer[0] = 0;
    return ERANGE;
  }
  for (size_t i = 0; i < n; ++i) buffer[i] = tmp[n - 1 - i];
  buffer[n] = 0;
  return 0;
}

}  // namespace

extern "C" {

int _vsnprintf(char* buffer, size_t count, const char* format, va_list args) {
  // The whole text is formatted before copying, so the work does not depend on count.
  return legacy_copy(buffer, count, ::format(format, args));
}
int _snprintf(char* buffer, size_t count, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = _vsnprintf(buffer, count, format, ap);
  va_end(ap);
  return r;
}
// The length without the terminator, for sizing a buffer.
int _vscprintf(const char* format, va_list args) { return static_cast<int>(::format(format, args).size()); }
int _scprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = _vscprintf(format, ap);
  va_end(ap);
  return r;
}
int vsprintf_s(char* buffer, size_t size, const char* format, va_list args) {
  // size doubles as count, so text that does not fit leaves an empty buffer and -1 rather than a
  // cut text.
  return secure_copy(buffer, size, size, ::format(format, args));
}
int sprintf_s(char* buffer, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vsprintf_s(buffer, size, format, ap);
  va_end(ap);
  return r;
}
int _vsnprintf_s(char* buffer, size_t size, size_t count, const char* format, va_list args) {
  return secure_copy(buffer, size, count, ::format(format, args));
}
int _snprintf_s(char* buffer, size_t size, size_t count, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = _vsnprintf_s(buffer, size, count, format, ap);
  va_end(ap);
  return r;
}
int _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format, va_list args) {
  return legacy_copy(buffer, count, ::format(format, args));
}
int _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = _vsnwprintf(buffer, count, format, ap);
  va_end(ap);
  return r;
}
int _vscwprintf(const wchar_t* format, va_list args) { return static_cast<int>(::format(format, args).size()); }
int _scwprintf(const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = _vscwprintf(format, ap);
  va_end(ap);
  return r;
}
int vswprintf_s(wchar_t* buffer, size_t size, const wchar_t* format, va_list args) {
  return secure_copy(buffer, size, size, ::format(format, args));
}
int swprintf_s(wchar_t* buffer, size_t size, const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vswprintf_s(buffer, size, format, ap);
  va_end(ap);
  return r;
}
int _vsnwprintf_s(wchar_t* buffer, size_t size, size_t count, const wchar_t* format, va_list args) {
  return secure_copy(buffer, size, count, ::format(format, args));
}
int _snwprintf_s(wchar_t* buffer, size_t size, size_t count, const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = _vsnwprintf_s(buffer, size, count, format, ap);
  va_end(ap);
  return r;
}

int _wcsicmp(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b) {
    // Compared after lowering both characters. The sign follows the lowered values, and equality
    // needs every lowered character to match through the terminator.
    wchar_t x = text::lower(*a), y = text::lower(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}
// Stops after n characters or at a shared terminator.
int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    wchar_t x = text::lower(a[i]), y = text::lower(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
  return 0;
}
int _stricmp(const char* a, const char* b) { return strcasecmp(a, b); }
int _strnicmp(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }
wchar_t* _wcslwr(wchar_t* s) {
  // A null string is returned as null.
  for (wchar_t* p = s; p && *p; ++p) *p = text::lower(*p);
  return s;
}
wchar_t* _wcsupr(wchar_t* s) {
  for (wchar_t* p = s; p && *p; ++p) *p = text::upper(*p);
  return s;
}
errno_t _wcslwr_s(wchar_t* s, size_t n) {
  // Refuses a null pointer or a string with no terminator within n.
  if (!s || wcsnlen(s, n) == n) return EINVAL;
  _wcslwr(s);
  return 0;
}
errno_t _wcsupr_s(wchar_t* s, size_t n) {
  if (!s || wcsnlen(s, n) == n) return EINVAL;
  _wcsupr(s);
  return 0;
}
errno_t wcscpy_s(wchar_t* dest, size_t size, const wchar_t* src) { return copy_s(dest, size, src, static_cast<size_t>(-2)); }
errno_t wcsncpy_s(wchar_t* dest, size_t size, const wchar_t* src, size_t count) { return copy_s(dest, size, src, count); }
errno_t wcscat_s(wchar_t* dest, size_t size, const wchar_t* src) { return cat_s(dest, size, src); }
errno_t strcpy_s(char* dest, size_t size, const char* src) { return copy_s(dest, size, src, static_cast<size_t>(-2)); }
errno_t strncpy_s(char* dest, size_t size, const char* src, size_t count) { return copy_s(dest, size, src, count); }
errno_t strcat_s(char* dest, size_t size, const char* src) { return cat_s(dest, size, src); }
errno_t memcpy_s(void* dest, size_t size, const void* src, size_t count) {
  // A count of zero succeeds even with null pointers.
  if (count == 0) return 0;
  if (!dest) return EINVAL;
  if (!src || size < count) {
    // A null source or a short destination zeroes all size bytes of dest before failing.
    std::memset(dest, 0, size);
    return src ? ERANGE : EINVAL;
  }
  std::memcpy(dest, src, count);
  return 0;
}
// As on Windows, a number beyond the 32-bit range gives the nearest limit, never its low bits.
int _wtoi(const wchar_t* s) {
  // Read as 64-bit, then clamped: L"3000000000" gives INT_MAX and L"-3000000000" gives INT_MIN.
  long long value = wcstoll(s, nullptr, 10);
  return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}
// Clamped to the 32-bit range like _wtoi, even where long is wider.
long _wtol(const wchar_t* s) { return _wtoi(s); }
long long _wtoi64(const wchar_t* s) { return wcstoll(s, nullptr, 10); }
long long _atoi64(const char* s) { return strtoll(s, nullptr, 10); }
long long _wcstoi64(const wchar_t* s, wchar_t** end, int base) { return wcstoll(s, end, base); }
unsigned long long _wcstoui64(const wchar_t* s, wchar_t** end, int base) { return wcstoull(s, end, base); }
long long _strtoi64(const char* s, char** end, int base) { return strtoll(s, end, base); }
unsigned long long _strtoui64(const char* s, char** end, int base) { return strtoull(s, end, base); }
errno_t _itow_s(int value, wchar_t* buffer, size_t size, int radix) {
  // Only radix 10 prints a sign. Other radices print the bits as unsigned, so -1 in radix 16 is
  // "ffffffff".
  bool neg = radix == 10 && value < 0;
  // Negating in unsigned arithmetic keeps INT_MIN defined: 0u - 0x80000000 is 0x80000000, printed
  // as 2147483648 after the '-'.
  unsigned v = neg ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  return to_wide_digits(v, neg, buffer, size, radix);
}
errno_t _ultow_s(unsigned long value, wchar_t* buffer, size_t size, int radix) {
  // Cut to 32 bits, the width of a Windows unsigned long.
  return to_wide_digits(static_cast<uint32_t>(value), false, buffer, size, radix);
}
errno_t _ui64tow_s(unsigned long long value, wchar_t* buffer, size_t size, int radix) {
  return to_wide_digits(value, false, buffer, size, radix);
}
errno_t _i64tow_s(long long value, wchar_t* buffer, size_t size, int radix) {
  bool neg = radix == 10 && value < 0;
  unsigned long long v = neg ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  return to_wide_digits(v, neg, buffer, size, radix);
}

}  // extern "C"
