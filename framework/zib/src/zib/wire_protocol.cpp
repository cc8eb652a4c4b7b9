#include "wire_protocol.h"

#include <array>
#include <cstring>

namespace tyk::zib::detail {

namespace {

constexpr char kClientMagic[] = "ZIBA";
constexpr char kOtherMagic[] = "KESP";
constexpr size_t kNotificationRecordHeader = 16;

// Eight tables, so that the loop takes eight bytes a step.
using crc_tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr crc_tables make_tables() {
  crc_tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i)
    for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr crc_tables kTables = make_tables();

uint8_t byte_at(const std::vector<char>& v, size_t at) { return static_cast<uint8_t>(v[at]); }

uint32_t get32(const std::vector<char>& v, size_t at) {
  return static_cast<uint32_t>(byte_at(v, at)) << 24 | static_cast<uint32_t>(byte_at(v, at + 1)) << 16 |
         static_cast<uint32_t>(byte_at(v, at + 2)) << 8 | byte_at(v, at + 3);
}

void put32(char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(value >> (24 - 8 * i));
}

// The checksum of a message: header bytes 0 to 11, four zero bytes, the payload, the
// constant.
uint32_t checksum(const char* header, const char* payload, size_t payload_size) {
  static constexpr char kZeros[4] = {};
  char constant[4];
  put32(constant, kChecksumConstant);
  uint32_t crc = crc32c(header, 12);
  crc = crc32c(kZeros, 4, crc);
  crc = crc32c(payload, payload_size, crc);
  return crc32c(constant, 4, crc);
}

}  // namespace

uint32_t crc32c(const void* data, size_t size, uint32_t crc) {
  const auto* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  for (; size >= 8; size -= 8, p += 8) {
    const uint32_t low = crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    crc = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
          kTables[4][low >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
  }
  for (; size; --size, ++p) crc = kTables[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

message_builder::message_builder(uint8_t type, bool first) : buffer_(kHeaderSize, '\0') {
  std::memcpy(buffer_.data(), kClientMagic, 4);
  buffer_[6] = 1;
  buffer_[7] = static_cast<char>(type);
  if (type == kTypeRegistration && first) buffer_[11] = 1;
}

bool message_builder::add_registration(service_id id, const std::vector<char>& user_id, uint32_t last_message_id) {
  return append(id, user_id, &last_message_id);
}

bool message_builder::add_deregistration(service_id id, const std::vector<char>& user_id) {
  return append(id, user_id, nullptr);
}

bool message_builder::append(service_id id, const std::vector<char>& user_id, const uint32_t* last_message_id) {
  if (user_id.size() > 255) throw tyk::exceptions::error("service id too long");
  const size_t size = 4 + (last_message_id ? 4 : 0) + user_id.size();
  if (buffer_.size() + size > kMaxMessageSize) return false;
  buffer_.insert(buffer_.end(), id.bytes.begin(), id.bytes.end());
  buffer_.push_back(static_cast<char>(user_id.size()));
  if (last_message_id) {
    char number[4];
    put32(number, *last_message_id);
    buffer_.insert(buffer_.end(), number, number + 4);
  }
  buffer_.insert(buffer_.end(), user_id.begin(), user_id.end());
  ++records_;
  return true;
}

std::vector<char> message_builder::finish() {
  std::vector<char> message = frame_message(buffer_, records_);
  records_ = 0;
  return message;
}

std::vector<char> frame_message(std::vector<char>& message, size_t record_count) {
  if (message.size() > kMaxMessageSize) throw tyk::exceptions::error("msg too large");
  message[10] = static_cast<char>(record_count);
  message[4] = static_cast<char>(message.size() >> 8);
  message[5] = static_cast<char>(message.size() & 0xFF);
  put32(message.data() + 12, checksum(message.data(), message.data() + kHeaderSize, message.size() - kHeaderSize));
  return std::move(message);
}

size_t check_header(const std::vector<char>& header) {
  using exceptions::zib_msg_parsing_error;
  if (byte_at(header, 6) != 1) throw zib_msg_parsing_error("invalid version");
  if (std::memcmp(header.data(), kClientMagic, 4) != 0 && std::memcmp(header.data(), kOtherMagic, 4) != 0)
    throw zib_msg_parsing_error("unknown protocol");
  const size_t length = static_cast<size_t>(byte_at(header, 4)) << 8 | byte_at(header, 5);
  if (length < kHeaderSize) throw zib_msg_parsing_error("message too short");
  return length;
}

void check_crc(const std::vector<char>& header, const std::vector<char>& payload) {
  if (checksum(header.data(), payload.data(), payload.size()) != get32(header, 12))
    throw exceptions::zib_msg_parsing_error("crc mismatch");
}

std::vector<notification_record> parse_notifications(const std::vector<char>& header,
                                                     const std::vector<char>& payload) {
  using exceptions::zib_msg_parsing_error;
  std::vector<notification_record> records;
  const size_t count = byte_at(header, 10);
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    if (payload.size() - at < kNotificationRecordHeader)
      throw zib_msg_parsing_error("not enough data for notification header");
    const size_t n = byte_at(payload, at + 3);
    const size_t m = byte_at(payload, at + 8);
    if (payload.size() - at < kNotificationRecordHeader + n + m)
      throw zib_msg_parsing_error("not enough data for whole payload");
    notification_record record;
    std::memcpy(record.id.bytes.data(), payload.data() + at, 3);
    record.message_id = get32(payload, at + 4);
    const auto user = payload.begin() + static_cast<std::ptrdiff_t>(at + kNotificationRecordHeader);
    record.user_id.assign(user, user + static_cast<std::ptrdiff_t>(n));
    record.payload.assign(user + static_cast<std::ptrdiff_t>(n), user + static_cast<std::ptrdiff_t>(n + m));
    records.push_back(std::move(record));
    at += kNotificationRecordHeader + n + m;
  }
  if (at != payload.size()) throw zib_msg_parsing_error("unexpected trailing junk in payload");
  return records;
}

}  // namespace tyk::zib::detail
