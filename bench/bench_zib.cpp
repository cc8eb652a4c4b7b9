// The push client's framing and parsing of a 64 KiB notification message (framing it with
// its checksum, then as a connection receives it: the header, the checksum and the cut
// into records) next to its floor: CRC-32C alone over the same bytes.
#include <benchmark/benchmark.h>

#include <vector>

#include "zib/wire_protocol.h"

namespace {

using namespace tyk::zib::detail;

// Header and payload of a notification of records with 255-byte user ids and payloads,
// as many as fit: 124 records, 65240 bytes in all.
struct Message {
  Message() {
    std::vector<char> message(kHeaderSize, '\0');
    message[0] = 'Z', message[1] = 'I', message[2] = 'B', message[3] = 'A';
    message[6] = 1;
    message[7] = kTypeNotification;
    size_t records = 0;
    while (message.size() + 16 + 255 + 255 <= kMaxMessageSize) {
      std::vector<char> record(16, '\0');
      record[2] = static_cast<char>(records);
      record[3] = static_cast<char>(255);
      record[7] = static_cast<char>(records);
      record[8] = static_cast<char>(255);
      record.resize(16 + 255 + 255, static_cast<char>('a' + records % 26));
      message.insert(message.end(), record.begin(), record.end());
      ++records;
    }
    unframed = message;
    count = records;
    message = frame_message(message, records);
    header.assign(message.begin(), message.begin() + kHeaderSize);
    payload.assign(message.begin() + kHeaderSize, message.end());
  }
  std::vector<char> unframed, header, payload;
  size_t count = 0;
};

void BM_ZibFrameAndParseNotification(benchmark::State& state) {
  const Message m;
  for (auto _ : state) {
    std::vector<char> copy = m.unframed;
    benchmark::DoNotOptimize(frame_message(copy, m.count));
    check_header(m.header);
    check_crc(m.header, m.payload);
    benchmark::DoNotOptimize(parse_notifications(m.header, m.payload));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(m.header.size() + m.payload.size()));
}
BENCHMARK(BM_ZibFrameAndParseNotification);

void BM_ZibFrameAndParseFloor_Crc32cAlone(benchmark::State& state) {
  const Message m;
  for (auto _ : state) {
    uint32_t crc = crc32c(m.header.data(), m.header.size());
    benchmark::DoNotOptimize(crc32c(m.payload.data(), m.payload.size(), crc));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(m.header.size() + m.payload.size()));
}
BENCHMARK(BM_ZibFrameAndParseFloor_Crc32cAlone);

}  // namespace

BENCHMARK_MAIN();
