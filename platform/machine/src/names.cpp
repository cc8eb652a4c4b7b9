#include "kq/machine/names.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "kq/machine/machine.h"
#include "kq/machine/paths.h"
#include "unique_fd.h"

namespace kq::machine::names {

namespace {

constexpr uint32_t kLocalTtl = 600;

// A name without the root's trailing dot.
std::string_view without_root(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The address of a numeric text as record data of the type it is, 0 when it is none.
uint16_t numeric(std::string_view text, std::string& data) {
  std::string s(text);
  unsigned char bytes[16];
  if (inet_pton(AF_INET, s.c_str(), bytes) == 1) {
    data.assign(reinterpret_cast<char*>(bytes), 4);
    return kTypeA;
  }
  if (inet_pton(AF_INET6, s.c_str(), bytes) == 1) {
    data.assign(reinterpret_cast<char*>(bytes), 16);
    return kTypeAaaa;
  }
  return 0;
}

Answer of_addresses(std::string_view name, uint16_t type, const std::vector<std::pair<uint16_t, std::string>>& found) {
  Answer answer;
  for (const auto& [kind, data] : found) {
    if (kind != type) continue;
    Record record;
    record.type = type;
    record.name = std::string(name);
    record.data = data;
    record.ttl = kLocalTtl;
    answer.records.push_back(std::move(record));
  }
  if (answer.records.empty()) answer.status = kNoRecords;
  return answer;
}

// The hosts file's addresses of a name, in file order; nullopt when it does not list it.
std::optional<std::vector<std::pair<uint16_t, std::string>>> from_hosts_file(std::string_view name) {
  // A process outside any machine has no hosts file (and makes no machine by asking).
  if (existing_root().empty()) return std::nullopt;
  std::string path = host_path(L"C:\\Windows\\System32\\drivers\\etc\\hosts");
  if (path.empty()) return std::nullopt;
  std::ifstream in(path);
  std::optional<std::vector<std::pair<uint16_t, std::string>>> found;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address, alias, data;
    if (!(words >> address)) continue;
    uint16_t kind = numeric(address, data);
    if (!kind) continue;
    while (words >> alias) {
      if (!iequal(alias, name)) continue;
      if (!found) found.emplace();
      found->emplace_back(kind, data);
      break;
    }
  }
  return found;
}

// The machine's DNS client, which reads nothing of the host: no resolver configuration,
// no environment. A query goes over UDP to each server in turn, in two rounds, each try
// waiting up to kTryTime; an answer cut short (TC) is asked again over TCP of the same
// server. A name error ends the query; a server's failure or refusal passes it on.
constexpr std::chrono::milliseconds kTryTime{2000};
constexpr int kRounds = 2;

uint16_t get16(const unsigned char* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

// The query's message: a random id, recursion desired, one question; empty when the name
// is not one a DNS message can carry.
std::vector<unsigned char> query_of(std::string_view name, uint16_t type) {
  static thread_local std::mt19937 random{std::random_device{}()};
  name = without_root(name);
  const uint16_t id = static_cast<uint16_t>(random());
  std::vector<unsigned char> q = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), 0x01, 0x00,
                                  0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size() && !name.empty()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const size_t length = dot - start;
    if (length == 0 || length > 63) return {};
    q.push_back(static_cast<unsigned char>(length));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  if (q.size() - 12 > 255) return {};
  q.insert(q.end(), {static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type), 0, 1});
  return q;
}

// Whether `reply` answers `query`: its id, a response, the same question (the name's bytes
// without case, its type and class as they are).
bool answers(const std::vector<unsigned char>& query, const unsigned char* reply, size_t length) {
  if (length < query.size() || reply[0] != query[0] || reply[1] != query[1] || !(reply[2] & 0x80) ||
      get16(reply + 4) != 1)
    return false;
  const size_t name_end = query.size() - 4;
  return std::equal(query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(name_end), reply + 12,
                    [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); }) &&
         std::equal(query.begin() + static_cast<std::ptrdiff_t>(name_end), query.end(), reply + name_end);
}

sockaddr_in address_of(const Server& server) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(server.port);
  inet_pton(AF_INET, server.address.c_str(), &at.sin_addr);
  return at;
}

