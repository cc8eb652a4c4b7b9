#include "kq/testing/wal_chain.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace kq::testing {

namespace {

constexpr size_t kWalHeader = 32;
constexpr size_t kWalFrameHeader = 24;
constexpr uint32_t kWalMagic = 0x377f0682;  // the low bit: checksums over big-endian words

std::vector<unsigned char> wal_file_bytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t wal_big_endian(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t wal_little_endian(const unsigned char* p) {
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// SQLite's checksum: pairs of 32-bit words, each sum carried into the other.
void wal_checksum(bool big, const unsigned char* data, size_t size, uint32_t sum[2]) {
  for (size_t at = 0; at + 8 <= size; at += 8) {
    sum[0] += (big ? wal_big_endian(data + at) : wal_little_endian(data + at)) + sum[1];
    sum[1] += (big ? wal_big_endian(data + at + 4) : wal_little_endian(data + at + 4)) + sum[0];
  }
}

}  // namespace

WalChain read_wal_chain(const std::string& db_file) {
  WalChain chain;
  // The index header: iVersion, unused, iChange, isInit, bigEndCksum, szPage, mxFrame (at
  // 16), in the host's byte order.
  const std::vector<unsigned char> index = wal_file_bytes(db_file + "-shm");
  if (index.size() < 48) {
    chain.problem = "no log index";
    return chain;
  }
  std::memcpy(&chain.committed, index.data() + 16, sizeof chain.committed);
  const std::vector<unsigned char> log = wal_file_bytes(db_file + "-wal");
  if (log.size() < kWalHeader) {
    if (chain.committed) chain.problem = "the log is shorter than its header";
    return chain;
  }
  const uint32_t magic = wal_big_endian(log.data());
  if ((magic & ~1u) != kWalMagic) {
    chain.problem = "the log's header is no log header";
    return chain;
  }
  const bool big = magic & 1;
  const uint32_t page = wal_big_endian(log.data() + 8);
  if (page < 512 || page > 65536 || (page & (page - 1))) {
    chain.problem = "the log's page size is " + std::to_string(page);
    return chain;
  }
  uint32_t sum[2] = {0, 0};
  wal_checksum(big, log.data(), 24, sum);
  if (sum[0] != wal_big_endian(log.data() + 24) || sum[1] != wal_big_endian(log.data() + 28)) {
    chain.problem = "the log's header checksum does not hold";
    return chain;
  }
  const unsigned char* salt = log.data() + 16;
  const size_t frame = kWalFrameHeader + page;
  chain.frames = static_cast<uint32_t>((log.size() - kWalHeader) / frame);
  for (uint32_t i = 0; i < chain.frames; ++i) {
    const unsigned char* f = log.data() + kWalHeader + size_t(i) * frame;
    // A frame of an earlier generation of the log, or one whose chain breaks, ends what
    // recovery reads.
    if (std::memcmp(f + 8, salt, 8) != 0) break;
    wal_checksum(big, f, 8, sum);
    wal_checksum(big, f + kWalFrameHeader, page, sum);
    if (sum[0] != wal_big_endian(f + 16) || sum[1] != wal_big_endian(f + 20)) break;
    if (wal_big_endian(f + 4) != 0) chain.recoverable = i + 1;  // a commit frame
  }
  return chain;
}

}  // namespace kq::testing
