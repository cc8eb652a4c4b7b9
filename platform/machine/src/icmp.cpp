/*
 * Keeps a table of scripted ping answers keyed by destination and source, and answers echo
 * requests from it. Addresses are turned into canonical text before they are stored or looked up,
 * so different spellings of one address reach the same row. set_answer and set_silent write the
 * table. echo reads it, preferring the source's own row over the any-source row, and logs each
 * request with its outcome; requests returns that log in insertion order.
 */
#include "kq/machine/icmp.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

#include "kq/machine/db.h"
#include "kq/machine/machine.h"

namespace kq::machine::icmp {

// Tries IPv4 before IPv6 and returns inet_ntop's text, so "2001:DB8::1" comes back as
// "2001:db8::1"; text that neither parser accepts throws invalid_argument.
std::string canonical(const std::string& address) {
  unsigned char bytes[16];
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) return inet_ntop(AF_INET, bytes, text, sizeof text);
  if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) return inet_ntop(AF_INET6, bytes, text, sizeof text);
  throw std::invalid_argument("not an IP address: '" + address + "'");
}

std::string address_text(const void* bytes, size_t size) {
  char text[INET6_ADDRSTRLEN];
  if (size == 4) return inet_ntop(AF_INET, bytes, text, sizeof text);
  if (size == 16) return inet_ntop(AF_INET6, bytes, text, sizeof text);
  return {};
}

bool address_bytes(const std::string& text, void* bytes, size_t size) {
  unsigned char parsed[16] = {};
  if (size == 4) return inet_pton(AF_INET, text.c_str(), bytes) == 1;
  if (size != 16) return false;
  if (inet_pton(AF_INET6, text.c_str(), parsed) != 1) {
    if (inet_pton(AF_INET, text.c_str(), parsed + 12) != 1) return false;
    parsed[10] = parsed[11] = 0xFF;
  }
  std::memcpy(bytes, parsed, 16);
  return true;
}

namespace {

std::string source_key(const std::string& source) { return source == kAnySource ? source : canonical(source); }

}  // namespace

void set_answer(const std::string& destination, const std::string& source, const Answer& answer) {
  // An empty reply_from is stored as empty, and echo later answers from the destination itself in
  // that case.
  const std::string from = answer.reply_from.empty() ? std::string() : canonical(answer.reply_from);
  Connection& c = db();
  Transaction t(c);
  c.prepare("INSERT OR REPLACE INTO icmp_answers(destination, source, reply_from, status, delay_ms) "
            "VALUES(?1, ?2, ?3, ?4, ?5)")
      .bind(1, canonical(destination))
      .bind(2, source_key(source))
      .bind(3, from)
      .bind(4, static_cast<int64_t>(answer.status))
      .bind(5, static_cast<int64_t>(answer.delay_ms))
      .exec();
  t.commit();
}

void set_silent(const std::string& destination, const std::string& source) {
  Connection& c = db();
  Transaction t(c);
  const std::string key = source_key(source);
  // With the any-source key, every row for the destination is deleted, including rows for specific
  // sources; otherwise only that source's row goes.
  if (key == kAnySource)
    c.prepare("DELETE FROM icmp_answers WHERE destination = ?1").bind(1, canonical(destination)).exec();
  else
    c.prepare("DELETE FROM icmp_answers WHERE destination = ?1 AND source = ?2")
        .bind(1, canonical(destination))
        .bind(2, key)
        .exec();
  t.commit();
}

std::optional<Answer> echo(const std::string& source, const std::string& destination, uint32_t timeout_ms) {
  const std::string from = canonical(source), to = canonical(destination);
  Connection& c = db();
  Transaction t(c);
  std::optional<Answer> answer;
  // The source's own entry before the one for any source.
  auto& s = c.prepare("SELECT reply_from, status, delay_ms FROM icmp_answers WHERE destination = ?1 AND "
                      "(source = ?2 OR source = '*') ORDER BY source = '*' LIMIT 1");
  s.bind(1, to).bind(2, from);
  // An answer slower than the timeout counts as no answer: delay_ms 1500 with timeout_ms 1000
  // returns nullopt, and the request is still logged as unanswered.
  if (s.step() && static_cast<uint64_t>(s.int64(2)) <= timeout_ms) {
    const std::string reply_from = s.text(0);
    answer = Answer{reply_from.empty() ? to : reply_from, static_cast<uint32_t>(s.int64(1)),
                    static_cast<uint32_t>(s.int64(2))};
  }
  s.reset();
  c.prepare("INSERT INTO icmp_requests(source, destination, answered, reply_from, status) VALUES(?1, ?2, ?3, ?4, ?5)")
      .bind(1, from)
      .bind(2, to)
      .bind(3, answer ? 1 : 0)
      .bind(4, answer ? answer->reply_from : std::string())
      .bind(5, answer ? static_cast<int64_t>(answer->status) : 0)
      .exec();
  t.commit();
  return answer;
}

std::vector<Request> requests() {
  std::vector<Request> all;
  auto& s = db().prepare("SELECT source, destination, answered, reply_from, status FROM icmp_requests ORDER BY seq");
  while (s.step())
    all.push_back({s.text(0), s.text(1), s.int64(2) != 0, s.text(3), static_cast<uint32_t>(s.int64(4))});
  s.reset();
  return all;
}

}  // namespace kq::machine::icmp