// Waits for `events` on `fd` until `deadline`; false when the time ran out.
bool wait_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// One try over UDP; the answer, or empty when none came in time.
std::vector<unsigned char> ask_udp(const std::vector<unsigned char>& query, const Server& server) {
  UniqueFd s{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  const sockaddr_in at = address_of(server);
  // Connected: only the server's own datagrams come back.
  if (s.fd < 0 || connect(s.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      send(s.fd, query.data(), query.size(), 0) != static_cast<ssize_t>(query.size()))
    return {};
  const auto deadline = std::chrono::steady_clock::now() + kTryTime;
  std::vector<unsigned char> reply(NS_MAXMSG);
  while (wait_until(s.fd, POLLIN, deadline)) {
    const ssize_t n = recv(s.fd, reply.data(), reply.size(), 0);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return {};
    if (n > 0 && answers(query, reply.data(), static_cast<size_t>(n))) {
      reply.resize(static_cast<size_t>(n));
      return reply;
    }
  }
  return {};
}

// The same over TCP (two bytes of length before each message); empty on any failure.
std::vector<unsigned char> ask_tcp(const std::vector<unsigned char>& query, const Server& server) {
  UniqueFd s{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + kTryTime;
  const sockaddr_in at = address_of(server);
  if (connect(s.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 &&
      (errno != EINPROGRESS || !wait_until(s.fd, POLLOUT, deadline)))
    return {};
  int failure = 0;
  socklen_t size = sizeof failure;
  if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0) return {};
  std::vector<unsigned char> out = {static_cast<unsigned char>(query.size() >> 8), static_cast<unsigned char>(query.size())};
  out.insert(out.end(), query.begin(), query.end());
  for (size_t sent = 0; sent < out.size();) {
    if (!wait_until(s.fd, POLLOUT, deadline)) return {};
    const ssize_t n = send(s.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return {};
    if (n > 0) sent += static_cast<size_t>(n);
  }
  std::vector<unsigned char> in;
  size_t wanted = 2;
  while (in.size() < wanted) {
    if (!wait_until(s.fd, POLLIN, deadline)) return {};
    unsigned char buffer[4096];
    const ssize_t n = recv(s.fd, buffer, std::min(sizeof buffer, wanted - in.size()), 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return {};
    if (n > 0) in.insert(in.end(), buffer, buffer + n);
    if (in.size() == 2 && wanted == 2) wanted = 2 + get16(in.data());
  }
  in.erase(in.begin(), in.begin() + 2);
  return answers(query, in.data(), in.size()) ? in : std::vector<unsigned char>();
}

// Asks the servers; kOk with the answer in `reply`, or the status that ends the query.
int exchange(const std::vector<unsigned char>& query, const std::vector<Server>& servers,
             std::vector<unsigned char>& reply) {
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const Server& server : servers) {
      reply = ask_udp(query, server);
      if (!reply.empty() && (reply[2] & 0x02)) reply = ask_tcp(query, server);  // cut short
      if (reply.empty()) continue;
      const int code = reply[3] & 0x0F;
      if (code == ns_r_noerror) return kOk;
      if (code == ns_r_nxdomain) return kNameError;
      failed = kRcodeBase + code;  // another server may answer
    }
  }
  reply.clear();
  return failed ? failed : kTimeout;
}

// A name as DNS compares it: without the root's trailing dot, ASCII letters in one case.
std::string key_of(std::string_view name) {
  std::string key(without_root(name));
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// The records of an answer that speak of `name`, class IN only, in answer order: the CNAME
// records of the chain that leads from the asked name to its canonical name, and the
// canonical name's own records. The chain is followed in one pass over a map of each
// alias's first CNAME record, at most kMostAliases links; a longer chain, or one that
// comes back to a name of its own, leads to no name. kNoRecords unless a record of `type`
// ends the chain; kBadPacket for an answer that cannot be read (a record that does not
// parse, a name that does not expand, an address of another length).
int records_of(const std::vector<unsigned char>& reply, std::string_view name, uint16_t type,
               std::vector<Record>& out) {
  ns_msg message;
  if (ns_initparse(reply.data(), static_cast<int>(reply.size()), &message) != 0) return kBadPacket;
  // What the records hold, without the parser's fixed-size name buffer each.
  struct Rr {
    std::string name, key;
    uint16_t type = 0;
    uint32_t ttl = 0;
    const unsigned char* data = nullptr;
    size_t length = 0;
  };
  std::vector<Rr> rrs;
  std::unordered_map<std::string, size_t> alias_of;  // an owner's first CNAME record
  rrs.reserve(ns_msg_count(message, ns_s_an));
  for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&message, ns_s_an, i, &rr) != 0) return kBadPacket;
    if (ns_rr_class(rr) != ns_c_in) continue;
    Rr& kept = rrs.emplace_back(Rr{ns_rr_name(rr), key_of(ns_rr_name(rr)), ns_rr_type(rr), ns_rr_ttl(rr),
                                   ns_rr_rdata(rr), ns_rr_rdlen(rr)});
    if (kept.type == kTypeCname) alias_of.emplace(kept.key, rrs.size() - 1);
  }
  const auto target_of = [&](const unsigned char* at, std::string& target) {
    char text[NS_MAXDNAME];
    if (ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), at, text, sizeof text) < 0) return false;
    target = text;
    return true;
  };
  // A query for the alias record itself takes it as the answer rather than following it.
  std::string end = key_of(name);
  std::vector<bool> link(rrs.size(), false);
  if (type != kTypeCname) {
    std::unordered_set<std::string> passed = {end};
    for (int links = 0;; ++links) {
      const auto at = alias_of.find(end);
      if (at == alias_of.end()) break;
      if (links == kMostAliases) return kNoRecords;
      std::string target;
      if (!target_of(rrs[at->second].data, target)) return kBadPacket;
      link[at->second] = true;
      end = key_of(target);
      if (!passed.insert(end).second) return kNoRecords;  // a loop
    }
  }
  bool found = false;
  for (size_t i = 0; i < rrs.size(); ++i) {
    const Rr& rr = rrs[i];
    // Records an alias owns beside its link are not the answer's.
    if (!link[i] && rr.key != end) continue;
    Record record;
    record.type = rr.type;
    record.name = rr.name;
    record.ttl = rr.ttl;
    const unsigned char* data = rr.data;
    const size_t length = rr.length;
    if (record.type == kTypeA || record.type == kTypeAaaa) {
      if (length != (record.type == kTypeA ? 4u : 16u)) return kBadPacket;
      record.data.assign(reinterpret_cast<const char*>(data), length);
    } else if (record.type == kTypeCname) {
      if (!target_of(data, record.data)) return kBadPacket;
    } else if (record.type == kTypeSrv) {
      if (length <= 6 || !target_of(data + 6, record.data)) return kBadPacket;
      record.priority = ns_get16(data);
      record.weight = ns_get16(data + 2);
      record.port = ns_get16(data + 4);
    } else if (record.type == kTypeTxt) {
      // Length-prefixed character strings; a string that runs past the data ends the record.
      const unsigned char* stop = data + length;
      while (data < stop && data + 1 + *data <= stop) {
        record.strings.emplace_back(reinterpret_cast<const char*>(data + 1), *data);
        data += 1 + *data;
      }
    } else {
      continue;
    }
    found = found || (record.type == type && rr.key == end);
    out.push_back(std::move(record));
  }
  return found ? kOk : kNoRecords;
}

}  // namespace

