// Base64 (RFC 4648, standard alphabet, "=" padding).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tyk::base64 {

// The text of the bytes [first, last): 4 characters for every 3 bytes, the last group
// padded with "=", no line breaks; an empty range gives an empty text.
std::string encode(const uint8_t* first, const uint8_t* last);

// The bytes of the text. An empty text, a length that is not a multiple of 4, a
// character outside the alphabet or padding anywhere but in the last group give an empty
// vector; nothing is thrown. "=" as the third character of the last group ends it after
// one byte, as the fourth after two.
std::vector<uint8_t> decode(const char* text, size_t length);
std::vector<uint8_t> decode(const wchar_t* text, size_t length);
std::vector<uint8_t> decode(std::wstring_view text);

// A Base64 text made fit for a form or query value: every "+", "/" and "=" becomes "%2B",
// "%2F" and "%3D"; nothing else changes.
void escape_for_url(std::string& text);

}  // namespace tyk::base64
