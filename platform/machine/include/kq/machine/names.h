// The machine's name resolution, one for every process of the machine: numeric names
// as themselves, "localhost" as 127.0.0.1 and ::1, the hosts file
// (C:\Windows\System32\drivers\etc\hosts), then the DNS servers the image names
// ("network.dns_servers"). The host's resolver is never asked. A process outside any
// machine gets numeric names and localhost only.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq::machine::names {

// Record types.
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCname = 5;
inline constexpr uint16_t kTypeTxt = 16;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeSrv = 33;

// Statuses, with the values of the Windows DNS client.
inline constexpr int kOk = 0;
inline constexpr int kInvalidName = 123;     // no DNS message can carry the name (a label over 63, over 255 in all)
inline constexpr int kTimeout = 1460;        // no server answered in time
inline constexpr int kRcodeBase = 9000;      // a server's answer code n is 9000 + n:
inline constexpr int kFormatError = 9001;    //   it could not read the query
inline constexpr int kServerFailure = 9002;  //   it failed
inline constexpr int kNameError = 9003;      //   the name does not exist
inline constexpr int kNotImplemented = 9004; //   it does not do such queries
inline constexpr int kRefused = 9005;        //   it refused
inline constexpr int kNoRecords = 9501;      // the name has no record of the type
inline constexpr int kBadPacket = 9502;      // the answer could not be read
inline constexpr int kNoServers = 9852;      // the image names no DNS server

// The most CNAME links an answer's chain is followed from the asked name; a longer chain
// is answered as one without records (as is a chain that loops).
inline constexpr int kMostAliases = 16;

struct Record {
  uint16_t type = 0;
  std::string name;  // the owner name
  std::string data;  // A: 4 bytes, AAAA: 16 bytes (network order); CNAME, SRV: the target name
  uint32_t ttl = 0;
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> strings;             // TXT: its character strings, in order
};

struct Answer {
  int status = kOk;
  std::vector<Record> records;  // in the order of the answer
};

struct Server {
  std::string address;  // IPv4
  uint16_t port = 53;
};

// The image's DNS servers: "a.b.c.d" or "a.b.c.d:port"; other entries are skipped.
std::vector<Server> dns_servers();

// What the machine answers without a server (a numeric name, "localhost", a name of the
// hosts file: its records of the type, else kNoRecords; kInvalidName for a name no DNS
// message can carry); nullopt when a server is needed.
std::optional<Answer> answer_locally(std::string_view name, uint16_t type);
// Asks the image's DNS servers with the machine's own DNS client (UDP, TCP for an answer
// cut short; nothing of the host's resolver configuration or environment is read); blocks
// up to 2 s per server and round, two rounds, when no server answers (kTimeout).
// kNoServers when the image names none. Only records of class IN are taken: the CNAME
// records that lead from the asked name to its canonical name (at most kMostAliases, no
// name twice) and the canonical name's own records. An answer that cannot be read is
// kBadPacket, and a success always carries a record of the type owned by the canonical
// name (else kNoRecords). A server's error code passes the query to the next server; the
// last one's is the status when none answered it.
Answer ask_servers(std::string_view name, uint16_t type);
// The same with servers read before (a query that runs on after its caller left the
// machine); touches nothing of the machine.
Answer ask_servers(std::string_view name, uint16_t type, const std::vector<Server>& servers);
// answer_locally, else ask_servers.
Answer resolve(std::string_view name, uint16_t type);

// The port of a service name in the machine's services file
// (C:\Windows\System32\drivers\etc\services: "name port/protocol [aliases] [# comment]"
// a line, names and aliases without case): the first line of the name (or an alias) whose
// protocol is `protocol` ("udp", "tcp"), any protocol when it is empty. nullopt when the
// file does not list it, or outside any machine.
std::optional<uint16_t> service_port(std::string_view name, std::string_view protocol);

}  // namespace kq::machine::names
