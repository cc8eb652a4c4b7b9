#include "kq/machine/names.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kq/machine/machine.h"
#include "kq/machine/paths.h"

namespace kq::machine::names {

namespace {

constexpr uint32_t kLocalTtl = 600;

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
  for (const auto& [kind, data] : found)
    if (kind == type) answer.records.push_back({type, std::string(name), data, kLocalTtl});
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
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string data;
  if (uint16_t kind = numeric(name, data)) return of_addresses(name, type, {{kind, data}});
  if (iequal(name, "localhost")) {
    std::string v4, v6;
    numeric("127.0.0.1", v4);
    numeric("::1", v6);
    return of_addresses(name, type, {{kTypeA, v4}, {kTypeAaaa, v6}});
  }
  if (auto found = from_hosts_file(name)) return of_addresses(name, type, *found);
  return std::nullopt;
}

Answer ask_servers(std::string_view name, uint16_t type) { return ask_servers(name, type, dns_servers()); }

Answer ask_servers(std::string_view name, uint16_t type, const std::vector<Server>& servers) {
  Answer answer;
  if (servers.empty()) {
    answer.status = kNoServers;
    return answer;
  }
  // A resolver state of our own: the servers are the image's, whatever the host's
  // configuration says; no search list, UDP.
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  if (res_ninit(&state) != 0) {
    answer.status = kServerFailure;
    return answer;
  }
  state.options &= ~static_cast<unsigned long>(RES_DNSRCH | RES_DEFNAMES | RES_USEVC | RES_ROTATE);
  state.options |= RES_RECURSE;
  state.retrans = 2;
  state.retry = 2;
  state.nscount = static_cast<int>(std::min<size_t>(servers.size(), MAXNS));
  for (int i = 0; i < state.nscount; ++i) {
    sockaddr_in& at = state.nsaddr_list[i];
    std::memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_port = htons(servers[i].port);
    inet_pton(AF_INET, servers[i].address.c_str(), &at.sin_addr);
  }
  std::vector<unsigned char> reply(NS_MAXMSG);
  std::memset(reply.data(), 0, NS_HFIXEDSZ);
  const std::string query(name);
  const int length = res_nquery(&state, query.c_str(), ns_c_in, type, reply.data(), static_cast<int>(reply.size()));
  const int failure = state.res_h_errno;
  res_nclose(&state);
  if (length < 0) {
    const int rcode = reply[3] & 0x0F;
    switch (failure) {
      case HOST_NOT_FOUND: answer.status = kNameError; break;
      case NO_DATA: answer.status = kNoRecords; break;
      case TRY_AGAIN: answer.status = rcode == ns_r_servfail ? kServerFailure : kTimeout; break;
      default: answer.status = kServerFailure; break;
    }
    return answer;
  }
  ns_msg message;
  if (ns_initparse(reply.data(), length, &message) != 0) {
    answer.status = kServerFailure;
    return answer;
  }
  for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&message, ns_s_an, i, &rr) != 0) break;
    Record record{ns_rr_type(rr), ns_rr_name(rr), {}, ns_rr_ttl(rr)};
    if (record.type == kTypeA && ns_rr_rdlen(rr) == 4) {
      record.data.assign(reinterpret_cast<const char*>(ns_rr_rdata(rr)), 4);
    } else if (record.type == kTypeAaaa && ns_rr_rdlen(rr) == 16) {
      record.data.assign(reinterpret_cast<const char*>(ns_rr_rdata(rr)), 16);
    } else if (record.type == kTypeCname) {
      char target[NS_MAXDNAME];
      if (ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), ns_rr_rdata(rr), target, sizeof target) < 0)
        continue;
      record.data = target;
    } else if (record.type == kTypeSrv && ns_rr_rdlen(rr) > 6) {
      const unsigned char* data = ns_rr_rdata(rr);
      record.priority = ns_get16(data);
      record.weight = ns_get16(data + 2);
      record.port = ns_get16(data + 4);
      char target[NS_MAXDNAME];
      if (ns_name_uncompress(ns_msg_base(message), ns_msg_end(message), data + 6, target, sizeof target) < 0)
        continue;
      record.data = target;
    } else if (record.type == kTypeTxt) {
      // Length-prefixed character strings; a string that runs past the data ends the record.
      const unsigned char* at = ns_rr_rdata(rr);
      const unsigned char* end = at + ns_rr_rdlen(rr);
      while (at < end && at + 1 + *at <= end) {
        record.strings.emplace_back(reinterpret_cast<const char*>(at + 1), *at);
        at += 1 + *at;
      }
    } else {
      continue;
    }
    answer.records.push_back(std::move(record));
  }
  return answer;
}

Answer resolve(std::string_view name, uint16_t type) {
  if (auto local = answer_locally(name, type)) return *local;
  return ask_servers(name, type);
}

}  // namespace kq::machine::names
