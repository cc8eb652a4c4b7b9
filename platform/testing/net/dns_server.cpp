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
#include <optional>
#include <stdexcept>
#include <thread>

namespace kq::testing::net {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

struct Entry {
  uint16_t type;
  std::string data;   // address bytes, or the CNAME's target
  std::string owner;  // another owner than the name asked (empty: the name)
  uint16_t klass = ns_c_in;
};

// What a name's answers do besides carrying its records.
struct Quirks {
  std::chrono::milliseconds delay{0};
  std::optional<int> rcode;
  std::string forged;  // address bytes of a forged reply, sent first
  DnsServer::Forgery forgery = DnsServer::Forgery::OtherId;
  bool truncated = false;
  std::optional<DnsServer::Damage> damage;
  std::optional<std::vector<std::pair<std::string, Entry>>> records;  // the answer as it is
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

// A record's type, class, TTL and data after its owner.
void put_rest(std::string& out, uint16_t type, const std::string& data, uint16_t klass = ns_c_in) {
  put16(out, type);
  put16(out, klass);
  put16(out, 0);
  put16(out, 60);  // TTL
  put16(out, static_cast<uint16_t>(data.size()));
  out += data;
}

constexpr char kQuestionName[] = "\xC0\x0C";  // a pointer to the question's name

}  // namespace

struct DnsServer::Impl {
  asio::io_context io;
  udp::socket socket{io};
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  std::map<std::string, std::vector<Entry>> names;
  std::map<std::string, Quirks> quirks;
  std::vector<Query> queries;
  std::array<unsigned char, 4096> incoming;
  udp::endpoint sender;

  // UDP and TCP on one ephemeral port of 127.0.0.1.
  void bind() {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    for (int attempt = 0;; ++attempt) {
      socket = udp::socket(io, udp::endpoint(loopback, 0));
      boost::system::error_code ec;
      acceptor.open(tcp::v4());
      acceptor.bind(tcp::endpoint(loopback, socket.local_endpoint().port()), ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) return;
      acceptor.close();
      if (attempt == 20) throw std::runtime_error("no port free for UDP and TCP: " + ec.message());
    }
  }

  void receive() {
    socket.async_receive_from(asio::buffer(incoming), sender, [this](boost::system::error_code ec, size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) answer_udp(std::string(reinterpret_cast<char*>(incoming.data()), n), sender);
      receive();
    });
  }

  void answer_udp(const std::string& query, const udp::endpoint& to) {
    std::string reply, forged;
    std::chrono::milliseconds delay{0};
    if (!respond(query, false, reply, forged, delay)) return;
    auto out = std::make_shared<std::pair<std::string, std::string>>(std::move(forged), std::move(reply));
    later(delay, [this, out, to] {
      if (!out->first.empty()) socket.async_send_to(asio::buffer(out->first), to, [out](boost::system::error_code, size_t) {});
      socket.async_send_to(asio::buffer(out->second), to, [out](boost::system::error_code, size_t) {});
    });
  }

