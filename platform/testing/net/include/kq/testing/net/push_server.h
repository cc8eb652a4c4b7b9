// A push server over TCP on loopback for tests, in the push clients' framing: 16-byte
// headers (magic, length, version 1, type, record count, first flag, CRC-32C over the
// message and a 4-byte constant the test gives) and their records. It records every
// message a client sends; the test scripts what goes back (notification messages, raw
// bytes, a close) to the latest connection. By default it greets each connection with an
// empty notification message, the server's initial response.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kq::testing::net {

class PushServer {
 public:
  // A record of a client's message (registration: type 1; deregistration: type 4).
  struct Registration {
    std::string service;  // six hex digits
    std::string user;     // the user id's bytes
    uint32_t message_id = 0;  // registrations only
  };
  struct Message {
    int connection = 0;
    std::string magic;
    int type = 0;
    int first = 0;
    bool checksum_ok = false;
    std::vector<Registration> records;
  };
  // When a connection was accepted, and when the client ended it (none while it lasts).
  struct Lifetime {
    std::chrono::steady_clock::time_point accepted;
    std::optional<std::chrono::steady_clock::time_point> ended;
  };
  // A notification record.
  struct Notification {
    uint32_t service = 0;  // the low 24 bits, first byte most significant
    std::string user;
    uint32_t message_id = 0;
    std::string payload;
  };

  // `constant`: the 4 bytes the checksums end with, most significant first.
  explicit PushServer(uint32_t constant, bool greet = true);
  ~PushServer();
  PushServer(const PushServer&) = delete;
  PushServer& operator=(const PushServer&) = delete;

  // A type-2 message of these records with a valid checksum.
  std::string notification(const std::vector<Notification>& records, const std::string& magic = "ZIBA") const;
  // To the latest connection; false when there is none.
  bool send(const std::string& bytes);
  bool send(const std::vector<Notification>& records) { return send(notification(records)); }
  // Closes the latest connection.
  void close();

  uint16_t port() const;
  int connections() const;
  // One per connection, in the order they were accepted.
  std::vector<Lifetime> lifetimes() const;
  std::vector<Message> messages() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kq::testing::net
