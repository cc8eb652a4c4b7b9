// The signature block of the maker's signed files, shared by the common library and the
// settings module: a signed file ends with a 144-byte block, "TKSG", the key set (32-bit
// little endian), the length of the DER signature that follows, the ECDSA P-256 signature
// over the SHA-256 of everything before the block, zeros up to 144 bytes. The public key
// of set n ships with the machine as C:\ProgramData\KqBasics\keys\keyset<n>.pem.
#pragma once
#include <windows.h>

#include <cstddef>
#include <memory>

namespace kq::signature {

inline constexpr size_t block_size = 144;

// Whether the last block_size bytes of `size` bytes begin as a signature block does.
bool has_block(const unsigned char* data, size_t size);

// Checks the signed bytes piece by piece against a block.
class verifier {
 public:
  verifier();
  ~verifier();
  verifier(const verifier&) = delete;
  verifier& operator=(const verifier&) = delete;

  // False when the block is malformed, names a set outside `selection` (bit n: set n) or
  // a set whose key the machine lacks.
  bool begin(const unsigned char (&block)[block_size], DWORD selection);
  bool update(const unsigned char* data, size_t size);
  // Whether the bytes given match the block.
  bool finish();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// Whether `size` bytes end with a block of a selected set over the bytes before it.
bool verify_bytes(const unsigned char* data, size_t size, DWORD selection);

}  // namespace kq::signature
