// Power schemes (PowrProf.dll) over the machine's registry: the same keys and values
// Windows keeps, written in one transaction per call, so registry watchers of the
// schemes key see the changes as they would on Windows.
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "internal.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/hive.h"
#include "kq/machine/machine.h"
#include "kq/machine/power.h"
#include "kq/machine/text.h"
#include "power_internal.h"

namespace hive = kq::machine::hive;
namespace machine = kq::machine;
namespace mpower = kq::machine::power;
namespace text = kq::text;

namespace kq::win32::power {

namespace {

// Value under the schemes key that holds the active scheme's GUID as text. active_scheme reads it
// and PowerSetActiveScheme writes it.
constexpr wchar_t kActiveValue[] = L"ActivePowerScheme";
// Subkey of a setting's definition whose children, named by scheme GUID, hold that scheme's
// default AC and DC indexes. own_value and read_index look here when a scheme has no written value
// of its own.
constexpr wchar_t kDefaults[] = L"DefaultPowerSchemeValues";

// All paths here are relative to HKEY_LOCAL_MACHINE. An absent key gives nullopt and is never
// created here; only hive::create makes keys.
std::optional<hive::Key> open_machine(machine::Connection& c, const std::wstring& path) {
  return hive::open_path(c, L"HKEY_LOCAL_MACHINE\\" + path);
}

// Opens by full path, joining the parent's path and sub with a backslash. sub may span several
// levels, as own_value passes subgroup\setting.
std::optional<hive::Key> open_below(machine::Connection& c, const hive::Key& k, const std::wstring& sub) {
  return hive::open_path(c, k.path + L"\\" + sub);
}

// A scheme lives at the schemes key under its lower-case GUID text. The written indexes of its
// settings sit below it as <subgroup>\<setting>.
std::wstring scheme_path(const GUID& scheme) { return std::wstring(mpower::kSchemesKey) + L"\\" + guid_text(scheme); }

// Path of a setting's definition, or of its subgroup's definition when setting is null.
// Definitions hold the ValueMin/ValueMax or option subkeys checked on write, the per-scheme
// defaults, and the FriendlyName and Description that named_key reaches.
std::wstring setting_path(const GUID& subgroup, const GUID* setting) {
  std::wstring p = std::wstring(mpower::kSettingsKey) + L"\\" + guid_text(subgroup);
  if (setting) p += L"\\" + guid_text(*setting);
  return p;
}

// A value of another type, or one not exactly four bytes long, counts as absent. own_value and
// read_index then fall through to the next source instead of misreading it.
std::optional<DWORD> dword_value(machine::Connection& c, int64_t key, const wchar_t* name) {
  auto v = hive::get_value(c, key, name);
  if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
  DWORD d;
  std::memcpy(&d, v->data.data(), 4);
  return d;
}

// AC and DC indexes are separate values in the same key. Every read and write picks one of them by
// this flag.
const wchar_t* index_name(bool ac) { return ac ? L"ACSettingIndex" : L"DCSettingIndex"; }

// Written into the scheme, else Windows's default for the scheme.
std::optional<DWORD> own_value(machine::Connection& c, const hive::Key& scheme_key, const hive::Key& def,
                               const GUID& scheme, const GUID& subgroup, const GUID& setting, bool ac) {
  // The scheme's own written index comes first, e.g. <scheme>\<sub>\<setting>\ACSettingIndex. A
  // missing key or a non-DWORD value falls through to the definition's default for this same
  // scheme GUID.
  if (auto k = open_below(c, scheme_key, guid_text(subgroup) + L"\\" + guid_text(setting)))
    if (auto v = dword_value(c, k->id, index_name(ac))) return v;
  if (auto k = open_below(c, def, std::wstring(kDefaults) + L"\\" + guid_text(scheme)))
    if (auto v = dword_value(c, k->id, index_name(ac))) return v;
  // Neither source has the value; read_index then tries the defaults of the scheme's personality.
  return std::nullopt;
}

// A null subgroup means settings that sit directly under NO_SUBGROUP_GUID, as the personality
// setting does.
const GUID* subgroup_or_none(const GUID* g) { return g ? g : &NO_SUBGROUP_GUID; }

// Sets the thread's last error to every returned code, ERROR_SUCCESS included, so GetLastError
// always agrees with the return value.
DWORD done(DWORD code) {
  SetLastError(code);
  return code;
}

// Entry points: one transaction, errors as codes, exceptions logged.
template <class F>
DWORD guarded(const char* function, F&& f) {
  // An exception from f is logged with the entry point's name and turned into ERROR_GEN_FAILURE
  // through done.
  try {
    return done(f());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s exception: %s\n", function, e.what());
    return done(ERROR_GEN_FAILURE);
  }
}

// Option subkeys are the definition's children whose names are all decimal digits; others, such as
// DefaultPowerSchemeValues, are skipped. has_options reports whether any were seen, so value_fits
// can tell "no match" from "no options".
bool valid_option(machine::Connection& c, const hive::Key& def, DWORD value, bool* has_options) {
  *has_options = false;
  for (const auto& name : hive::subkeys(c, def.id)) {
    if (name.empty() || name.find_first_not_of(L"0123456789") != std::wstring::npos) continue;
    *has_options = true;
    // Names compare by numeric value, so a subkey named 007 admits 7.
    if (std::stoul(text::to_utf8(name)) == value) return true;
  }
  return false;
}

// The setting's range or options admit the value.
bool value_fits(machine::Connection& c, const hive::Key& def, DWORD value) {
  // The range check needs both bounds as valid DWORDs. With only one bound present, the options
  // decide instead.
  auto lo = dword_value(c, def.id, L"ValueMin"), hi = dword_value(c, def.id, L"ValueMax");
  // The range is inclusive: with ValueMin 0 and ValueMax 100, 100 fits, while 101 makes
  // write_index return ERROR_INVALID_PARAMETER.
  if (lo && hi) return value >= *lo && value <= *hi;
  bool has_options = false;
  // With no range and no option subkeys, any value is accepted.
  return valid_option(c, def, value, &has_options) || !has_options;
}

// Shared body of PowerWriteACValueIndex and PowerWriteDCValueIndex. Those callers reject a
// non-null root before reaching here.
DWORD write_index(const char* function, const GUID* scheme, const GUID* subgroup, const GUID* setting, DWORD value,
                  bool ac) {
  return guarded(function, [&]() -> DWORD {
    // subgroup may be null; scheme and setting may not.
    if (!scheme || !setting) return ERROR_INVALID_PARAMETER;
    const GUID& sub = *subgroup_or_none(subgroup);
    auto& c = machine::db();
    machine::Transaction t(c);
    auto sk = open_machine(c, scheme_path(*scheme));
    auto def = open_machine(c, setting_path(sub, setting));
    // Both the scheme and the setting's definition must already exist, so a write never creates a
    // scheme or a setting.
    if (!sk || !def) return ERROR_FILE_NOT_FOUND;
    if (!value_fits(c, *def, value)) return ERROR_INVALID_PARAMETER;
    // The scheme's own value key is created on the first write. Later writes reuse it and replace
    // only the AC or DC index.
    hive::Key k = hive::create(c, *sk, guid_text(sub) + L"\\" + guid_text(*setting));
    // Stores the DWORD's four bytes as they lie in memory, the same layout dword_value copies
    // back.
    hive::set_value(c, k, index_name(ac), REG_DWORD, std::string(reinterpret_cast<const char*>(&value), 4));
    t.commit();
    // Called only after commit, so the poke follows data already in the hive.
    machine::ChangeFeed::poke();
    return ERROR_SUCCESS;
  });
}

// Shared body of PowerReadACValueIndex and PowerReadDCValueIndex. The read transaction is never
// committed, and *out is written only on ERROR_SUCCESS.
DWORD read_index_entry(const char* function, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                       LPDWORD out, bool ac) {
  return guarded(function, [&]() -> DWORD {
    if (!scheme || !setting || !out) return ERROR_INVALID_PARAMETER;
    auto& c = machine::db();
    machine::Transaction t(c, false);
    return read_index(c, *scheme, *subgroup_or_none(subgroup), *setting, ac, out);
  });
}

// The key whose FriendlyName / Description a call names: the scheme's, the subgroup's
// or the setting's.
std::optional<hive::Key> named_key(machine::Connection& c, const GUID* scheme, const GUID* subgroup,
                                   const GUID* setting) {
  // A setting takes precedence, with its subgroup defaulting to NO_SUBGROUP_GUID. scheme is then
  // ignored.
  if (setting) return open_machine(c, setting_path(*subgroup_or_none(subgroup), setting));
  // A subgroup without a setting names the subgroup's definition key, not anything inside the
  // scheme.
  if (subgroup) return open_machine(c, setting_path(*subgroup, nullptr));
  if (!scheme) return std::nullopt;
  return open_machine(c, scheme_path(*scheme));
}

// Sizes are in bytes and count the terminator: for "Balanced", need is (8+1)*2 = 18. A null buffer
// gets ERROR_SUCCESS with *size 18, a buffer under 18 gets ERROR_MORE_DATA with *size 18, and
// otherwise the text is copied with its terminator.
DWORD read_text(const char* function, const wchar_t* value, const GUID* scheme, const GUID* subgroup,
                const GUID* setting, PUCHAR buffer, LPDWORD size) {
  return guarded(function, [&]() -> DWORD {
    if (!size || (!scheme && !subgroup && !setting)) return ERROR_INVALID_PARAMETER;
    auto& c = machine::db();
    machine::Transaction t(c, false);
    auto k = named_key(c, scheme, subgroup, setting);
    if (!k) return ERROR_FILE_NOT_FOUND;
    auto v = hive::get_value(c, k->id, value);
    if (!v) return ERROR_FILE_NOT_FOUND;
    std::wstring s = hive::decode_string(v->data);
    // The text ends at its first NUL, so need counts exactly one terminator even if the stored
    // data carries more.
    if (auto z = s.find(L'\0'); z != std::wstring::npos) s.resize(z);
    DWORD need = static_cast<DWORD>((s.size() + 1) * sizeof(WCHAR));
    if (!buffer) {
      *size = need;
      return ERROR_SUCCESS;
    }
    if (*size < need) {
      *size = need;
      return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, s.c_str(), need);
    *size = need;
    return ERROR_SUCCESS;
  });
}

// Counterpart of read_text: size is in bytes, buffer holds UTF-16 text, and the value is stored as
// REG_SZ on the key named_key picks.
DWORD write_text(const char* function, const wchar_t* value, const GUID* scheme, const GUID* subgroup,
                 const GUID* setting, const UCHAR* buffer, DWORD size) {
  return guarded(function, [&]() -> DWORD {
    // A null buffer is allowed only with size 0, and then writes an empty string.
    if ((!buffer && size) || (!scheme && !subgroup && !setting)) return ERROR_INVALID_PARAMETER;
    std::wstring s;
    // An odd byte count drops its last byte: size 19 keeps 9 characters.
    if (buffer) s.assign(reinterpret_cast<const wchar_t*>(buffer), size / sizeof(WCHAR));
    // Anything from the first NUL on is dropped, so including the terminator in size changes
    // nothing.
    if (auto z = s.find(L'\0'); z != std::wstring::npos) s.resize(z);
    auto& c = machine::db();
    machine::Transaction t(c);
    auto k = named_key(c, scheme, subgroup, setting);
    if (!k) return ERROR_FILE_NOT_FOUND;
    hive::set_value(c, *k, value, REG_SZ, hive::encode_string(s));
    t.commit();
    machine::ChangeFeed::poke();
    return ERROR_SUCCESS;
  });
}

// Copies all values first, then each subkey recursively into a newly created child of the same
// name. A subkey that fails to open is skipped along with its whole subtree, and existing values
// in to are overwritten by name.
void copy_tree(machine::Connection& c, const hive::Key& from, const hive::Key& to) {
  for (const auto& v : hive::values(c, from.id)) hive::set_value(c, to, v.name, v.type, v.data);
  for (const auto& name : hive::subkeys(c, from.id)) {
    auto sub = hive::open(c, from, name);
    if (sub) copy_tree(c, *sub, hive::create(c, to, name));
  }
}

// Two 64-bit draws from a per-thread Mersenne Twister, seeded once from random_device, fill all 16
// bytes before the version and variant bits are forced.
GUID new_guid() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  GUID g;
  uint64_t a = rng(), b = rng();
  std::memcpy(&g, &a, 8);
  std::memcpy(reinterpret_cast<char*>(&g) + 8, &b, 8);
  g.Data3 = static_cast<uint16_t>((g.Data3 & 0x0FFF) | 0x4000);  // version 4
  g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return g;
}

// Copies g into LocalAlloc memory, which the caller releases with LocalFree. Returns null if
// allocation fails, which the callers map to ERROR_NOT_ENOUGH_MEMORY.
GUID* local_guid(const GUID& g) {
  auto* p = static_cast<GUID*>(LocalAlloc(LMEM_FIXED, sizeof(GUID)));
  if (p) *p = g;
  return p;
}

// Collects the GUIDs of the subkeys under path, in the order hive::subkeys gives. Names that are
// not GUIDs are skipped, and a missing key yields an empty list.
std::vector<GUID> listed_guids(machine::Connection& c, const std::wstring& path) {
  std::vector<GUID> out;
  auto k = open_machine(c, path);
  if (!k) return out;
  for (const auto& name : hive::subkeys(c, k->id)) {
    GUID g;
    if (parse_guid(name, &g)) out.push_back(g);
  }
  return out;
}

}  // namespace

