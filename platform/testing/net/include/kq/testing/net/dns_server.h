// A DNS server on 127.0.0.1 for tests, over UDP and TCP on one port: answers A, AAAA,
// CNAME, SRV and TXT records of the names it is given, in the order they were added; a
// name it does not know is a name error. It can also answer wrongly on purpose: an error
// code, a record owned by another name, records given as they are (any owner, type, class
// and order), a reply with another id before the true one, an answer cut short over UDP
// (whole over TCP), or a damaged record. Name the server in a
// machine image as "network": {"dns_servers": [address()]}.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kq::testing::net {

class DnsServer {
 public:
  struct Query {
    std::string name;
    uint16_t type = 0;
    bool tcp = false;  // asked over TCP
  };
  // Ways to damage the first answer record.
  enum class Damage {
    PointerLoop,     // its owner is a compression pointer to itself
    PointerPastEnd,  // its owner points past the message's end
    ShortAddress,    // an A record of 5 bytes
  };
  // How a forged reply differs from the true one.
  enum class Forgery {
    OtherId,    // its id
    OtherType,  // the question's type, its low byte in the other case of an ASCII letter
  };
  DnsServer();
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  void add_a(const std::string& name, const std::string& address);
  void add_aaaa(const std::string& name, const std::string& address);
  // The name is an alias: answers carry the CNAME, then the target's records when the
  // server knows the target (a target it does not know: the CNAME alone).
  void add_cname(const std::string& name, const std::string& target);
  // A service record: the target name with its port, priority and weight.
  void add_srv(const std::string& name, uint16_t priority, uint16_t weight, uint16_t port,
               const std::string& target);
  // A text record of one or more character strings (each at most 255 bytes).
  void add_txt(const std::string& name, const std::vector<std::string>& strings);
  // A record as an answer carries it.
  struct Record {
    std::string owner;
    uint16_t type = 0;
    std::string data;      // A, AAAA: the address as text; CNAME: the target name
    uint16_t klass = 1;    // IN
  };
  // Answers for the name carry these records as they are, in this order, and nothing else.
  void answer_with(const std::string& name, const std::vector<Record>& records);
  // The name exists without records: answers are empty (no error).
  void add_empty(const std::string& name);
  // Answers for the name go out this much later (other names are not held up).
  void delay(const std::string& name, std::chrono::milliseconds by);
  // Answers for the name carry this response code (2 server failure, 4 not implemented,
  // 5 refused, ...) and no record.
  void rcode(const std::string& name, int code);
  // Answers for the name carry an A record owned by `owner`, after the name's own records.
  void add_foreign_a(const std::string& name, const std::string& owner, const std::string& address);
  // Each UDP answer for the name is preceded by a forged reply that gives the name this
  // address.
  void forge(const std::string& name, const std::string& address, Forgery how = Forgery::OtherId);
  // UDP answers for the name are cut short (the TC bit, the first of several records, or
  // none of one); TCP answers are whole.
  void truncate(const std::string& name);
  // The name's first answer record goes out damaged.
  void damage(const std::string& name, Damage how);

  uint16_t port() const;
  std::string address() const;  // "127.0.0.1:<port>"
  std::vector<Query> queries() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kq::testing::net
