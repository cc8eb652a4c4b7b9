/*
 * Builds the SMBIOS data block stored under the mssmbios Data key. The block is either the host's
 * own tables, raw hex from the image, or a table assembled from the image's bios, system,
 * baseboard and chassis objects. Structure fills one structure's formatted area by offset and
 * numbers its strings as they are added. structures() chains them with consecutive handles, and
 * block() prefixes an 8-byte header carrying the version and the table length. smbios_block picks
 * the source, and populate_smbios writes the result as a binary registry value.
 */
#include "kq/machine/smbios.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "kq/machine/hive.h"
#include "kq/machine/text.h"

namespace kq::machine {

namespace {

// One SMBIOS structure: the formatted area (header included) and its string set.
class Structure {
 public:
  // The length must be at least 4 to hold the header bytes, and each caller here passes 4 or more.
  // The handle is stored little-endian at offsets 2 and 3.
  Structure(uint8_t type, uint8_t length, uint16_t handle) : area_(length, '\0') {
    area_[0] = static_cast<char>(type);
    area_[1] = static_cast<char>(length);
    area_[2] = static_cast<char>(handle & 0xFF);
    area_[3] = static_cast<char>(handle >> 8);
  }
  // at() makes a write past the formatted length throw std::out_of_range instead of growing the
  // area.
  void byte(size_t at, unsigned v) { area_.at(at) = static_cast<char>(v & 0xFF); }
  void word(size_t at, unsigned v) {
    byte(at, v);
    byte(at + 1, v >> 8);
  }
  void qword(size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(at + i, static_cast<unsigned>(v >> (8 * i)));
  }
  // A string field: its number in the set, 0 for none.
  void text(size_t at, const Json::Value& v) {
    // Strings are numbered from 1 in the order they are added. With vendor and version both set,
    // offsets 4 and 5 get 1 and 2; with vendor missing, version gets 1. A non-string or empty
    // value writes 0 and adds nothing.
    std::string s = v.isString() ? v.asString() : std::string();
    if (s.empty()) return byte(at, 0);
    strings_.push_back(s);
    byte(at, static_cast<unsigned>(strings_.size()));
  }
  std::string bytes() const {
    std::string out = area_;
    for (const auto& s : strings_) out += s + '\0';
    // The set ends with an extra NUL; an empty set is two NULs.
    out += strings_.empty() ? std::string(2, '\0') : std::string(1, '\0');
    return out;
  }

 private:
  std::string area_;
  std::vector<std::string> strings_;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int d = hex_digit(c);
    if (d < 0) continue;  // separators are allowed
    // high holds the first digit of a pair until its second arrives, so "4c-4c" gives the two
    // bytes 0x4C, 0x4C.
    if (high < 0) high = d;
    else out.push_back(static_cast<char>(high * 16 + d)), high = -1;
  }
  if (high >= 0) throw std::runtime_error("smbios data: odd number of hex digits");
  return out;
}

// "4c4c4544-0042-3510-8052-b4c04f4e3532": the first three fields little-endian, as
// SMBIOS 2.6 and later store them.
void put_uuid(Structure& s, size_t at, const std::string& uuid) {
  std::string raw = from_hex(uuid);
  if (raw.size() != 16) throw std::runtime_error("smbios uuid must have 32 hex digits: " + uuid);
  // Reverses bytes 0–3, swaps 4–5 and 6–7, and keeps 8–15 in place, so "4c4c4544-..." is stored
  // starting 44 45 4C 4C.
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) s.byte(at + i, static_cast<unsigned char>(raw[order[i]]));
}