// Fields are printed as numbers, so Data1 0x0000abcd becomes 0000abcd whatever the byte order. The
// 36 characters plus terminator fit in buf.
std::wstring guid_text(const GUID& g) {
  wchar_t buf[40];
  std::swprintf(buf, 40, L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3, g.Data4[0],
                g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

bool parse_guid(std::wstring_view s, GUID* out) {
  // Braces are stripped only when both are present at length 38. A lone brace then fails the
  // length test below.
  if (s.size() == 38 && s.front() == L'{' && s.back() == L'}') s = s.substr(1, 36);
  if (s.size() != 36) return false;
  uint8_t bytes[16];
  size_t n = 0;
  // Walks 36 characters: positions 8, 13, 18 and 23 must be dashes, and every other pair of hex
  // digits becomes one byte, giving 16 bytes.
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != L'-') return false;
      ++i;
      continue;
    }
    auto hex = [](wchar_t ch) -> int {
      if (ch >= L'0' && ch <= L'9') return ch - L'0';
      if (ch >= L'a' && ch <= L'f') return ch - L'a' + 10;
      if (ch >= L'A' && ch <= L'F') return ch - L'A' + 10;
      return -1;
    };
    int hi = hex(s[i]), lo = hex(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  // Reassembles the fields in the textual order guid_text prints them, so parse_guid(guid_text(g))
  // gives back g.
  out->Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  out->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  out->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(out->Data4, bytes + 8, 8);
  return true;
}

// ActivePowerScheme is decoded as text and cut at its first NUL. A missing key, a missing value,
// or text that is not a GUID all give nullopt.
std::optional<GUID> active_scheme(machine::Connection& c) {
  auto k = open_machine(c, mpower::kSchemesKey);
  if (!k) return std::nullopt;
  auto v = hive::get_value(c, k->id, kActiveValue);
  if (!v) return std::nullopt;
  std::wstring s = hive::decode_string(v->data);
  if (auto z = s.find(L'\0'); z != std::wstring::npos) s.resize(z);
  GUID g;
  if (!parse_guid(s, &g)) return std::nullopt;
  return g;
}

// Reads the AC index of the personality setting, written or defaulted. 0 maps to
// GUID_MIN_POWER_SAVINGS and 1 to GUID_MAX_POWER_SAVINGS. Any other value, a missing value (taken
// as 2) or a missing key gives GUID_TYPICAL_POWER_SAVINGS.
GUID personality(machine::Connection& c, const GUID& scheme) {
  auto sk = open_machine(c, scheme_path(scheme));
  auto def = open_machine(c, setting_path(NO_SUBGROUP_GUID, &GUID_POWERSCHEME_PERSONALITY));
  if (sk && def) {
    switch (own_value(c, *sk, *def, scheme, NO_SUBGROUP_GUID, GUID_POWERSCHEME_PERSONALITY, true).value_or(2)) {
      case 0: return GUID_MIN_POWER_SAVINGS;
      case 1: return GUID_MAX_POWER_SAVINGS;
      default: break;
    }
  }
  return GUID_TYPICAL_POWER_SAVINGS;
}

// Lookup order is the scheme's written index, then the definition's default for this scheme, then
// the default for the scheme's personality. E.g. a duplicated scheme with personality 1 and no
// written value reads DefaultPowerSchemeValues\<GUID_MAX_POWER_SAVINGS text>.
DWORD read_index(machine::Connection& c, const GUID& scheme, const GUID& subgroup, const GUID& setting, bool ac,
                 DWORD* out) {
  auto sk = open_machine(c, scheme_path(scheme));
  auto def = open_machine(c, setting_path(subgroup, &setting));
  if (!sk || !def) return ERROR_FILE_NOT_FOUND;
  auto v = own_value(c, *sk, *def, scheme, subgroup, setting, ac);
  // A scheme made by copying has no defaults of its own: those of its personality serve.
  if (!v) {
    GUID base = personality(c, scheme);
    if (auto k = open_below(c, *def, std::wstring(kDefaults) + L"\\" + guid_text(base)))
      v = dword_value(c, k->id, index_name(ac));
  }
  // Returns ERROR_FILE_NOT_FOUND with *out untouched, so EnumPwrSchemes keeps its initial 0.
  if (!v) return ERROR_FILE_NOT_FOUND;
  *out = *v;
  return ERROR_SUCCESS;
}

// Gives nullopt both when no scheme is active and when the setting has no value anywhere; callers
// supply their own fallback.
std::optional<DWORD> active_value(machine::Connection& c, const GUID& subgroup, const GUID& setting, bool ac) {
  auto scheme = active_scheme(c);
  if (!scheme) return std::nullopt;
  DWORD v = 0;
  if (read_index(c, *scheme, subgroup, setting, ac, &v) != ERROR_SUCCESS)
    return std::nullopt;
  return v;
}

}  // namespace kq::win32::power

