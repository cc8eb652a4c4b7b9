// Hexadecimal digits: decoding text to bytes and writing bytes as digits.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Pairs of digits to bytes; an odd number of characters gives no bytes. Throws
// std::invalid_argument for a character that is no hexadecimal digit.
template <class C>
std::vector<uint8_t> hex_to_bytes(const std::basic_string<C>& text);
template <>
std::vector<uint8_t> hex_to_bytes<wchar_t>(const std::wstring& text);

// One digit to 0..15; throws std::invalid_argument for any other character.
template <class C>
uint8_t hex_char_value(C c);
template <>
uint8_t hex_char_value<wchar_t>(wchar_t c);
// One narrow digit to 0..15, any other byte to 255 (never throws).
uint8_t hex_char_value(char c);

// The 4 bytes at `bytes`, in memory order, as 8 digits.
std::wstring to_hex(const void* bytes, bool lower);

namespace tyk {

// `count` bytes in order as digits, high nibble first.
std::wstring hex_digits(const void* bytes, size_t count, bool lower);
// The same in upper case.
std::wstring hex_upper(const void* bytes, size_t count);

}  // namespace tyk
