// Signatures the machine's common library accepts: the private half of the key pair
// whose public half the default image ships as key set 1. Test code only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kq::testing {

// The 144-byte signature block over `content`, naming `key_set` (the key itself is
// always the test key, so any other set fails to verify).
std::string signature_block(const std::string& content, uint32_t key_set = 1);
// `content` followed by its signature block.
std::string signed_content(const std::string& content, uint32_t key_set = 1);
// The SHA-256 digest of `content` as 64 hexadecimal digits (lower case).
std::string sha256_hex(const std::string& content);

}  // namespace kq::testing
