#include "kq/testing/signing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace kq::testing {

namespace {

// The private half of key set 1 of the default image. It exists only here, in the tests.
const char kTestKey[] =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIL4MF4XYQqQpLRuS3fbZOb5s0iDJyI0lbfBebeZeqKrWoAoGCCqGSM49\n"
    "AwEHoUQDQgAEJDqxkzyeSIWrYhpHe3S6pOtBvoSdoDSOZOgzWSFC4S8vw4FH5PAl\n"
    "XQYZe3NIwPqg1uN0K0yredjUM4tHx+nrQg==\n"
    "-----END EC PRIVATE KEY-----\n";

constexpr size_t kBlockSize = 144;
constexpr size_t kBlockHeader = 12;

void put_le32(std::string& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::string signature_block(const std::string& content, uint32_t key_set) {
  BIO* bio = BIO_new_mem_buf(kTestKey, -1);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_holder(key, EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[kBlockSize];
  size_t length = sizeof signature;
  if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(content.data()),
                     content.size()) != 1 ||
      length > kBlockSize - kBlockHeader)
    throw std::runtime_error("the test key cannot sign");
  std::string block(kBlockSize, '\0');
  std::memcpy(block.data(), "TKSG", 4);
  put_le32(block, 4, key_set);
  put_le32(block, 8, static_cast<uint32_t>(length));
  std::memcpy(block.data() + kBlockHeader, signature, length);
  return block;
}

std::string signed_content(const std::string& content, uint32_t key_set) {
  return content + signature_block(content, key_set);
}

std::string sha256_hex(const std::string& content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

}  // namespace kq::testing
