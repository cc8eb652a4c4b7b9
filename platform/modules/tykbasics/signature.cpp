#include "signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <string>

namespace kq::signature {

namespace {

constexpr size_t kBlockHeader = 12;
constexpr unsigned char kBlockMagic[4] = {'T', 'K', 'S', 'G'};

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

struct pkey_free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct md_ctx_free {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The public key of a key set; null when the machine has none.
std::unique_ptr<EVP_PKEY, pkey_free> key_of_set(uint32_t set) {
  std::wstring path = L"C:\\ProgramData\\KqBasics\\keys\\keyset" + std::to_wstring(set) + L".pem";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  char pem[16384];
  DWORD got = 0;
  BOOL read = ReadFile(file, pem, sizeof pem, &got, nullptr);
  CloseHandle(file);
  if (!read || got == 0 || got == sizeof pem) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem, static_cast<int>(got));
  if (!bio) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<EVP_PKEY, pkey_free>(key);
}

}  // namespace

struct verifier::state {
  std::unique_ptr<EVP_PKEY, pkey_free> key;
  std::unique_ptr<EVP_MD_CTX, md_ctx_free> context;
  unsigned char signature[block_size - kBlockHeader];
  size_t length = 0;
  bool good = false;
};

verifier::verifier() : state_(std::make_unique<state>()) {}
verifier::~verifier() = default;

bool has_block(const unsigned char* data, size_t size) {
  return size >= block_size && std::memcmp(data + size - block_size, kBlockMagic, sizeof kBlockMagic) == 0;
}

bool verifier::begin(const unsigned char (&block)[block_size], DWORD selection) {
  state_->good = false;
  uint32_t set = le32(block + 4);
  uint32_t length = le32(block + 8);
  if (std::memcmp(block, kBlockMagic, sizeof kBlockMagic) != 0 || set >= 32 || !(selection & (1u << set)) ||
      length == 0 || length > block_size - kBlockHeader)
    return false;
  state_->key = key_of_set(set);
  state_->context.reset(EVP_MD_CTX_new());
  if (!state_->key || !state_->context ||
      EVP_DigestVerifyInit(state_->context.get(), nullptr, EVP_sha256(), nullptr, state_->key.get()) != 1)
    return false;
  std::memcpy(state_->signature, block + kBlockHeader, length);
  state_->length = length;
  state_->good = true;
  return true;
}

bool verifier::update(const unsigned char* data, size_t size) {
  state_->good = state_->good && EVP_DigestVerifyUpdate(state_->context.get(), data, size) == 1;
  return state_->good;
}

bool verifier::finish() {
  return state_->good && EVP_DigestVerifyFinal(state_->context.get(), state_->signature, state_->length) == 1;
}

bool verify_bytes(const unsigned char* data, size_t size, DWORD selection) {
  if (!data || size < block_size) return false;
  const size_t signed_size = size - block_size;
  unsigned char block[block_size];
  std::memcpy(block, data + signed_size, block_size);
  verifier check;
  return check.begin(block, selection) && check.update(data, signed_size) && check.finish();
}

}  // namespace kq::signature
