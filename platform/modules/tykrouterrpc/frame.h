// The frames of the RPC transport (see the platform notes): a 32-bit little-endian
// length, then the body: kind, status, message id, address, name, up to three data
// holders (type and bytes) and the routing parameters. A frame longer than max_frame or
// with any field that does not fit its body is malformed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rpcx {

// The largest real message (an icon in Base64, a few KiB) with a wide margin.
inline constexpr uint32_t max_frame = 1024 * 1024;
inline constexpr size_t max_holders = 3;
inline constexpr size_t max_parameters = 4096;

enum class kind : uint8_t {
  hello = 1,           // address: the sender's endpoint name; name: its machine root
  event = 2,           // address: the receiving endpoint; holders: [data]
  request = 3,         // holders: [data]; answered by a reply with the same id
  reply = 4,           // status; holders: [output, error]; name: the failure text
  snowball = 5,        // holders: [data, first, second]
  snowball_reply = 6,  // status; holders: [first, second]
};

enum class status : uint8_t { none = 0, not_processed = 1, processed = 2, failed = 3 };

struct wire_holder {
  bool present = false;
  std::string type;
  std::string bytes;
};

struct wire_parameter {
  std::string key;
  int64_t number = 0;
  std::string text;
};

struct frame {
  rpcx::kind kind = rpcx::kind::event;
  rpcx::status status = rpcx::status::none;
  uint32_t id = 0;
  std::string address;
  std::string name;
  std::vector<wire_holder> holders;
  std::vector<wire_parameter> parameters;
};

// The whole frame, length included; false (with the reason) when it would exceed
// max_frame or a limit.
bool encode(const frame& f, std::string& out, std::string& why);
// A body (what follows the length); false with the reason when it is malformed.
bool decode(const unsigned char* body, size_t size, frame& out, std::string& why);

}  // namespace rpcx
