// The push protocol's framing: a 16-byte header (magic, length, version, type, record
// count, first flag, CRC-32C), then records; every integer big-endian. The client sends
// registrations (type 1) and deregistrations (type 4) under the magic "ZIBA"; the server
// sends notifications (type 2) under "ZIBA" or "KESP". The checksum covers the header with
// a zeroed checksum field, the payload and a 4-byte constant shared with the servers and
// never sent.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zib_types.h"

namespace tyk::zib::detail {

inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kMaxMessageSize = 65535;
inline constexpr uint8_t kTypeRegistration = 1;
inline constexpr uint8_t kTypeNotification = 2;
inline constexpr uint8_t kTypeDeregistration = 4;
// The constant the checksums end with: a salt the servers know, not a secret.
inline constexpr uint32_t kChecksumConstant = 0x5A1B7C3Du;

// CRC-32C (reflected 0x82F63B78) of the bytes, continuing from `crc` (0 to start).
uint32_t crc32c(const void* data, size_t size, uint32_t crc = 0);

// An outgoing message: the header first, records appended.
class message_builder {
 public:
  // first: the first flag of a registration message.
  message_builder(uint8_t type, bool first);
  // False when the record would make the message 65536 bytes or more (nothing appended).
  // A user id over 255 bytes throws tyk::exceptions::error "service id too long".
  bool add_registration(service_id id, const std::vector<char>& user_id, uint32_t last_message_id);
  bool add_deregistration(service_id id, const std::vector<char>& user_id);
  size_t records() const { return records_; }
  // The finished message (see frame_message); the builder is left empty.
  std::vector<char> finish();

 private:
  bool append(service_id id, const std::vector<char>& user_id, const uint32_t* last_message_id);

  std::vector<char> buffer_;
  size_t records_ = 0;
};

// Writes the record count, the length and the checksum of a message whose header and
// records are in place and hands the buffer over (the source is left empty). Over 65535
// bytes: tyk::exceptions::error "msg too large".
std::vector<char> frame_message(std::vector<char>& message, size_t record_count);

// Checks a received header: the parsing errors "invalid version", "unknown protocol",
// "message too short". The message's total length.
size_t check_header(const std::vector<char>& header);
// The parsing error "crc mismatch" unless the checksum at offset 12 is right.
void check_crc(const std::vector<char>& header, const std::vector<char>& payload);

struct notification_record {
  service_id id;
  std::vector<char> user_id;
  uint32_t message_id = 0;
  std::vector<char> payload;
};
// The records of a notification payload, as many as the header's count: the parsing
// errors "not enough data for notification header", "not enough data for whole payload"
// and "unexpected trailing junk in payload".
std::vector<notification_record> parse_notifications(const std::vector<char>& header,
                                                     const std::vector<char>& payload);

}  // namespace tyk::zib::detail
