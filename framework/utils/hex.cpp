/*
 * Converts between hex digits and bytes. Single digits are parsed with a 255 sentinel for non-hex
 * input, the wide-character versions turn that sentinel into an exception, and hex_digits formats
 * bytes two digits each, high nibble first.
 */
#include "utils/hex.h"

#include <stdexcept>

uint8_t hex_char_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  // 255 marks any character that is not a hex digit, since no valid digit reaches it.
  return 255;
}

template <>
uint8_t hex_char_value<wchar_t>(wchar_t c) {
  // Characters from 0x80 up are rejected before narrowing. For example, U+0141 would otherwise
  // truncate to 0x41, which is 'A'.
  uint8_t v = static_cast<uint32_t>(c) < 0x80 ? hex_char_value(static_cast<char>(c)) : 255;
  if (v == 255) throw std::invalid_argument("invalid hex_char_value<wchar_t>");
  return v;
}

template <>
std::vector<uint8_t> hex_to_bytes<wchar_t>(const std::wstring& text) {
  std::vector<uint8_t> out;
  // Odd-length text gives an empty vector without an exception. A non-hex character throws
  // std::invalid_argument.
  if (text.size() % 2) return out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(hex_char_value<wchar_t>(text[i]) * 16 + hex_char_value<wchar_t>(text[i + 1])));
  return out;
}

namespace tyk {

std::wstring hex_digits(const void* bytes, size_t count, bool lower) {
  const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  const auto* p = static_cast<const uint8_t*>(bytes);
  std::wstring out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    // The high nibble comes first, so 0xA5 gives "A5", or "a5" when lower is true.
    out.push_back(static_cast<wchar_t>(digits[p[i] >> 4]));
    out.push_back(static_cast<wchar_t>(digits[p[i] & 15]));
  }
  return out;
}

std::wstring hex_upper(const void* bytes, size_t count) { return hex_digits(bytes, count, false); }

}  // namespace tyk

// This always reads exactly four bytes and gives eight digits.
std::wstring to_hex(const void* bytes, bool lower) { return tyk::hex_digits(bytes, 4, lower); }
