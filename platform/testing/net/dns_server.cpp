#include "kq/testing/net/dns_server.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <resolv.h>

#include <algorithm>
#include <utility>  // before Asio, which uses std::exchange without it
#include <boost/asio.hpp>
#include <array>
#include <map>
#include <mutex>
#include <thread>

namespace kq::testing::net {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

std::string lower(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

struct Entry {
  uint16_t type;
  std::string data;  // address bytes, or the CNAME's target
};

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

bool put_name(std::string& out, const std::string& name) {
  unsigned char encoded[NS_MAXCDNAME];
  const int n = dn_comp(name.c_str(), encoded, sizeof encoded, nullptr, nullptr);
  if (n < 0) return false;
  out.append(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
  return true;
}

}  // namespace

struct DnsServer::Impl {
  asio::io_context io;
  udp::socket socket{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  mutable std::mutex mu;
  std::map<std::string, std::vector<Entry>> names;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::vector<Query> queries;
  std::array<unsigned char, 4096> incoming;
  udp::endpoint sender;

  void receive() {
    socket.async_receive_from(asio::buffer(incoming), sender, [this](boost::system::error_code ec, size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) handle(std::string(reinterpret_cast<char*>(incoming.data()), n), sender);
      receive();
    });
  }

  void handle(const std::string& query, const udp::endpoint& to) {
    // glibc's parser reads the question.
    ns_msg message;
    ns_rr question;
    const auto* bytes = reinterpret_cast<const unsigned char*>(query.data());
    if (ns_initparse(bytes, static_cast<int>(query.size()), &message) != 0 ||
        ns_msg_count(message, ns_s_qd) != 1 || ns_parserr(&message, ns_s_qd, 0, &question) != 0)
      return;
    const std::string name = lower(ns_rr_name(question));
    const uint16_t type = ns_rr_type(question);
    const int question_length = dn_skipname(bytes + NS_HFIXEDSZ, bytes + query.size());
    if (question_length < 0) return;

    std::string reply = query.substr(0, 2);  // the id
    std::chrono::milliseconds delay{0};
    std::vector<std::pair<std::string, Entry>> answers;
    bool known;
    {
      std::lock_guard hold(mu);
      queries.push_back({name, type});
      if (auto at = delays.find(name); at != delays.end()) delay = at->second;
      known = names.count(name) != 0;
      // Follows aliases the server knows, a few steps at most.
      std::string owner = name;
      for (int step = 0; step < 8; ++step) {
        auto at = names.find(owner);
        if (at == names.end()) break;
        std::string next;
        for (const auto& entry : at->second) {
          if (entry.type == ns_t_cname) {
            answers.emplace_back(owner, entry);
            next = entry.data;
          } else if (entry.type == type) {
            answers.emplace_back(owner, entry);
          }
        }
        if (next.empty()) break;
        owner = lower(next);
      }
    }
    const uint16_t flags = 0x8000 | (bytes[2] & 0x01) << 8 | 0x0080 | (known ? ns_r_noerror : ns_r_nxdomain);
    put16(reply, flags);
    put16(reply, 1);
    put16(reply, static_cast<uint16_t>(answers.size()));
    put16(reply, 0);
    put16(reply, 0);
    reply.append(query, NS_HFIXEDSZ, static_cast<size_t>(question_length) + 4);
    for (const auto& [owner, entry] : answers) {
      if (!put_name(reply, owner)) return;
      put16(reply, entry.type);
      put16(reply, ns_c_in);
      put16(reply, 0);
      put16(reply, 60);  // TTL
      std::string data;
      if (entry.type == ns_t_cname) {
        if (!put_name(data, entry.data)) return;
      } else if (entry.type == ns_t_srv) {
        // Priority, weight and port were put ahead of the target when it was added.
        data = entry.data.substr(0, 6);
        if (!put_name(data, entry.data.substr(6))) return;
      } else {
        data = entry.data;
      }
      put16(reply, static_cast<uint16_t>(data.size()));
      reply += data;
    }
    auto out = std::make_shared<std::string>(std::move(reply));
    if (delay.count() == 0) {
      socket.async_send_to(asio::buffer(*out), to, [out](boost::system::error_code, size_t) {});
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(io, delay);
    timer->async_wait([this, timer, out, to](boost::system::error_code ec) {
      if (!ec) socket.async_send_to(asio::buffer(*out), to, [out](boost::system::error_code, size_t) {});
    });
  }

  void add(const std::string& name, Entry entry) {
    std::lock_guard hold(mu);
    auto& entries = names[lower(name)];
    if (entry.type) entries.push_back(std::move(entry));
  }
};

DnsServer::DnsServer() : impl_(std::make_unique<Impl>()) {
  impl_->receive();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

DnsServer::~DnsServer() {
  impl_->io.stop();
  impl_->thread.join();
}

namespace {
std::string address_bytes(int family, const std::string& text) {
  unsigned char bytes[16];
  if (inet_pton(family, text.c_str(), bytes) != 1) throw std::invalid_argument("not an address: " + text);
  return std::string(reinterpret_cast<char*>(bytes), family == AF_INET ? 4 : 16);
}
}  // namespace

void DnsServer::add_a(const std::string& name, const std::string& address) {
  impl_->add(name, {ns_t_a, address_bytes(AF_INET, address)});
}

void DnsServer::add_aaaa(const std::string& name, const std::string& address) {
  impl_->add(name, {ns_t_aaaa, address_bytes(AF_INET6, address)});
}

void DnsServer::add_cname(const std::string& name, const std::string& target) {
  impl_->add(name, {ns_t_cname, target});
}

void DnsServer::add_srv(const std::string& name, uint16_t priority, uint16_t weight, uint16_t port,
                        const std::string& target) {
  std::string data;
  put16(data, priority);
  put16(data, weight);
  put16(data, port);
  impl_->add(name, {ns_t_srv, data + target});
}

void DnsServer::add_txt(const std::string& name, const std::vector<std::string>& strings) {
  std::string data;
  for (const auto& text : strings) {
    if (text.size() > 255) throw std::invalid_argument("a TXT string has at most 255 bytes");
    data += static_cast<char>(text.size());
    data += text;
  }
  impl_->add(name, {ns_t_txt, data});
}

void DnsServer::add_empty(const std::string& name) { impl_->add(name, {0, {}}); }

void DnsServer::delay(const std::string& name, std::chrono::milliseconds by) {
  std::lock_guard hold(impl_->mu);
  impl_->delays[lower(name)] = by;
}

uint16_t DnsServer::port() const { return impl_->socket.local_endpoint().port(); }

std::string DnsServer::address() const { return "127.0.0.1:" + std::to_string(port()); }

std::vector<DnsServer::Query> DnsServer::queries() const {
  std::lock_guard hold(impl_->mu);
  return impl_->queries;
}

}  // namespace kq::testing::net
