/*
 * Parses textual IPv4 and IPv6 addresses, each with an optional "/prefix", into network-order
 * bytes. The two pton functions return the prefix length, the full width when no prefix is given,
 * or -1 on any malformed input. Leading whitespace is skipped and any trailing text is rejected.
 * Output bytes are written only on success. The IPv6 parser hands embedded dotted quads to the
 * shared IPv4 helper. parse_address tries IPv4 first and then IPv6, drops any prefix, and sets the
 * family by whichever parser accepted the text.
 */
#include "tyk/framework/nevo/inet_cidr.h"

#include <cstring>

namespace tyk::nevo {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* skip_blanks(const char* text) {
  while (*text == ' ' || *text == '\f' || *text == '\r' || *text == '\t' || *text == '\v' || *text == '\n') ++text;
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal prefix length of at most `limit` that ends the text; -1 otherwise.
int prefix_length(const char* text, int limit) {
  // A bare "/" is rejected. Checking the limit on each digit stops long digit runs from
  // overflowing `bits`.
  if (!is_digit(*text)) return -1;
  int bits = 0;
  for (; is_digit(*text); ++text) {
    bits = bits * 10 + (*text - '0');
    if (bits > limit) return -1;
  }
  return *text ? -1 : bits;
}

// Four dotted octets ending the text or followed by a prefix; the prefix length through
// `bits` (-1 without one).
bool dotted_quad(const char* text, BYTE* bytes, int& bits, int limit) {
  // When a prefix is present, it is checked against the caller's limit, not against 32.
  bits = -1;
  for (int octet = 0; octet < 4; ++octet) {
    if (!is_digit(*text)) return false;
    int value = 0;
    for (; is_digit(*text); ++text) {
      value = value * 10 + (*text - '0');
      if (value > 255) return false;
    }
    bytes[octet] = static_cast<BYTE>(value);
    if (octet < 3 && *text++ != '.') return false;
  }
  if (*text == '/') {
    bits = prefix_length(text + 1, limit);
    return bits >= 0;
  }
  return *text == '\0';
}

}  // namespace

// IPv4 text may have fewer than four octets only with a prefix that stays within the given octets.
// Example: "10.1/16" gives count 2 and 16 / 8 = 2, which is accepted as 10.1.0.0. "10.1/24" fails
// because 3 exceeds 2, and "10.1" fails without a prefix.
int inet_cidr_pton_ipv4(const char* text, BYTE* bytes) {
  text = skip_blanks(text);
  BYTE octets[4] = {};
  int count = 0;
  while (is_digit(*text)) {
    int value = 0;
    for (; is_digit(*text); ++text) {
      value = value * 10 + (*text - '0');
      if (value > 255) return -1;
    }
    // A fifth octet is rejected.
    if (count == 4) return -1;
    octets[count++] = static_cast<BYTE>(value);
    // Breaks before the dot check so the terminator or prefix is handled below. Text such as
    // "1..2" ends the loop on the second dot and fails at the check below.
    if (*text == '\0' || *text == '/') break;
    if (*text++ != '.') return -1;
  }
  if (count == 0) return -1;
  int bits = -1;
  if (*text == '/') {
    bits = prefix_length(text + 1, 32);
    if (bits < 0) return -1;
  } else if (*text != '\0') {
    return -1;
  }
  if (bits == -1) {
    if (count != 4) return -1;
    bits = 32;
  }
  // A prefix may not reach into octets that were not given.
  if (bits / 8 > count) return -1;
  // All 4 bytes are copied, so the octets that were not given come out as zeros.
  std::memcpy(bytes, octets, 4);
  return bits;
}

int inet_cidr_pton_ipv6(const char* text, BYTE* bytes) {
  text = skip_blanks(text);
  BYTE parsed[16] = {};
  int filled = 0;
  int gap = -1;  // where "::" stands
  int bits = -1;
  // A leading colon is valid only as the start of "::". After the increment, `text` rests on the
  // second colon, which the loop records as a gap at 0.
  if (*text == ':' && *++text != ':') return -1;
  const char* group = text;
  int digits = 0;
  unsigned value = 0;
  for (;;) {
    const char c = *text++;
    if (c == '\0') break;
    if (const int h = hex_value(c); h >= 0) {
      // More than four hex digits in one group is an error.
      if (++digits > 4) return -1;
      value = (value << 4) | static_cast<unsigned>(h);
      continue;
    }
    if (c == ':') {
      group = text;
      if (digits == 0) {
        if (gap >= 0) return -1;
        gap = filled;
        continue;
      }
      // A trailing single colon ("1:") is rejected, as is a ninth group.
      if (*text == '\0' || filled + 2 > 16) return -1;
      parsed[filled++] = static_cast<BYTE>(value >> 8);
      parsed[filled++] = static_cast<BYTE>(value);
      digits = 0;
      value = 0;
      continue;
    }
    if (c == '.' && filled + 4 <= 16 && dotted_quad(group, parsed + filled, bits, 128)) {
      filled += 4;
      digits = 0;
      break;
    }
    // `text` already points past the slash.
    if (c == '/' && (bits = prefix_length(text, 128)) >= 0) break;
    return -1;
  }
  if (digits > 0) {
    if (filled + 2 > 16) return -1;
    parsed[filled++] = static_cast<BYTE>(value >> 8);
    parsed[filled++] = static_cast<BYTE>(value);
  }
  if (gap >= 0) {
    // "::" must stand for at least one zero group, so a text that already fills 16 bytes is
    // rejected.
    if (filled == 16) return -1;
    const int moved = filled - gap;
    // Moves the groups after the gap to the end and zeroes the middle. Example: "1::2" parses to
    // 00 01 00 02 with gap 2. The last two bytes move to 14..15, and bytes 2..13 are zeroed.
    std::memmove(parsed + 16 - moved, parsed + gap, moved);
    std::memset(parsed + gap, 0, 16 - moved - gap);
    filled = 16;
  }
  // Without "::", exactly eight groups, or six groups plus a quad, must be given.
  if (filled != 16) return -1;
  std::memcpy(bytes, parsed, 16);
  return bits == -1 ? 128 : bits;
}

ip::addr parse_address(const char* text) {
  ip::addr address;
  if (inet_cidr_pton_ipv4(text, address.bytes) >= 0) address.family = AF_INET;
  else if (inet_cidr_pton_ipv6(text, address.bytes) >= 0) address.family = AF_INET6;
  else address = ip::addr();
  return address;
}

}  // namespace tyk::nevo
