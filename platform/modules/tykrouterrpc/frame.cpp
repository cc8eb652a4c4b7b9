#include "frame.h"

#include <cstring>

namespace rpcx {

namespace {

class writer {
 public:
  explicit writer(std::string& out) : out_(out) { out_.assign(4, '\0'); }
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) { raw(v, 2); }
  void u32(uint32_t v) { raw(v, 4); }
  void i64(int64_t v) { raw(static_cast<uint64_t>(v), 8); }
  void text(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  // Writes the length in front; false when the body is too long.
  bool finish() {
    size_t body = out_.size() - 4;
    if (body > max_frame) return false;
    for (int i = 0; i < 4; ++i) out_[i] = static_cast<char>((body >> (8 * i)) & 0xFF);
    return true;
  }

 private:
  void raw(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  std::string& out_;
};

class reader {
 public:
  reader(const unsigned char* data, size_t size) : p_(data), end_(data + size) {}
  bool u8(uint8_t& v) { return raw(v, 1); }
  bool u16(uint16_t& v) { return raw(v, 2); }
  bool u32(uint32_t& v) { return raw(v, 4); }
  bool i64(int64_t& v) {
    uint64_t u;
    if (!raw(u, 8)) return false;
    v = static_cast<int64_t>(u);
    return true;
  }
  bool text(std::string& s) {
    uint32_t n;
    if (!u32(n) || n > static_cast<size_t>(end_ - p_)) return false;
    s.assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }
  bool at_end() const { return p_ == end_; }

 private:
  template <class T>
  bool raw(T& v, int bytes) {
    if (end_ - p_ < bytes) return false;
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(p_[i]) << (8 * i);
    v = static_cast<T>(value);
    p_ += bytes;
    return true;
  }
  const unsigned char* p_;
  const unsigned char* end_;
};

bool known_kind(uint8_t k) { return k >= 1 && k <= 6; }
bool known_status(uint8_t s) { return s <= 3; }

}  // namespace

bool encode(const frame& f, std::string& out, std::string& why) {
  if (f.holders.size() > max_holders || f.parameters.size() > max_parameters) {
    why = "too many holders or routing parameters";
    return false;
  }
  writer w(out);
  w.u8(static_cast<uint8_t>(f.kind));
  w.u8(static_cast<uint8_t>(f.status));
  w.u32(f.id);
  w.text(f.address);
  w.text(f.name);
  w.u8(static_cast<uint8_t>(f.holders.size()));
  for (const wire_holder& h : f.holders) {
    w.u8(h.present ? 1 : 0);
    if (!h.present) continue;
    w.text(h.type);
    w.text(h.bytes);
  }
  w.u16(static_cast<uint16_t>(f.parameters.size()));
  for (const wire_parameter& p : f.parameters) {
    w.text(p.key);
    w.i64(p.number);
    w.text(p.text);
  }
  if (!w.finish()) {
    why = "the message is larger than the frame limit of " + std::to_string(max_frame) + " bytes";
    return false;
  }
  return true;
}

bool decode(const unsigned char* body, size_t size, frame& out, std::string& why) {
  reader r(body, size);
  uint8_t k, s, holders;
  uint16_t parameters;
  auto bad = [&why](const char* what) {
    why = what;
    return false;
  };
  if (!r.u8(k) || !known_kind(k)) return bad("unknown frame kind");
  if (!r.u8(s) || !known_status(s)) return bad("unknown status");
  out.kind = static_cast<kind>(k);
  out.status = static_cast<status>(s);
  if (!r.u32(out.id) || !r.text(out.address) || !r.text(out.name)) return bad("truncated header");
  if (!r.u8(holders) || holders > max_holders) return bad("bad holder count");
  out.holders.assign(holders, wire_holder{});
  for (wire_holder& h : out.holders) {
    uint8_t present;
    if (!r.u8(present) || present > 1) return bad("bad holder");
    h.present = present == 1;
    if (h.present && (!r.text(h.type) || !r.text(h.bytes))) return bad("truncated holder");
  }
  if (!r.u16(parameters) || parameters > max_parameters) return bad("bad routing parameter count");
  out.parameters.assign(parameters, wire_parameter{});
  for (wire_parameter& p : out.parameters)
    if (!r.text(p.key) || !r.i64(p.number) || !r.text(p.text)) return bad("truncated routing parameter");
  if (!r.at_end()) return bad("trailing bytes");
  return true;
}

}  // namespace rpcx
