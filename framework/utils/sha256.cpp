#include "utils/sha256.h"

#include <cstring>

namespace tyk::crypto {

namespace {

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void reset(sha256_context& c) {
  c.count_low = c.count_high = 0;
  std::memcpy(c.state, kInitial, sizeof kInitial);
  std::memset(c.schedule, 0, sizeof c.schedule);
}

// Adds 8 * bytes to the bit count.
void count(sha256_context& c, size_t bytes) {
  uint64_t total = (static_cast<uint64_t>(c.count_high) << 32 | c.count_low) + static_cast<uint64_t>(bytes) * 8;
  c.count_low = static_cast<uint32_t>(total);
  c.count_high = static_cast<uint32_t>(total >> 32);
}

// Shifts one byte in at the low end of the block word it belongs to.
inline void put_byte(sha256_context& c, uint8_t b) {
  uint32_t& w = c.schedule[(c.count_low >> 5) & 15];
  w = (w << 8) | b;
  count(c, 1);
  if ((c.count_low & 511) == 0) sha256_compress(c);
}

}  // namespace

sha256_context::sha256_context() { reset(*this); }

void sha256_compress(sha256_context& c) {
  uint32_t* w = c.schedule;
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = c.state[0], b = c.state[1], d0 = c.state[2], d = c.state[3];
  uint32_t e = c.state[4], f = c.state[5], g = c.state[6], h = c.state[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & d0) ^ (b & d0));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = d0;
    d0 = b;
    b = a;
    a = t1 + t2;
  }
  c.state[0] += a;
  c.state[1] += b;
  c.state[2] += d0;
  c.state[3] += d;
  c.state[4] += e;
  c.state[5] += f;
  c.state[6] += g;
  c.state[7] += h;
}

void sha256_update(sha256_context& c, const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  // Bytes up to the next block boundary one at a time, then whole blocks loaded at once.
  while (size > 0 && (c.count_low & 511) != 0) put_byte(c, *p++), --size;
  while (size >= 64) {
    for (int i = 0; i < 16; ++i)
      c.schedule[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
    count(c, 64);
    sha256_compress(c);
    p += 64;
    size -= 64;
  }
  while (size > 0) put_byte(c, *p++), --size;
}

void sha256_final(sha256_context& c, uint8_t digest[32]) {
  const uint32_t high = c.count_high, low = c.count_low;
  put_byte(c, 0x80);
  while ((c.count_low & 511) != 448) put_byte(c, 0);
  c.schedule[14] = high;
  c.schedule[15] = low;
  sha256_compress(c);
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<uint8_t>(c.state[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(c.state[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(c.state[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(c.state[i]);
  }
  reset(c);
}

void CSHA256Wrapper::UpdateFromStream(std::istream& stream) {
  stream.clear(stream.rdstate() & ~std::ios::eofbit);
  if (!stream.fail() && !stream.bad()) stream.seekg(0, std::ios::beg);
  std::streambuf* buffer = stream.rdbuf();
  if (!buffer) return;
  char chunk[65536];
  for (;;) {
    std::streamsize n = buffer->sgetn(chunk, sizeof chunk);
    if (n <= 0) break;
    sha256_update(context_, chunk, static_cast<size_t>(n));
  }
}

void CSHA256Wrapper::Update(const void* data, size_t size) { sha256_update(context_, data, size); }

std::vector<uint8_t> CSHA256Wrapper::Finalize() {
  std::vector<uint8_t> digest(32);
  sha256_final(context_, digest.data());
  return digest;
}

}  // namespace tyk::crypto