using namespace kq::win32::power;

extern "C" {

// Only the local machine is served: a non-null root is ERROR_INVALID_PARAMETER here, as in the
// other entry points that check it.
DWORD WINAPI PowerGetActiveScheme(HKEY root, GUID** active) {
  return guarded("PowerGetActiveScheme", [&]() -> DWORD {
    if (root || !active) return ERROR_INVALID_PARAMETER;
    auto& c = machine::db();
    machine::Transaction t(c, false);
    auto g = active_scheme(c);
    if (!g) return ERROR_FILE_NOT_FOUND;
    *active = local_guid(*g);
    // *active is assigned even when allocation failed, leaving it null.
    return *active ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
  });
}

DWORD WINAPI PowerSetActiveScheme(HKEY root, const GUID* scheme) {
  return guarded("PowerSetActiveScheme", [&]() -> DWORD {
    if (root || !scheme) return ERROR_INVALID_PARAMETER;
    auto& c = machine::db();
    machine::Transaction t(c);
    auto schemes = open_machine(c, mpower::kSchemesKey);
    // Both the schemes key and the named scheme must exist; otherwise nothing is written.
    if (!schemes || !open_machine(c, scheme_path(*scheme))) return ERROR_FILE_NOT_FOUND;
    auto before = active_scheme(c);
    // Written even when unchanged: Windows applies the scheme's values again.
    hive::set_value(c, *schemes, kActiveValue, REG_SZ, hive::encode_string(guid_text(*scheme)));
    // The scheme-change log gets an entry only when the active scheme actually changes, and it
    // names the new scheme's personality GUID.
    if (!before || *before != *scheme)
      mpower::log_scheme_change(c, text::to_utf8(guid_text(personality(c, *scheme))));
    t.commit();
    machine::ChangeFeed::poke();
    return ERROR_SUCCESS;
  });
}

// Reads ignore the HKEY, while the write entry points reject a non-null root.
DWORD WINAPI PowerReadACValueIndex(HKEY, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                                   LPDWORD value) {
  return read_index_entry("PowerReadACValueIndex", scheme, subgroup, setting, value, true);
}

DWORD WINAPI PowerReadDCValueIndex(HKEY, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                                   LPDWORD value) {
  return read_index_entry("PowerReadDCValueIndex", scheme, subgroup, setting, value, false);
}

DWORD WINAPI PowerWriteACValueIndex(HKEY root, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                                    DWORD value) {
  // Checked outside guarded, so this error is set without a log line.
  if (root) return done(ERROR_INVALID_PARAMETER);
  return write_index("PowerWriteACValueIndex", scheme, subgroup, setting, value, true);
}

DWORD WINAPI PowerWriteDCValueIndex(HKEY root, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                                    DWORD value) {
  if (root) return done(ERROR_INVALID_PARAMETER);
  return write_index("PowerWriteDCValueIndex", scheme, subgroup, setting, value, false);
}

// Each call rebuilds the list and returns the index-th GUID, so callers step index upward until
// ERROR_NO_MORE_ITEMS.
DWORD WINAPI PowerEnumerate(HKEY root, const GUID* scheme, const GUID* subgroup, POWER_DATA_ACCESSOR flags,
                            ULONG index, UCHAR* buffer, DWORD* size) {
  return guarded("PowerEnumerate", [&]() -> DWORD {
    if (root || !size) return ERROR_INVALID_PARAMETER;
    auto& c = machine::db();
    machine::Transaction t(c, false);
    std::vector<GUID> items;
    // A null scheme or ALL_POWERSCHEMES_GUID skips the scheme check. A named scheme only has to
    // exist, because the subgroups and settings listed come from the shared definitions, not from
    // the scheme.
    bool any_scheme = !scheme || *scheme == ALL_POWERSCHEMES_GUID;
    switch (flags) {
      case ACCESS_SCHEME:
        items = listed_guids(c, mpower::kSchemesKey);
        break;
      case ACCESS_SUBGROUP:
        if (!any_scheme && !open_machine(c, scheme_path(*scheme))) return ERROR_FILE_NOT_FOUND;
        items = listed_guids(c, mpower::kSettingsKey);
        break;
      case ACCESS_INDIVIDUAL_SETTING:
        if (!any_scheme && !open_machine(c, scheme_path(*scheme))) return ERROR_FILE_NOT_FOUND;
        // A null subgroup lists the settings directly under NO_SUBGROUP_GUID.
        if (!open_machine(c, setting_path(*subgroup_or_none(subgroup), nullptr))) return ERROR_FILE_NOT_FOUND;
        items = listed_guids(c, setting_path(*subgroup_or_none(subgroup), nullptr));
        break;
      default:
        return ERROR_INVALID_PARAMETER;
    }
    // Checked before the buffer, so an out-of-range index ends enumeration even in a size query.
    if (index >= items.size()) return ERROR_NO_MORE_ITEMS;
    // Size query: every item is one GUID, so the size given is always sizeof(GUID).
    if (!buffer) {
      *size = sizeof(GUID);
      return ERROR_SUCCESS;
    }
    if (*size < sizeof(GUID)) {
      *size = sizeof(GUID);
      return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, &items[index], sizeof(GUID));
    *size = sizeof(GUID);
    return ERROR_SUCCESS;
  });
}

// A non-null *destination names the new scheme's GUID. Otherwise a fresh GUID is generated and
// returned in LocalAlloc memory.
DWORD WINAPI PowerDuplicateScheme(HKEY root, const GUID* source, GUID** destination) {
  return guarded("PowerDuplicateScheme", [&]() -> DWORD {
    if (root || !source || !destination) return ERROR_INVALID_PARAMETER;
    GUID target = *destination ? **destination : new_guid();
    auto& c = machine::db();
    machine::Transaction t(c);
    auto from = open_machine(c, scheme_path(*source));
    if (!from) return ERROR_FILE_NOT_FOUND;
    // An existing target is refused, never merged into.
    if (open_machine(c, scheme_path(target))) return ERROR_ALREADY_EXISTS;
    // The copy keeps the source's personality, so its defaults stay the source's.
    DWORD persona = 2;
    // The return value is ignored: a source without a personality value leaves persona at 2, which
    // personality maps to GUID_TYPICAL_POWER_SAVINGS.
    read_index(c, *source, NO_SUBGROUP_GUID, GUID_POWERSCHEME_PERSONALITY, true, &persona);
    hive::Key to = hive::create(c, hive::root(hive::kMachineRoot), scheme_path(target));
    copy_tree(c, *from, to);
    // Written for both AC and DC, so personality(copy) gives the source's personality even when
    // the source had it only as a default. read_index then uses that personality's defaults for
    // every setting the copy lacks.
    hive::Key pk = hive::create(c, to, guid_text(NO_SUBGROUP_GUID) + L"\\" + guid_text(GUID_POWERSCHEME_PERSONALITY));
    std::string data(reinterpret_cast<const char*>(&persona), 4);
    hive::set_value(c, pk, L"ACSettingIndex", REG_DWORD, data);
    hive::set_value(c, pk, L"DCSettingIndex", REG_DWORD, data);
    GUID* out = nullptr;
    // Allocation happens before commit, so running out of memory returns before anything is
    // committed. *destination is assigned only after commit.
    if (!*destination && !(out = local_guid(target))) return ERROR_NOT_ENOUGH_MEMORY;
    t.commit();
    if (out) *destination = out;
    machine::ChangeFeed::poke();
    return ERROR_SUCCESS;
  });
}

DWORD WINAPI PowerDeleteScheme(HKEY root, const GUID* scheme) {
  return guarded("PowerDeleteScheme", [&]() -> DWORD {
    if (root || !scheme) return ERROR_INVALID_PARAMETER;
    auto& c = machine::db();
    machine::Transaction t(c);
    auto k = open_machine(c, scheme_path(*scheme));
    if (!k) return ERROR_FILE_NOT_FOUND;
    auto active = active_scheme(c);
    // The active scheme cannot be deleted; ERROR_ACCESS_DENIED leaves it in place.
    if (active && *active == *scheme) return ERROR_ACCESS_DENIED;
    hive::delete_tree(c, *k);
    t.commit();
    machine::ChangeFeed::poke();
    return ERROR_SUCCESS;
  });
}

// The name and description calls share read_text and write_text, differing only in the value name.
DWORD WINAPI PowerReadFriendlyName(HKEY, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                                   PUCHAR buffer, LPDWORD size) {
  return read_text("PowerReadFriendlyName", L"FriendlyName", scheme, subgroup, setting, buffer, size);
}

DWORD WINAPI PowerWriteFriendlyName(HKEY root, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                                    UCHAR* buffer, DWORD size) {
  if (root) return done(ERROR_INVALID_PARAMETER);
  return write_text("PowerWriteFriendlyName", L"FriendlyName", scheme, subgroup, setting, buffer, size);
}

DWORD WINAPI PowerReadDescription(HKEY, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                                  PUCHAR buffer, LPDWORD size) {
  return read_text("PowerReadDescription", L"Description", scheme, subgroup, setting, buffer, size);
}

DWORD WINAPI PowerWriteDescription(HKEY root, const GUID* scheme, const GUID* subgroup, const GUID* setting,
                                   UCHAR* buffer, DWORD size) {
  if (root) return done(ERROR_INVALID_PARAMETER);
  return write_text("PowerWriteDescription", L"Description", scheme, subgroup, setting, buffer, size);
}

// Enumerates the same schemes through the older interface, building a POWER_POLICY for each from
// its current settings.
BOOLEAN WINAPI EnumPwrSchemes(PWRSCHEMESENUMPROC callback, LPARAM context) {
  if (!callback) return kq::win32::fail(ERROR_INVALID_PARAMETER);
  struct Entry {
    std::wstring name, description;
    POWER_POLICY policy{};
  };
  std::vector<Entry> entries;
  try {
    auto& c = machine::db();
    machine::Transaction t(c, false);
    for (const GUID& g : listed_guids(c, mpower::kSchemesKey)) {
      Entry e;
      auto k = open_machine(c, scheme_path(g));
      // A scheme key that fails to open, or a missing value, gives an empty string.
      auto text_of = [&](const wchar_t* name) {
        auto v = k ? hive::get_value(c, k->id, name) : std::nullopt;
        std::wstring s = v ? hive::decode_string(v->data) : std::wstring();
        if (auto z = s.find(L'\0'); z != std::wstring::npos) s.resize(z);
        return s;
      };
      e.name = text_of(L"FriendlyName");
      e.description = text_of(L"Description");
      // Missing settings read as 0, since read_index leaves v untouched on failure.
      auto value = [&](const GUID& sub, const GUID& setting, bool ac) {
        DWORD v = 0;
        read_index(c, g, sub, setting, ac, &v);
        return v;
      };
      USER_POWER_POLICY& u = e.policy.user;
      MACHINE_POWER_POLICY& m = e.policy.mach;
      // Fields without a scheme setting behind them get fixed values: revision 1, sleep as the
      // idle action, sensitivity 90, and the sleep-state limits set below.
      u.Revision = m.Revision = 1;
      u.IdleAc.Action = u.IdleDc.Action = PowerActionSleep;
      u.IdleTimeoutAc = value(GUID_SLEEP_SUBGROUP, GUID_STANDBY_TIMEOUT, true);
      u.IdleTimeoutDc = value(GUID_SLEEP_SUBGROUP, GUID_STANDBY_TIMEOUT, false);
      u.IdleSensitivityAc = u.IdleSensitivityDc = 90;
      u.MaxSleepAc = u.MaxSleepDc = PowerSystemHibernate;
      u.VideoTimeoutAc = value(GUID_VIDEO_SUBGROUP, GUID_VIDEO_POWERDOWN_TIMEOUT, true);
      u.VideoTimeoutDc = value(GUID_VIDEO_SUBGROUP, GUID_VIDEO_POWERDOWN_TIMEOUT, false);
      u.SpindownTimeoutAc = value(GUID_DISK_SUBGROUP, GUID_DISK_POWERDOWN_TIMEOUT, true);
      u.SpindownTimeoutDc = value(GUID_DISK_SUBGROUP, GUID_DISK_POWERDOWN_TIMEOUT, false);
      // True only for the GUID_MAX_POWER_SAVINGS personality.
      u.OptimizeForPowerAc = u.OptimizeForPowerDc = personality(c, g) == GUID_MAX_POWER_SAVINGS;
      // Throttle indexes are narrowed to UCHAR, so only values up to 255 keep their value.
      u.ForcedThrottleAc = static_cast<UCHAR>(value(GUID_PROCESSOR_SETTINGS_SUBGROUP, GUID_PROCESSOR_THROTTLE_MAXIMUM, true));
      u.ForcedThrottleDc = static_cast<UCHAR>(value(GUID_PROCESSOR_SETTINGS_SUBGROUP, GUID_PROCESSOR_THROTTLE_MAXIMUM, false));
      m.MinSleepAc = m.MinSleepDc = PowerSystemSleeping1;
      m.ReducedLatencySleepAc = m.ReducedLatencySleepDc = PowerSystemSleeping1;
      m.DozeS4TimeoutAc = value(GUID_SLEEP_SUBGROUP, GUID_HIBERNATE_TIMEOUT, true);
      m.DozeS4TimeoutDc = value(GUID_SLEEP_SUBGROUP, GUID_HIBERNATE_TIMEOUT, false);
      m.MinThrottleAc = static_cast<UCHAR>(value(GUID_PROCESSOR_SETTINGS_SUBGROUP, GUID_PROCESSOR_THROTTLE_MINIMUM, true));
      m.MinThrottleDc = static_cast<UCHAR>(value(GUID_PROCESSOR_SETTINGS_SUBGROUP, GUID_PROCESSOR_THROTTLE_MINIMUM, false));
      entries.push_back(std::move(e));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "EnumPwrSchemes exception: %s\n", e.what());
    // An exception while collecting means no callback is invoked at all.
    return kq::win32::fail(ERROR_GEN_FAILURE);
  }
  // The callbacks run outside the transaction: they may call PowrProf themselves.
  for (UINT i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    // Sizes are in bytes and include the terminator. A callback returning FALSE stops the loop,
    // and the call still returns TRUE.
    if (!callback(i, static_cast<DWORD>((e.name.size() + 1) * sizeof(WCHAR)), e.name.data(),
                  static_cast<DWORD>((e.description.size() + 1) * sizeof(WCHAR)), e.description.data(), &e.policy,
                  context))
      break;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // extern "C"
