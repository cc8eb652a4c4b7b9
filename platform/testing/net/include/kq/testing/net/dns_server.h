// A DNS server over UDP on 127.0.0.1 for tests: answers A, AAAA, CNAME, SRV and TXT records of the
// names it is given, in the order they were added; a name it does not know is a name
// error. Name the server in a machine image as "network": {"dns_servers": [address()]}.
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
  // The name exists without records: answers are empty (no error).
  void add_empty(const std::string& name);
  // Answers for the name go out this much later (other names are not held up).
  void delay(const std::string& name, std::chrono::milliseconds by);

  uint16_t port() const;
  std::string address() const;  // "127.0.0.1:<port>"
  std::vector<Query> queries() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kq::testing::net
