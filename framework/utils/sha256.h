// SHA-256 (FIPS 180-4) and the hasher object built on it. A context or hasher belongs
// to one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <istream>
#include <vector>

namespace tyk::crypto {

struct sha256_context {
  uint32_t count_low = 0;   // message length in bits, low word
  uint32_t count_high = 0;  // high word
  uint32_t state[8];        // chaining value
  uint32_t schedule[64];    // words 0..15 collect the current block, big-endian
  sha256_context();
};

// Hashes `size` bytes at `data` into the context.
void sha256_update(sha256_context& context, const void* data, size_t size);
// Pads, writes the 32-byte digest and resets the context for a new message.
void sha256_final(sha256_context& context, uint8_t digest[32]);
// One block: the schedule's first 16 words into the chaining value.
void sha256_compress(sha256_context& context);

class ISHA256Wrapper {
 public:
  virtual ~ISHA256Wrapper() = default;
  // Hashes the stream from its beginning (from where it stands when it cannot be
  // rewound) to its end.
  virtual void UpdateFromStream(std::istream& stream) = 0;
  virtual void Update(const void* data, size_t size) = 0;
  // The digest of everything hashed since the last Finalize; the hasher starts anew.
  virtual std::vector<uint8_t> Finalize() = 0;
};

class CSHA256Wrapper : public ISHA256Wrapper {
 public:
  void UpdateFromStream(std::istream& stream) override;
  void Update(const void* data, size_t size) override;
  std::vector<uint8_t> Finalize() override;

 private:
  sha256_context context_;
};

}  // namespace tyk::crypto