  // TCP: messages with two bytes of length before each, as many as the client sends.
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket peer) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) read_tcp(std::make_shared<tcp::socket>(std::move(peer)));
      accept();
    });
  }

  void read_tcp(std::shared_ptr<tcp::socket> peer) {
    auto length = std::make_shared<std::array<unsigned char, 2>>();
    asio::async_read(*peer, asio::buffer(*length), [this, peer, length](boost::system::error_code ec, size_t) {
      if (ec) return;
      auto query = std::make_shared<std::string>(static_cast<size_t>((*length)[0] << 8 | (*length)[1]), '\0');
      asio::async_read(*peer, asio::buffer(*query), [this, peer, query](boost::system::error_code ec, size_t) {
        if (ec) return;
        std::string reply, forged;
        std::chrono::milliseconds delay{0};
        if (!respond(*query, true, reply, forged, delay)) return;
        auto out = std::make_shared<std::string>();
        put16(*out, static_cast<uint16_t>(reply.size()));
        *out += reply;
        later(delay, [this, peer, out] {
          asio::async_write(*peer, asio::buffer(*out), [this, peer, out](boost::system::error_code ec, size_t) {
            if (!ec) read_tcp(peer);
          });
        });
      });
    });
  }

  template <class F>
  void later(std::chrono::milliseconds delay, F f) {
    if (delay.count() == 0) return f();
    auto timer = std::make_shared<asio::steady_timer>(io, delay);
    timer->async_wait([timer, f](boost::system::error_code ec) {
      if (!ec) f();
    });
  }

  // The reply to a query (false: none), the reply with another id to send before it
  // (empty: none) and how long both wait.
  bool respond(const std::string& query, bool over_tcp, std::string& reply, std::string& forged,
               std::chrono::milliseconds& delay) {
    // glibc's parser reads the question.
    ns_msg message;
    ns_rr question;
    const auto* bytes = reinterpret_cast<const unsigned char*>(query.data());
    if (ns_initparse(bytes, static_cast<int>(query.size()), &message) != 0 ||
        ns_msg_count(message, ns_s_qd) != 1 || ns_parserr(&message, ns_s_qd, 0, &question) != 0)
      return false;
    const std::string name = lower(ns_rr_name(question));
    const uint16_t type = ns_rr_type(question);
    const int question_length = dn_skipname(bytes + NS_HFIXEDSZ, bytes + query.size());
    if (question_length < 0) return false;

    std::vector<std::pair<std::string, Entry>> answers;
    bool known;
    Quirks quirk;
    {
      std::lock_guard hold(mu);
      queries.push_back({name, type, over_tcp});
      if (auto at = quirks.find(name); at != quirks.end()) quirk = at->second;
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
            answers.emplace_back(entry.owner.empty() ? owner : entry.owner, entry);
          }
        }
        if (next.empty()) break;
        owner = lower(next);
      }
    }
    delay = quirk.delay;
    int code = known ? ns_r_noerror : ns_r_nxdomain;
    if (quirk.records) answers = *quirk.records;
    if (quirk.rcode) {
      code = *quirk.rcode;
      answers.clear();
    }
    const bool cut = quirk.truncated && !over_tcp;
    if (cut) answers.resize(answers.size() > 1 ? 1 : 0);
    const std::string header_question = query.substr(NS_HFIXEDSZ, static_cast<size_t>(question_length) + 4);
    const auto start = [&](std::string& out, uint16_t id_mask, int flags_extra, size_t count) {
      out = query.substr(0, 2);
      out[0] = static_cast<char>(out[0] ^ (id_mask >> 8));
      out[1] = static_cast<char>(out[1] ^ (id_mask & 0xFF));
      put16(out, static_cast<uint16_t>(0x8000 | (bytes[2] & 0x01) << 8 | 0x0080 | flags_extra));
      put16(out, 1);
      put16(out, static_cast<uint16_t>(count));
      put16(out, 0);
      put16(out, 0);
      out += header_question;
    };
    start(reply, 0, code | (cut ? 0x0200 : 0), answers.size());
    for (size_t i = 0; i < answers.size(); ++i) {
      const auto& [owner, entry] = answers[i];
      if (i == 0 && quirk.damage) {
        const size_t here = reply.size();
        switch (*quirk.damage) {
          case Damage::PointerLoop:
            reply += static_cast<char>(0xC0 | (here >> 8));
            reply += static_cast<char>(here & 0xFF);
            break;
          case Damage::PointerPastEnd: reply += "\xFF\xFF"; break;
          case Damage::ShortAddress: reply += kQuestionName; break;
        }
        put_rest(reply, ns_t_a, std::string(*quirk.damage == Damage::ShortAddress ? 5 : 4, '\x01'));
        continue;
      }
      if (!put_name(reply, owner)) return false;
      std::string data;
      if (entry.type == ns_t_cname) {
        if (!put_name(data, entry.data)) return false;
      } else if (entry.type == ns_t_srv) {
        // Priority, weight and port were put ahead of the target when it was added.
        data = entry.data.substr(0, 6);
        if (!put_name(data, entry.data.substr(6))) return false;
      } else {
        data = entry.data;
      }
      put_rest(reply, entry.type, data, entry.klass);
    }
    if (!quirk.forged.empty() && !over_tcp) {
      start(forged, quirk.forgery == Forgery::OtherId ? 0x5A5A : 0, ns_r_noerror, 1);
      if (quirk.forgery == Forgery::OtherType) forged[NS_HFIXEDSZ + static_cast<size_t>(question_length) + 1] ^= 0x20;
      forged += kQuestionName;
      put_rest(forged, ns_t_a, quirk.forged);
    }
    return true;
  }

  void add(const std::string& name, Entry entry) {
    std::lock_guard hold(mu);
    auto& entries = names[lower(name)];
    if (entry.type) entries.push_back(std::move(entry));
  }

  template <class Change>
  void quirk(const std::string& name, Change change) {
    std::lock_guard hold(mu);
    change(quirks[lower(name)]);
  }
};

