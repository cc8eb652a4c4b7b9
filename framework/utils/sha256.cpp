/*
 * Computes SHA-256 incrementally in a context that counts message bits and collects the current
 * 64-byte block as sixteen big-endian words. Bytes enter one at a time through put_byte, which
 * compresses whenever the bit count reaches a multiple of 512. Whole blocks that start on a block
 * boundary bypass it in sha256_update. Compression uses the processor's SHA instructions when
 * has_sha_ni found them at static initialisation, and the portable rounds otherwise; both update
 * the same eight-word chaining value. sha256_final pads with the saved length and resets the
 * context, and CSHA256Wrapper is a thin object over these functions.
 */
#include "utils/sha256.h"

#include <cpuid.h>
#include <immintrin.h>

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
  // The sum is 64-bit, so a carry out of the low word reaches count_high. Example: count_low
  // 0xFFFFFFF8 plus one byte gives low 0 and high raised by 1.
  uint64_t total = (static_cast<uint64_t>(c.count_high) << 32 | c.count_low) + static_cast<uint64_t>(bytes) * 8;
  c.count_low = static_cast<uint32_t>(total);
  c.count_high = static_cast<uint32_t>(total >> 32);
}

// Shifts one byte in at the low end of the block word it belongs to.
inline void put_byte(sha256_context& c, uint8_t b) {
  // count_low counts bits, so shifting it right by 5 gives the word number. After 5 bytes,
  // count_low is 40 and the next byte goes into word 1.
  uint32_t& w = c.schedule[(c.count_low >> 5) & 15];
  // Four shifts replace the whole word, so bytes of an earlier block never leak into the next one.
  w = (w << 8) | b;
  count(c, 1);
  // 512 bits make one full block.
  if ((c.count_low & 511) == 0) sha256_compress(c);
}

void compress_portable(sha256_context& ctx) {
  uint32_t* w = ctx.schedule;
  // Expands words 16..63 in place. Words 0..15 keep the block, and put_byte overwrites them for
  // the next one.
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = ctx.state[0], b = ctx.state[1], c = ctx.state[2], d = ctx.state[3];
  uint32_t e = ctx.state[4], f = ctx.state[5], g = ctx.state[6], h = ctx.state[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  ctx.state[0] += a;
  ctx.state[1] += b;
  ctx.state[2] += c;
  ctx.state[3] += d;
  ctx.state[4] += e;
  ctx.state[5] += f;
  ctx.state[6] += g;
  ctx.state[7] += h;
}


// The processor's SHA extensions: four rounds per pair of instructions. The state is
// kept as the instructions want it (a b e f, c d g h) across the blocks of one call.
#define KQ_SHA_NI __attribute__((target("sha,sse4.1"), always_inline)) inline

KQ_SHA_NI void sha_ni_block(__m128i& state0, __m128i& state1, __m128i m0, __m128i m1, __m128i m2, __m128i m3) {
  const __m128i abef = state0, cdgh = state1;
  __m128i m[4] = {m0, m1, m2, m3};
#pragma GCC unroll 16
  // Each pass runs four rounds, two per _mm_sha256rnds2_epu32 call. msg holds four message words
  // plus their four round constants, and the shuffle below moves its upper pair down for the
  // second call.
  for (int g = 0; g < 16; ++g) {
    __m128i msg = _mm_add_epi32(m[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
    state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
    // Schedule words for later groups are built ahead only in these windows; the last groups just
    // consume the four vectors already prepared.
    if (g >= 3 && g <= 14) {  // the schedule's next four words
      __m128i& next = m[(g + 1) & 3];
      next = _mm_add_epi32(next, _mm_alignr_epi8(m[g & 3], m[(g + 3) & 3], 4));
      next = _mm_sha256msg2_epu32(next, m[g & 3]);
    }
    msg = _mm_shuffle_epi32(msg, 0x0E);
    state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
    if (g >= 1 && g <= 12) m[(g + 3) & 3] = _mm_sha256msg1_epu32(m[(g + 3) & 3], m[g & 3]);
  }
  // Adds back the chaining value saved at entry, as the portable path does with ctx.state[i] +=.
  state0 = _mm_add_epi32(state0, abef);
  state1 = _mm_add_epi32(state1, cdgh);
}

KQ_SHA_NI void sha_ni_load(const uint32_t state[8], __m128i& state0, __m128i& state1) {
  // Load and store convert between the a..h order of state[8] and the two-vector layout the
  // instructions use.
  __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
  state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
  state0 = _mm_alignr_epi8(t, state1, 8);
  state1 = _mm_blend_epi16(state1, t, 0xF0);
}

KQ_SHA_NI void sha_ni_store(uint32_t state[8], __m128i state0, __m128i state1) {
  __m128i t = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(t, state1, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(state1, t, 8));
}

// One block from the schedule's first 16 words.
__attribute__((target("sha,sse4.1"))) void compress_sha_ni(uint32_t state[8], const uint32_t w[16]) {
  __m128i state0, state1;
  sha_ni_load(state, state0, state1);
  const __m128i* words = reinterpret_cast<const __m128i*>(w);
  sha_ni_block(state0, state1, _mm_loadu_si128(words), _mm_loadu_si128(words + 1), _mm_loadu_si128(words + 2),
               _mm_loadu_si128(words + 3));
  sha_ni_store(state, state0, state1);
}

// Whole blocks straight from the message bytes.
__attribute__((target("sha,sse4.1"))) void blocks_sha_ni(uint32_t state[8], const uint8_t* p, size_t blocks) {
  // The shuffle mask makes each 32-bit word big-endian, the same order put_byte and the portable
  // loop build byte by byte.
  const __m128i big_endian = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i state0, state1;
  sha_ni_load(state, state0, state1);
  for (; blocks > 0; --blocks, p += 64) {
    const __m128i* in = reinterpret_cast<const __m128i*>(p);
    sha_ni_block(state0, state1, _mm_shuffle_epi8(_mm_loadu_si128(in), big_endian),
                 _mm_shuffle_epi8(_mm_loadu_si128(in + 1), big_endian),
                 _mm_shuffle_epi8(_mm_loadu_si128(in + 2), big_endian),
                 _mm_shuffle_epi8(_mm_loadu_si128(in + 3), big_endian));
  }
  sha_ni_store(state, state0, state1);
}

bool has_sha_ni() {
  unsigned a, b, c, d;
  // SSE4.1 from leaf 1 and SHA from leaf 7 must both be present, as the target attribute of these
  // functions requires both.
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1)) return false;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
}

// Evaluated once at static initialisation; every later compression and update branches on it.
const bool g_sha_ni = has_sha_ni();

}  // namespace

