/*
 * Encodes bytes to Base64 text and decodes text back with a 256-entry lookup table built at
 * compile time. A table entry gives a character's 6-bit value, or a marker for padding or for a
 * character outside the alphabet. One template serves both narrow and wide text. Decoding rejects
 * the whole input on the first fault rather than returning what it has decoded.
 */
#include "utils/base64.h"

#include <array>
#include <type_traits>

#include "utils/replace_all.h"

namespace tyk::base64 {

namespace {

// Both markers are 64 or more, so one `>= 64` test rejects either as a data character.
constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kPad = 0xFE;

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = i;
  t['='] = kPad;
  return t;
}
constexpr std::array<uint8_t, 256> kTable = make_table();

// Characters are looked up by value; anything beyond one byte is outside the alphabet.
template <class C>
std::vector<uint8_t> decode_text(const C* text, size_t length) {
  std::vector<uint8_t> out;
  if (!text || length == 0 || length % 4) return out;
  out.reserve(length / 4 * 3);
  for (size_t i = 0; i < length; i += 4) {
    uint8_t v[4];
    for (int k = 0; k < 4; ++k) {
      // Made unsigned so a negative char cannot index below the table; a wide character above 255
      // counts as invalid.
      auto ch = static_cast<std::make_unsigned_t<C>>(text[i + k]);
      v[k] = ch < 256 ? kTable[ch] : kInvalid;
    }
    bool last = i + 4 == length;
    // Returning {} drops any bytes already decoded from earlier groups.
    if (v[0] >= 64 || v[1] >= 64) return {};
    // "=" only closes the last group: in third place after one byte (the fourth character
    // is then not looked at), in fourth place after two.
    bool pad2 = v[2] == kPad, pad3 = pad2 || v[3] == kPad;
    if (v[2] == kInvalid || (!pad2 && v[3] == kInvalid) || (pad3 && !last)) return {};
    out.push_back(static_cast<uint8_t>(v[0] << 2 | v[1] >> 4));
    if (!pad2) out.push_back(static_cast<uint8_t>((v[1] & 0x0F) << 4 | v[2] >> 2));
    // "TWE=": T=19, W=22, E=4, then padding. The bytes are 19<<2 | 22>>4 = 77 ('M') and (22&15)<<4
    // | 4>>2 = 97 ('a'); the third byte is skipped.
    if (!pad3) out.push_back(static_cast<uint8_t>((v[2] & 0x03) << 6 | v[3]));
  }
  return out;
}

}  // namespace

std::string encode(const uint8_t* first, const uint8_t* last) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  if (!first || last <= first) return out;
  size_t size = static_cast<size_t>(last - first);
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    uint32_t group = uint32_t{first[i]} << 16;
    if (i + 1 < size) group |= uint32_t{first[i + 1]} << 8;
    if (i + 2 < size) group |= first[i + 2];
    // "M" gives group 0x4D0000. The bits >>18 give 19 ('T') and >>12 &63 give 16 ('Q'); the two
    // missing bytes give "==", so the result is "TQ==".
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[group & 63] : '=';
  }
  return out;
}

std::vector<uint8_t> decode(const char* text, size_t length) { return decode_text(text, length); }

std::vector<uint8_t> decode(const wchar_t* text, size_t length) { return decode_text(text, length); }

std::vector<uint8_t> decode(std::wstring_view text) { return decode_text(text.data(), text.size()); }

void escape_for_url(std::string& text) {
  // None of the replacements contains "+", "/" or "=", so the order of the three passes does not
  // change the result.
  tyk::replace_all(text, "+", "%2B");
  tyk::replace_all(text, "/", "%2F");
  tyk::replace_all(text, "=", "%3D");
}

}  // namespace tyk::base64