std::string structures(const Json::Value& d) {
  std::string table;
  uint16_t handle = 0;
  const Json::Value& bios = d["bios"];
  {
    Structure s(0, 0x18, handle++);
    s.text(4, bios["vendor"]);
    s.text(5, bios["version"]);
    s.word(6, 0xE000);
    s.text(8, bios["date"]);
    s.byte(9, 0xFF);
    s.qword(10, 0x000000000B9A9880ull);  // PCI, upgradeable, shadowing, boot from CD, selectable boot, EDD
    s.byte(18, 0x03);                     // ACPI, USB legacy
    s.byte(19, 0x0D);                     // BIOS boot specification, targeted content distribution, UEFI
    s.byte(20, bios.get("major", 1).asUInt());
    s.byte(21, bios.get("minor", 0).asUInt());
    s.byte(22, 0xFF);
    s.byte(23, 0xFF);
    table += s.bytes();
  }
  const Json::Value& sys = d["system"];
  {
    Structure s(1, 0x1B, handle++);
    s.text(4, sys["manufacturer"]);
    s.text(5, sys["product"]);
    s.text(6, sys["version"]);
    s.text(7, sys["serial"]);
    if (sys.isMember("uuid")) put_uuid(s, 8, sys["uuid"].asString());
    s.byte(24, 6);  // woken by the power switch
    s.text(25, sys["sku"]);
    s.text(26, sys["family"]);
    table += s.bytes();
  }
  // Taken before the baseboard's handle++. Bios 0 and system 1 leave handle at 2, so the baseboard
  // gets 2 and points to the chassis at 3.
  const uint16_t chassis_handle = handle + 1;
  const Json::Value& board = d["baseboard"];
  {
    Structure s(2, 0x0F, handle++);
    s.text(4, board["manufacturer"]);
    s.text(5, board["product"]);
    s.text(6, board["version"]);
    s.text(7, board["serial"]);
    s.text(8, board["asset_tag"]);
    s.byte(9, 0x01);  // hosting board
    s.text(10, board["location"]);
    s.word(11, chassis_handle);
    s.byte(13, 0x0A);  // motherboard
    table += s.bytes();
  }
  const Json::Value& chassis = d["chassis"];
  {
    Structure s(3, 0x16, handle++);
    s.text(4, chassis["manufacturer"]);
    unsigned type = chassis.get("type", 10).asUInt() & 0x7F;
    // Bit 7 carries the lock flag over the 7-bit type: type 10 with lock true gives 0x8A.
    s.byte(5, type | (chassis.get("lock", false).asBool() ? 0x80 : 0));
    s.text(6, chassis["version"]);
    s.text(7, chassis["serial"]);
    s.text(8, chassis["asset_tag"]);
    s.byte(9, 3);   // boot-up state: safe
    s.byte(10, 3);  // power supply: safe
    s.byte(11, 3);  // thermal: safe
    s.byte(12, 3);  // security: none
    s.text(21, chassis["sku"]);
    table += s.bytes();
  }
  // A header-only type 127 structure closes the table with the next handle, 4, without advancing
  // the counter.
  table += Structure(127, 4, handle).bytes();
  return table;
}

std::string block(unsigned major, unsigned minor, unsigned revision, const std::string& table) {
  // Byte 0 stays zero, bytes 1–3 hold the version and bytes 4–7 hold the table length
  // little-endian: a 300-byte table gives 2C 01 00 00.
  std::string out(8, '\0');
  out[1] = static_cast<char>(major);
  out[2] = static_cast<char>(minor);
  out[3] = static_cast<char>(revision);
  uint32_t n = static_cast<uint32_t>(table.size());
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>(n >> (8 * i));
  return out + table;
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives an empty string, which host_block treats as absent.
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The host's tables when the kernel publishes them and we may read them.
std::string host_block() {
  std::string entry = read_file("/sys/firmware/dmi/tables/smbios_entry_point");
  std::string table = read_file("/sys/firmware/dmi/tables/DMI");
  if (table.empty()) return {};
  // A "_SM3_" entry carries major, minor and revision at offsets 7–9. A "_SM_" entry has only
  // major and minor, at 6 and 7, so its revision is 0. Any other entry yields empty.
  if (entry.size() >= 10 && entry.compare(0, 5, "_SM3_") == 0)
    return block(static_cast<unsigned char>(entry[7]), static_cast<unsigned char>(entry[8]),
                 static_cast<unsigned char>(entry[9]), table);
  if (entry.size() >= 8 && entry.compare(0, 4, "_SM_") == 0)
    return block(static_cast<unsigned char>(entry[6]), static_cast<unsigned char>(entry[7]), 0, table);
  return {};
}

}  // namespace

std::string smbios_block(const Json::Value& d) {
  if (d.get("source", "simulated").asString() == "host") {
    std::string host = host_block();
    if (!host.empty()) return host;
    // A host that hides its tables (no DMI, or readable by root only) keeps the image's.
  }
  // Raw data replaces the whole block, header included, and the version and structure fields are
  // ignored.
  if (d.isMember("data")) return from_hex(d["data"].asString());
  std::string version = d.get("version", "3.2").asString();
  unsigned major = 3, minor = 2;
  // "3.2" gives 3 and 2. A version without a dot keeps 3.2, and non-numeric parts make stoul
  // throw.
  if (auto dot = version.find('.'); dot != std::string::npos) {
    major = static_cast<unsigned>(std::stoul(version.substr(0, dot)));
    minor = static_cast<unsigned>(std::stoul(version.substr(dot + 1)));
  }
  return block(major, minor, 0, structures(d));
}

void populate_smbios(Connection& c, const Json::Value& image) {
  const Json::Value& d = image["hardware"]["smbios"];
  // An image without an smbios object leaves the registry untouched.
  if (!d.isObject()) return;
  hive::Key key =
      hive::create(c, hive::root(hive::kMachineRoot), L"SYSTEM\\CurrentControlSet\\Services\\mssmbios\\Data");
  hive::set_value(c, key, L"SMBiosData", 3 /* REG_BINARY */, smbios_block(d));
}

}  // namespace kq::machine