sha256_context::sha256_context() { reset(*this); }

void sha256_compress(sha256_context& context) {
  if (g_sha_ni) compress_sha_ni(context.state, context.schedule);
  else compress_portable(context);
}

void sha256_update(sha256_context& c, const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  // Bytes up to the next block boundary one at a time, then whole blocks loaded at once.
  while (size > 0 && (c.count_low & 511) != 0) put_byte(c, *p++), --size;
  // Only reached on a block boundary, since the loop above either reached one or used up size.
  // Example: 150 bytes into a fresh context give two blocks (128 bytes) here and 22 bytes through
  // put_byte at the end.
  if (g_sha_ni && size >= 64) {
    const size_t blocks = size / 64;
    blocks_sha_ni(c.state, p, blocks);
    // blocks_sha_ni does not touch the count, so the bits are added here.
    count(c, blocks * 64);
    p += blocks * 64;
    size -= blocks * 64;
  }
  // The portable path; after the SHA branch, fewer than 64 bytes remain.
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
  // The length is saved before padding, because put_byte keeps counting the padding bytes.
  const uint32_t high = c.count_high, low = c.count_low;
  put_byte(c, 0x80);
  while ((c.count_low & 511) != 448) put_byte(c, 0);
  // The saved length is written directly, replacing whatever put_byte would have shifted into the
  // last two words.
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

// Only eofbit is cleared, so a stream already read to its end can still be rewound. If failbit or
// badbit is set, the rewind is skipped and hashing starts wherever the buffer stands.
void CSHA256Wrapper::UpdateFromStream(std::istream& stream) {
  stream.clear(stream.rdstate() & ~std::ios::eofbit);
  if (!stream.fail() && !stream.bad()) stream.seekg(0, std::ios::beg);
  // Reading goes straight through the buffer, so the reads themselves leave the stream's state
  // flags unchanged.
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
  // sha256_final resets context_, so the next Update starts a new message.
  sha256_final(context_, digest.data());
  return digest;
}

}  // namespace tyk::crypto