std::optional<uint16_t> service_port(std::string_view name, std::string_view protocol) {
  if (name.empty() || existing_root().empty()) return std::nullopt;
  const std::string path = host_path(L"C:\\Windows\\System32\\drivers\\etc\\services");
  if (path.empty()) return std::nullopt;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string service, entry, alias;
    if (!(words >> service >> entry)) continue;
    const size_t slash = entry.find('/');
    if (slash == std::string::npos || slash == 0 || slash > 5) continue;
    const std::string digits = entry.substr(0, slash);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const unsigned long port = std::stoul(digits);
    if (port > 65535 || (!protocol.empty() && !iequal(std::string_view(entry).substr(slash + 1), protocol))) continue;
    bool named = iequal(service, name);
    while (!named && words >> alias) named = iequal(alias, name);
    if (named) return static_cast<uint16_t>(port);
  }
  return std::nullopt;
}

std::vector<Server> dns_servers() {
  std::vector<Server> servers;
  if (existing_root().empty()) return servers;
  const Json::Value network = meta_json("image.network");
  for (const auto& entry : network["dns_servers"]) {
    std::string text = entry.asString();
    Server server;
    if (size_t colon = text.find(':'); colon != std::string::npos) {
      const std::string digits = text.substr(colon + 1);
      if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      const unsigned long port = std::stoul(digits);
      if (port == 0 || port > 65535) continue;
      server.port = static_cast<uint16_t>(port);
      text.resize(colon);
    }
    in_addr probe{};
    if (inet_pton(AF_INET, text.c_str(), &probe) != 1) continue;
    server.address = text;
    servers.push_back(server);
  }
  return servers;
}

std::optional<Answer> answer_locally(std::string_view name, uint16_t type) {
  name = without_root(name);
  std::string data;
  if (uint16_t kind = numeric(name, data)) return of_addresses(name, type, {{kind, data}});
  if (iequal(name, "localhost")) {
    std::string v4, v6;
    numeric("127.0.0.1", v4);
    numeric("::1", v6);
    return of_addresses(name, type, {{kTypeA, v4}, {kTypeAaaa, v6}});
  }
  if (auto found = from_hosts_file(name)) return of_addresses(name, type, *found);
  if (query_of(name, type).empty()) return Answer{kInvalidName, {}};
  return std::nullopt;
}

Answer ask_servers(std::string_view name, uint16_t type) { return ask_servers(name, type, dns_servers()); }

Answer ask_servers(std::string_view name, uint16_t type, const std::vector<Server>& servers) {
  Answer answer;
  const std::vector<unsigned char> query = query_of(name, type);
  if (query.empty()) {
    answer.status = kInvalidName;
    return answer;
  }
  if (servers.empty()) {
    answer.status = kNoServers;
    return answer;
  }
  std::vector<unsigned char> reply;
  answer.status = exchange(query, servers, reply);
  if (answer.status != kOk) return answer;
  answer.status = records_of(reply, name, type, answer.records);
  if (answer.status != kOk) answer.records.clear();
  return answer;
}

Answer resolve(std::string_view name, uint16_t type) {
  if (auto local = answer_locally(name, type)) return *local;
  return ask_servers(name, type);
}

}  // namespace kq::machine::names
