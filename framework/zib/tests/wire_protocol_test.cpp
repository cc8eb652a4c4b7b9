// The push protocol's framing: building messages, checking received headers and checksums,
// and cutting notification payloads into records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zib/wire_protocol.h"
#include "zib_fixture.h"

namespace {

using namespace tyk::zib::detail;
using zib_test::error_of;

std::vector<char> header(const char* magic, uint8_t version, uint8_t type, size_t length, uint8_t count) {
  std::vector<char> h(kHeaderSize, '\0');
  std::memcpy(h.data(), magic, 4);
  h[4] = static_cast<char>(length >> 8);
  h[5] = static_cast<char>(length);
  h[6] = static_cast<char>(version);
  h[7] = static_cast<char>(type);
  h[10] = static_cast<char>(count);
  return h;
}

// A notification payload of one record that declares n and m, with `size` bytes in all.
std::vector<char> payload(uint8_t n, uint8_t m, size_t size) {
  std::vector<char> p(size, 'x');
  p[0] = 1, p[1] = 2, p[2] = 3;
  p[3] = static_cast<char>(n);
  p[4] = p[5] = p[6] = 0, p[7] = 9;
  p[8] = static_cast<char>(m);
  return p;
}

// Header and payload with the checksum the servers compute.
std::vector<char> sealed(std::vector<char> h, const std::vector<char>& p) {
  std::vector<char> message = h;
  message.insert(message.end(), p.begin(), p.end());
  std::vector<char> framed = frame_message(message, static_cast<uint8_t>(h[10]));
  return std::vector<char>(framed.begin(), framed.begin() + kHeaderSize);
}

TEST(WireProtocol, Crc32cIsTheCastagnoliChecksum) {
  EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
  // In pieces as in one call, across the eight-byte steps.
  const std::string text = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(crc32c(text.data() + 5, text.size() - 5, crc32c(text.data(), 5)), crc32c(text.data(), text.size()));
}

TEST(WireProtocol, ReceivedHeadersAndPayloadsAreCheckedInOrder) {
  struct Case {
    const char* name;
    std::vector<char> header;
    std::vector<char> payload;
    bool seal;
    std::string error;  // empty: accepted
  };
  const std::vector<char> none;
  const Case cases[] = {
      {"both magics", header("ZIBA", 1, 2, 16, 0), none, true, ""},
      {"other magic", header("KESP", 1, 2, 16, 0), none, true, ""},
      {"version first", header("XXXX", 2, 2, 4000, 0), none, false, "invalid version"},
      {"magic", header("XXXX", 1, 2, 16, 0), none, false, "unknown protocol"},
      {"too short", header("ZIBA", 1, 2, 15, 0), none, false, "message too short"},
      {"empty initial response, wrong sum", header("ZIBA", 1, 2, 16, 0), none, false, "crc mismatch"},
      {"record past the payload", header("ZIBA", 1, 2, 36, 1), payload(2, 3, 20), true,
       "not enough data for whole payload"},
      {"junk behind the record", header("ZIBA", 1, 2, 36, 1), payload(1, 2, 20), true,
       "unexpected trailing junk in payload"},
      {"short record header", header("ZIBA", 1, 2, 26, 1), payload(0, 0, 10), true,
       "not enough data for notification header"},
      {"exact record", header("ZIBA", 1, 2, 36, 1), payload(1, 3, 20), true, ""},
  };
  for (const Case& c : cases) {
    const std::vector<char> h = c.seal ? sealed(c.header, c.payload) : c.header;
    EXPECT_EQ(error_of([&] {
                check_header(h);
                check_crc(h, c.payload);
                parse_notifications(h, c.payload);
              }),
              c.error)
        << c.name;
  }
}

TEST(WireProtocol, AMessageSummedWithoutTheSharedConstantIsRefused) {
  std::vector<char> h = header("ZIBA", 1, 2, 36, 1);
  const std::vector<char> p = payload(1, 3, 20);
  std::vector<char> summed = h;
  summed.insert(summed.end(), p.begin(), p.end());
  const uint32_t without = crc32c(summed.data(), summed.size());
  for (int i = 0; i < 4; ++i) h[12 + i] = static_cast<char>(without >> (24 - 8 * i));
  EXPECT_EQ(error_of([&] { check_crc(h, p); }), "crc mismatch");
}

TEST(WireProtocol, RecordsComeOutWithTheirFields) {
  std::vector<char> p = payload(1, 3, 20);
  p[16] = 'u', p[17] = 'a', p[18] = 'b', p[19] = 'c';
  const auto records = parse_notifications(sealed(header("ZIBA", 1, 2, 36, 1), p), p);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(tyk::zib::to_string(records[0].id), "010203");
  EXPECT_EQ(records[0].message_id, 9u);
  EXPECT_EQ(records[0].user_id, std::vector<char>{'u'});
  EXPECT_EQ(std::string(records[0].payload.begin(), records[0].payload.end()), "abc");
}

TEST(WireProtocol, RegistrationMessagesAndTheUserIdBound) {
  message_builder first(kTypeRegistration, true);
  ASSERT_TRUE(first.add_registration({{0x00, 0x00, 0x0f}}, std::vector<char>(255, 'u'), 77));
  const std::vector<char> message = first.finish();
  ASSERT_EQ(message.size(), kHeaderSize + 263) << "a 255-byte user id makes a 263-byte record";
  EXPECT_EQ(std::string(message.begin(), message.begin() + 4), "ZIBA");
  EXPECT_EQ(static_cast<uint8_t>(message[4]) << 8 | static_cast<uint8_t>(message[5]), 279);
  EXPECT_EQ(message[6], 1);
  EXPECT_EQ(message[7], kTypeRegistration);
  EXPECT_EQ(message[10], 1) << "record count";
  EXPECT_EQ(message[11], 1) << "first flag";
  EXPECT_EQ(message[16 + 2], 0x0f);
  EXPECT_EQ(static_cast<uint8_t>(message[16 + 3]), 255);
  EXPECT_EQ(message[16 + 7], 77);
  EXPECT_NO_THROW(check_crc(std::vector<char>(message.begin(), message.begin() + 16),
                            std::vector<char>(message.begin() + 16, message.end())));

  message_builder refused(kTypeRegistration, false);
  EXPECT_EQ(error_of([&] { refused.add_registration({{1, 2, 3}}, std::vector<char>(256, 'u'), 0); }),
            "service id too long");
  EXPECT_EQ(refused.records(), 0u);
  EXPECT_EQ(refused.finish()[11], 0) << "not the first pass";

  // A message stays below 65536 bytes: the record that does not fit waits.
  message_builder full(kTypeDeregistration, false);
  size_t added = 0;
  while (full.add_deregistration({{1, 2, 3}}, std::vector<char>(255, 'u'))) ++added;
  EXPECT_EQ(added, (kMaxMessageSize - kHeaderSize) / 259);
  EXPECT_LE(full.finish().size(), kMaxMessageSize);
}

TEST(WireProtocol, AMessageFillsTheSixteenBitLengthAndNotOneByteMore) {
  // 249 registrations of a 255-byte user id (263 bytes each) leave 32 bytes below 65535:
  // room for a record of a 24-byte user id, not for one of 25.
  for (const size_t last : {24u, 25u}) {
    SCOPED_TRACE(last);
    message_builder message(kTypeRegistration, false);
    for (int i = 0; i < 249; ++i) ASSERT_TRUE(message.add_registration({{1, 2, 3}}, std::vector<char>(255, 'u'), 0));
    const bool fits = last == 24;
    EXPECT_EQ(message.add_registration({{4, 5, 6}}, std::vector<char>(last, 'v'), 0), fits);
    EXPECT_EQ(message.records(), fits ? 250u : 249u);
    const std::vector<char> framed = message.finish();
    EXPECT_EQ(framed.size(), fits ? kMaxMessageSize : kMaxMessageSize - 32);
    const std::vector<char> head(framed.begin(), framed.begin() + kHeaderSize);
    EXPECT_EQ(check_header(head), framed.size()) << "the length field holds it";
    EXPECT_EQ(static_cast<uint8_t>(framed[10]), fits ? 250 : 249);
    EXPECT_NO_THROW(check_crc(head, std::vector<char>(framed.begin() + kHeaderSize, framed.end())));
  }
  for (const size_t size : {kMaxMessageSize, kMaxMessageSize + 1}) {
    SCOPED_TRACE(size);
    std::vector<char> buffer = header("ZIBA", 1, kTypeRegistration, 0, 0);
    buffer.resize(size, 'r');
    EXPECT_EQ(error_of([&] { frame_message(buffer, 0); }), size == kMaxMessageSize ? "" : "msg too large");
  }
}

}  // namespace
