// The machine's ICMP echo: no packet is sent. A table says which destination answers
// echo requests from which source (the address the reply comes from, its status and
// delay); every request is recorded. Addresses are texts of IPv4 or IPv6 addresses,
// compared in their canonical form ("::ffff:127.0.0.1" for an IPv4-mapped one).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kq::machine::icmp {

// "*": any source.
inline constexpr char kAnySource[] = "*";

struct Answer {
  std::string reply_from;  // empty: the destination itself
  uint32_t status = 0;     // IP_SUCCESS
  uint32_t delay_ms = 0;
};

struct Request {
  std::string source;
  std::string destination;
  bool answered = false;
  std::string reply_from;  // of an answered request
  uint32_t status = 0;     // of an answered request
};

// The canonical text of an address; throws std::invalid_argument for a text that is no
// IPv4 or IPv6 address.
std::string canonical(const std::string& address);
// The text of 4 (IPv4) or 16 (IPv6) address bytes in network order; "" for another size.
std::string address_text(const void* bytes, size_t size);
// The bytes of an address text into `size` (4 or 16) bytes: an IPv4 address into 4, an
// IPv6 one into 16 (an IPv4 one as IPv4-mapped); false, bytes untouched, otherwise.
bool address_bytes(const std::string& text, void* bytes, size_t size);

// Destination answers requests from `source` (or any source); replaces an earlier entry.
void set_answer(const std::string& destination, const std::string& source, const Answer& answer);
// Destination stays silent for `source` (or, with kAnySource, for every source).
void set_silent(const std::string& destination, const std::string& source);

// What the destination answers a request from source (its own entry for the source,
// else the one for any source), within `timeout_ms`; records the request. nullopt:
// silent, or later than the time-out.
std::optional<Answer> echo(const std::string& source, const std::string& destination, uint32_t timeout_ms);

// The recorded requests, oldest first.
std::vector<Request> requests();

}  // namespace kq::machine::icmp