DnsServer::DnsServer() : impl_(std::make_unique<Impl>()) {
  impl_->bind();
  impl_->receive();
  impl_->accept();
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
  impl_->add(name, {ns_t_a, address_bytes(AF_INET, address), {}});
}

void DnsServer::add_aaaa(const std::string& name, const std::string& address) {
  impl_->add(name, {ns_t_aaaa, address_bytes(AF_INET6, address), {}});
}

void DnsServer::add_cname(const std::string& name, const std::string& target) {
  impl_->add(name, {ns_t_cname, target, {}});
}

void DnsServer::add_srv(const std::string& name, uint16_t priority, uint16_t weight, uint16_t port,
                        const std::string& target) {
  std::string data;
  put16(data, priority);
  put16(data, weight);
  put16(data, port);
  impl_->add(name, {ns_t_srv, data + target, {}});
}

void DnsServer::add_txt(const std::string& name, const std::vector<std::string>& strings) {
  std::string data;
  for (const auto& text : strings) {
    if (text.size() > 255) throw std::invalid_argument("a TXT string has at most 255 bytes");
    data += static_cast<char>(text.size());
    data += text;
  }
  impl_->add(name, {ns_t_txt, data, {}});
}

void DnsServer::answer_with(const std::string& name, const std::vector<Record>& records) {
  std::vector<std::pair<std::string, Entry>> answers;
  for (const Record& r : records) {
    Entry entry{r.type, r.data, {}, r.klass};
    if (r.type == ns_t_a) entry.data = address_bytes(AF_INET, r.data);
    if (r.type == ns_t_aaaa) entry.data = address_bytes(AF_INET6, r.data);
    answers.emplace_back(r.owner, std::move(entry));
  }
  impl_->add(name, {0, {}, {}});
  impl_->quirk(name, [&](Quirks& q) { q.records = std::move(answers); });
}

void DnsServer::add_empty(const std::string& name) { impl_->add(name, {0, {}, {}}); }

void DnsServer::add_foreign_a(const std::string& name, const std::string& owner, const std::string& address) {
  impl_->add(name, {ns_t_a, address_bytes(AF_INET, address), owner});
}

void DnsServer::delay(const std::string& name, std::chrono::milliseconds by) {
  impl_->quirk(name, [&](Quirks& q) { q.delay = by; });
}

void DnsServer::rcode(const std::string& name, int code) {
  impl_->quirk(name, [&](Quirks& q) { q.rcode = code; });
}

void DnsServer::forge(const std::string& name, const std::string& address, Forgery how) {
  const std::string bytes = address_bytes(AF_INET, address);
  impl_->quirk(name, [&](Quirks& q) {
    q.forged = bytes;
    q.forgery = how;
  });
}

void DnsServer::truncate(const std::string& name) {
  impl_->quirk(name, [](Quirks& q) { q.truncated = true; });
}

void DnsServer::damage(const std::string& name, Damage how) {
  impl_->quirk(name, [&](Quirks& q) { q.damage = how; });
}

uint16_t DnsServer::port() const { return impl_->socket.local_endpoint().port(); }

std::string DnsServer::address() const { return "127.0.0.1:" + std::to_string(port()); }

std::vector<DnsServer::Query> DnsServer::queries() const {
  std::lock_guard hold(impl_->mu);
  return impl_->queries;
}

}  // namespace kq::testing::net
