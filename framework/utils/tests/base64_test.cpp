// Base64 encoding and decoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/base64.h"

namespace {

// Decodes the string's bytes by explicit length, so embedded zeros reach the decoder. An empty
// result is both the empty decoding and a refusal.
std::string decoded(const std::string& text) {
  auto v = tyk::base64::decode(text.data(), text.size());
  return std::string(v.begin(), v.end());
}

TEST(Base64, DecodesPaddedGroupsAndRefusesWhatIsNotBase64) {
  struct Case {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TWFuTWFu", "ManMan"},
      {"+/+/", "\xfb\xff\xbf"},
      {"", ""},
      {"TWFuTW", ""},    // length not a multiple of 4
      {"TW!u", ""},      // outside the alphabet
      {"TQ==TWFu", ""},  // padding before the end
      {"TW=u", "M"},     // "=" in third place ends the group; the fourth is not read
      {"TW=!", "M"},
      {"T===", ""},
      {std::string("TW\0u", 4), ""},
      {"TWF\xc3", ""},  // a byte beyond ASCII
  };
  // Each failing case is labelled with its input text.
  for (const auto& c : cases) EXPECT_EQ(decoded(c.text), c.bytes) << c.text;
  // A null text with a nonzero length is refused with an empty result, not read.
  EXPECT_TRUE(tyk::base64::decode(static_cast<const char*>(nullptr), 4).empty());
}

TEST(Base64, WideTextOfTheSameCharacters) {
  auto v = tyk::base64::decode(std::wstring(L"aGVsbG8="));
  EXPECT_EQ(std::string(v.begin(), v.end()), "hello");
  // A wide character beyond ASCII refuses the whole text. This includes one stored as a surrogate
  // pair, as in the next case.
  EXPECT_TRUE(tyk::base64::decode(std::wstring(L"aGVs\u0100G8=")).empty());
  EXPECT_TRUE(tyk::base64::decode(std::wstring(L"aGVs\U0001F600G8=")).empty());
  const wchar_t text[] = L"TWFu";
  // An explicit length on a wide array decodes the same way: 4 characters give 3 bytes.
  EXPECT_EQ(tyk::base64::decode(text, 4).size(), 3u);
}

std::string encoded(const std::string& bytes) {
  const auto* first = reinterpret_cast<const uint8_t*>(bytes.data());
  return tyk::base64::encode(first, first + bytes.size());
}

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},         {"M", "TQ=="},        {"Ma", "TWE="},
      {"Man", "TWFu"},  {"ManM", "TWFuTQ=="}, {"\xfb\xff\xbf", "+/+/"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded(c.bytes), c.text) << c.text;
    EXPECT_EQ(decoded(c.text), c.bytes) << c.text;
  }
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  std::string text = tyk::base64::encode(all.data(), all.data() + all.size());
  // 256 bytes are 85 full three-byte groups plus one byte, which is padded into an 86th group of 4
  // characters.
  EXPECT_EQ(text.size(), 4u * 86);
  EXPECT_EQ(tyk::base64::decode(text.data(), text.size()), all);
}

TEST(Base64, EscapedForAUrlOnlyPlusSlashAndEquals) {
  struct Case {
    std::string text, escaped;
  } cases[] = {
      {"", ""},
      {"ugEC+/8=", "ugEC%2B%2F8%3D"},
      {"a+b//c==", "a%2Bb%2F%2Fc%3D%3D"},
      {"AZaz09%-_", "AZaz09%-_"},
  };
  // The case is taken by copy because escape_for_url rewrites the text in place. Only "+", "/" and
  // "=" become percent escapes; "%", "-" and "_" are kept.
  for (auto c : cases) {
    tyk::base64::escape_for_url(c.text);
    EXPECT_EQ(c.text, c.escaped);
  }
}

}  // namespace
