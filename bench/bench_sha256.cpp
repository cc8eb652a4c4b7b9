// SHA-256 of the framework against OpenSSL's on the same buffers.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdint>
#include <vector>

#include "utils/sha256.h"

namespace {

// Pseudo-random bytes from a fixed seed and shift-xor steps, so both benchmarks hash the same n
// bytes on every run; each byte is the low 8 bits of the state.
std::vector<uint8_t> buffer(size_t n) {
  std::vector<uint8_t> b(n);
  uint32_t x = 2463534242u;
  for (auto& v : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

void BM_Sha256_Framework(benchmark::State& state) {
  auto data = buffer(static_cast<size_t>(state.range(0)));
  tyk::crypto::sha256_context c;
  uint8_t digest[32];
  // Each iteration hashes the whole buffer; DoNotOptimize keeps the otherwise unused digest from
  // being optimized away.
  for (auto _ : state) {
    tyk::crypto::sha256_update(c, data.data(), data.size());
    tyk::crypto::sha256_final(c, digest);
    benchmark::DoNotOptimize(digest);
  }
  // Throughput is iterations times the buffer size, e.g. 1000 iterations of 1 MiB report 1000 MiB
  // processed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256_OpenSsl(benchmark::State& state) {
  auto data = buffer(static_cast<size_t>(state.range(0)));
  uint8_t digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(data.data(), data.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// 64 bytes shows per-call overhead; 1 << 20 (1 MiB) shows bulk throughput.
BENCHMARK(BM_Sha256_Framework)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_Sha256_OpenSsl)->Arg(64)->Arg(1 << 20);

BENCHMARK_MAIN();
