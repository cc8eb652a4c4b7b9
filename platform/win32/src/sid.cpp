// Security identifiers: binary layout, string forms, account names.
#include <cstdio>
#include <cstring>
#include <cwctype>

#include "kq/machine/machine.h"
#include "kq/machine/text.h"
#include "security.h"

#include <sddl.h>

namespace text = kq::text;

namespace kq::win32 {

namespace {

// Converts security identifiers between text and the binary layout held in Sid vectors: byte 0 the
// revision, byte 1 the sub-authority count, bytes 2 to 7 the 48-bit authority most significant
// first, then each 4-byte sub-authority in native order. sid_from_string and sid_to_string do the
// conversions, sid_valid and sid_length read the header, and the exported functions build on them.
// Account names come first from the fixed kWellKnown table, then from the users table of the
// machine database. Results handed out by pointer are allocated with LocalAlloc.
struct Alias {
  const wchar_t* alias;
  const wchar_t* sid;
};
// Two-letter SDDL abbreviations sid_from_string accepts in place of the full string.
const Alias kAliases[] = {{L"SY", L"S-1-5-18"},     {L"LS", L"S-1-5-19"},     {L"NS", L"S-1-5-20"},
                          {L"BA", L"S-1-5-32-544"}, {L"BU", L"S-1-5-32-545"}, {L"BG", L"S-1-5-32-546"},
                          {L"WD", L"S-1-1-0"},      {L"AU", L"S-1-5-11"},     {L"IU", L"S-1-5-4"}};

// Accounts every machine has: name, domain, kind.
struct WellKnown {
  const wchar_t* sid;
  const wchar_t* name;
  const wchar_t* domain;
  SID_NAME_USE use;
};
// Searched before the users table, so these names win over any user row with the same SID.
const WellKnown kWellKnown[] = {
    {L"S-1-1-0", L"Everyone", L"", SidTypeWellKnownGroup},
    {L"S-1-2-0", L"LOCAL", L"", SidTypeWellKnownGroup},
    {L"S-1-2-1", L"CONSOLE LOGON", L"", SidTypeWellKnownGroup},
    {L"S-1-5-4", L"INTERACTIVE", L"NT AUTHORITY", SidTypeWellKnownGroup},
    {L"S-1-5-6", L"SERVICE", L"NT AUTHORITY", SidTypeWellKnownGroup},
    {L"S-1-5-11", L"Authenticated Users", L"NT AUTHORITY", SidTypeWellKnownGroup},
    {L"S-1-5-15", L"This Organization", L"NT AUTHORITY", SidTypeWellKnownGroup},
    {L"S-1-5-32-544", L"Administrators", L"BUILTIN", SidTypeAlias},
    {L"S-1-5-32-545", L"Users", L"BUILTIN", SidTypeAlias},
    {L"S-1-5-32-546", L"Guests", L"BUILTIN", SidTypeAlias},
    {L"S-1-16-8192", L"Medium Mandatory Level", L"Mandatory Label", SidTypeLabel},
    {L"S-1-16-12288", L"High Mandatory Level", L"Mandatory Label", SidTypeLabel},
    {L"S-1-16-16384", L"System Mandatory Level", L"Mandatory Label", SidTypeLabel},
};

struct WellKnownType {
  WELL_KNOWN_SID_TYPE type;
  const wchar_t* sid;
};
// Maps WELL_KNOWN_SID_TYPE values to string forms for CreateWellKnownSid and IsWellKnownSid; types
// not listed are unsupported.
const WellKnownType kWellKnownTypes[] = {
    {WinNullSid, L"S-1-0-0"},          {WinWorldSid, L"S-1-1-0"},
    {WinLocalSid, L"S-1-2-0"},         {WinCreatorOwnerSid, L"S-1-3-0"},
    {WinCreatorGroupSid, L"S-1-3-1"},  {WinNtAuthoritySid, L"S-1-5"},
    {WinNetworkSid, L"S-1-5-2"},       {WinBatchSid, L"S-1-5-3"},
    {WinInteractiveSid, L"S-1-5-4"},   {WinServiceSid, L"S-1-5-6"},
    {WinAnonymousSid, L"S-1-5-7"},     {WinAuthenticatedUserSid, L"S-1-5-11"},
    {WinLocalSystemSid, L"S-1-5-18"},  {WinLocalServiceSid, L"S-1-5-19"},
    {WinNetworkServiceSid, L"S-1-5-20"}, {WinBuiltinDomainSid, L"S-1-5-32"},
    {WinBuiltinAdministratorsSid, L"S-1-5-32-544"}, {WinBuiltinUsersSid, L"S-1-5-32-545"},
    {WinBuiltinGuestsSid, L"S-1-5-32-546"}, {WinLowLabelSid, L"S-1-16-4096"},
    {WinMediumLabelSid, L"S-1-16-8192"}, {WinHighLabelSid, L"S-1-16-12288"},
    {WinSystemLabelSid, L"S-1-16-16384"},
};

// The three service SIDs, reported by account_of under NT AUTHORITY as well-known groups when
// found in users.
bool service_account(const std::wstring& sid) { return sid == L"S-1-5-18" || sid == L"S-1-5-19" || sid == L"S-1-5-20"; }

// Name, domain and kind of an account; false when nobody knows the SID.
bool account_of(const std::wstring& sid, std::wstring* name, std::wstring* domain, SID_NAME_USE* use) {
  for (const auto& w : kWellKnown)
    if (sid == w.sid) {
      *name = w.name;
      *domain = w.domain;
      *use = w.use;
      return true;
    }
  // Other SIDs need a users row; the domain is then the computer name unless it is a service SID.
  auto& s = kq::machine::db().prepare("SELECT name FROM users WHERE sid=?1");
  s.bind(1, text::to_utf8(sid));
  bool found = s.step();
  if (found) *name = text::from_utf8(s.text(0));
  s.reset();
  if (!found) return false;
  *domain = service_account(sid) ? L"NT AUTHORITY" : text::from_utf8(kq::machine::meta("computer_name", "KQ-LAPTOP"));
  *use = service_account(sid) ? SidTypeWellKnownGroup : SidTypeUser;
  return true;
}

// Copies a result into a caller's counted buffer; the count gets the length written or,
// when too small, the size needed with the terminator.
bool fits(const std::wstring& s, LPDWORD cch) { return cch && *cch > s.size(); }

// Copies n bytes into LocalAlloc memory that the caller frees with LocalFree; null when allocation
// fails.
template <class T>
T* local_copy(const void* data, size_t n) {
  auto* p = static_cast<T*>(LocalAlloc(LMEM_FIXED, n));
  if (p) std::memcpy(p, data, n);
  return p;
}

}  // namespace

// Returns an empty Sid on any error, which callers treat as invalid. Aliases are first replaced by
// their full string. Each part is decimal or 0x-prefixed hex of at most 20 characters and must
// start with a digit, rejecting signs and spaces wcstoull would skip. E.g. S-1-5-32-544 gives 16
// bytes: 1, count 2, authority 5 in bytes 2 to 7, then 32 and 544.
Sid sid_from_string(std::wstring_view s) {
  for (const auto& a : kAliases)
    if (text::iequals(s, a.alias)) return sid_from_string(a.sid);
  if (s.size() < 4 || (s[0] != L'S' && s[0] != L's') || s[1] != L'-') return {};
  std::vector<uint64_t> parts;
  size_t i = 2;
  // The loop runs to i == size, so a trailing dash yields an empty part and fails.
  while (i <= s.size()) {
    size_t j = s.find(L'-', i);
    if (j == std::wstring_view::npos) j = s.size();
    std::wstring part(s.substr(i, j - i));
    if (part.empty() || part.size() > 20) return {};
    wchar_t* end = nullptr;
    bool hex = part.size() > 2 && part[0] == L'0' && (part[1] == L'x' || part[1] == L'X');
    uint64_t v = std::wcstoull(part.c_str(), &end, hex ? 16 : 10);
    if (!end || *end || !std::iswdigit(part[0])) return {};
    parts.push_back(v);
    i = j + 1;
  }
  // Revision, authority, then 0..15 sub-authorities.
  if (parts.size() < 2 || parts.size() > 2 + SID_MAX_SUB_AUTHORITIES || parts[0] != SID_REVISION ||
      parts[1] >= (uint64_t(1) << 48))
    return {};
  Sid sid(8 + 4 * (parts.size() - 2));
  sid[0] = SID_REVISION;
  sid[1] = static_cast<BYTE>(parts.size() - 2);
  // The authority is stored most significant byte first.
  for (int k = 0; k < 6; ++k) sid[2 + k] = static_cast<BYTE>(parts[1] >> (8 * (5 - k)));
  for (size_t k = 2; k < parts.size(); ++k) {
    // Sub-authorities must fit in 32 bits.
    if (parts[k] > 0xFFFFFFFFull) return {};
    DWORD sub = static_cast<DWORD>(parts[k]);
    std::memcpy(sid.data() + 8 + 4 * (k - 2), &sub, 4);
  }
  return sid;
}

// Valid when the revision is SID_REVISION, the count is at most SID_MAX_SUB_AUTHORITIES, and the
// length 8 + 4 * count fits in max.
bool sid_valid(const void* p, size_t max) {
  if (!p || max < 8) return false;
  auto* b = static_cast<const BYTE*>(p);
  return b[0] == SID_REVISION && b[1] <= SID_MAX_SUB_AUTHORITIES && 8u + 4u * b[1] <= max;
}

// Reads the count byte unchecked, so the SID must have passed sid_valid.
size_t sid_length(const void* p) { return 8 + 4 * static_cast<const BYTE*>(p)[1]; }

std::wstring sid_to_string(const void* p) {
  auto* b = static_cast<const BYTE*>(p);
  uint64_t authority = 0;
  for (int k = 0; k < 6; ++k) authority = authority << 8 | b[2 + k];
  wchar_t buf[32];
  // Authorities of 2^32 or more print as 0x and twelve hex digits, smaller ones in decimal; e.g.
  // authority 5 with sub-authorities 32 and 544 gives S-1-5-32-544.
  if (authority >= (uint64_t(1) << 32)) std::swprintf(buf, 32, L"0x%012llX", static_cast<unsigned long long>(authority));
  else std::swprintf(buf, 32, L"%llu", static_cast<unsigned long long>(authority));
  std::wstring out = L"S-1-" + std::wstring(buf);
  for (int k = 0; k < b[1]; ++k) {
    DWORD sub;
    std::memcpy(&sub, b + 8 + 4 * k, 4);
    out += L"-" + std::to_wstring(sub);
  }
  return out;
}

}  // namespace kq::win32

using namespace kq::win32;

extern "C" {

BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                                     DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* out) {
  // At most eight sub-authorities, one per parameter; the unused ones are ignored, and the result
  // is freed with FreeSid.
  if (!authority || !out || count > 8) return fail(ERROR_INVALID_PARAMETER);
  DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  auto* sid = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, 8 + 4 * count));
  if (!sid) return fail(ERROR_NOT_ENOUGH_MEMORY);
  sid[0] = SID_REVISION;
  sid[1] = count;
  std::memcpy(sid + 2, authority->Value, 6);
  std::memcpy(sid + 8, subs, 4 * count);
  *out = sid;
  return TRUE;
}

PVOID WINAPI FreeSid(PSID sid) {
  LocalFree(sid);
  return nullptr;
}

BOOL WINAPI IsValidSid(PSID sid) { return sid_valid(sid) ? TRUE : FALSE; }

DWORD WINAPI GetLengthSid(PSID sid) {
  if (!sid_valid(sid)) return fail(ERROR_INVALID_SID, DWORD(0));
  return static_cast<DWORD>(sid_length(sid));
}

BOOL WINAPI EqualSid(PSID a, PSID b) {
  if (!sid_valid(a) || !sid_valid(b)) return fail(ERROR_INVALID_SID);
  // Success is set so FALSE for unequal SIDs can be told from an invalid SID.
  SetLastError(ERROR_SUCCESS);
  return sid_length(a) == sid_length(b) && std::memcmp(a, b, sid_length(a)) == 0 ? TRUE : FALSE;
}

BOOL WINAPI CopySid(DWORD size, PSID dst, PSID src) {
  if (!sid_valid(src)) return fail(ERROR_INVALID_SID);
  if (!dst || size < sid_length(src)) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(dst, src, sid_length(src));
  return TRUE;
}

// Points 8 + 4 * n bytes into the SID, at sub-authority n, with no check of n or the SID.
PDWORD WINAPI GetSidSubAuthority(PSID sid, DWORD n) {
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<PDWORD>(static_cast<BYTE*>(sid) + 8 + 4 * n);
}

PUCHAR WINAPI GetSidSubAuthorityCount(PSID sid) {
  SetLastError(ERROR_SUCCESS);
  return static_cast<BYTE*>(sid) + 1;
}

PSID_IDENTIFIER_AUTHORITY WINAPI GetSidIdentifierAuthority(PSID sid) {
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<PSID_IDENTIFIER_AUTHORITY>(static_cast<BYTE*>(sid) + 2);
}

// The domain SID is ignored; a null out or short *size fails with ERROR_INSUFFICIENT_BUFFER after
// *size gets the length needed.
BOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID, PSID out, DWORD* size) {
  if (!size) return fail(ERROR_INVALID_PARAMETER);
  for (const auto& w : kWellKnownTypes) {
    if (w.type != type) continue;
    Sid sid = sid_from_string(w.sid);
    if (!out || *size < sid.size()) {
      *size = static_cast<DWORD>(sid.size());
      return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(out, sid.data(), sid.size());
    *size = static_cast<DWORD>(sid.size());
    return TRUE;
  }
  return fail(ERROR_INVALID_PARAMETER);
}

// Compares string forms, so any valid SID with the same text matches.
BOOL WINAPI IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
  if (!sid_valid(sid)) return FALSE;
  std::wstring s = sid_to_string(sid);
  for (const auto& w : kWellKnownTypes)
    if (w.type == type) return s == w.sid ? TRUE : FALSE;
  return FALSE;
}

BOOL WINAPI ConvertSidToStringSidW(PSID sid, LPWSTR* out) {
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  if (!sid_valid(sid)) return fail(ERROR_INVALID_SID);
  std::wstring s = sid_to_string(sid);
  *out = local_copy<WCHAR>(s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return *out ? TRUE : fail(ERROR_NOT_ENOUGH_MEMORY);
}

BOOL WINAPI ConvertStringSidToSidW(LPCWSTR text_sid, PSID* out) {
  if (!text_sid || !out) return fail(ERROR_INVALID_PARAMETER);
  Sid sid = sid_from_string(text_sid);
  if (sid.empty()) return fail(ERROR_INVALID_SID);
  *out = local_copy<BYTE>(sid.data(), sid.size());
  return *out ? TRUE : fail(ERROR_NOT_ENOUGH_MEMORY);
}

BOOL WINAPI LookupAccountSidW(LPCWSTR system, PSID sid, LPWSTR name, LPDWORD cch_name, LPWSTR domain,
                              LPDWORD cch_domain, PSID_NAME_USE use) {
  // Only the local machine is served; a named system fails as unreachable.
  if (system && *system) return fail(RPC_S_SERVER_UNAVAILABLE);
  if (!sid_valid(sid)) return fail(ERROR_INVALID_SID);
  if (!cch_name || !cch_domain) return fail(ERROR_INVALID_PARAMETER);
  try {
    std::wstring n, d;
    SID_NAME_USE u;
    if (!account_of(sid_to_string(sid), &n, &d, &u)) return fail(ERROR_NONE_MAPPED);
    // When either buffer is missing or too small, both counts get lengths with terminators and
    // nothing is copied.
    if (!name || !domain || !fits(n, cch_name) || !fits(d, cch_domain)) {
      *cch_name = static_cast<DWORD>(n.size() + 1);
      *cch_domain = static_cast<DWORD>(d.size() + 1);
      return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    *cch_name = copy_out(n, name, *cch_name);
    *cch_domain = copy_out(d, domain, *cch_domain);
    if (use) *use = u;
    return TRUE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "LookupAccountSidW exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
}

BOOL WINAPI LookupAccountNameW(LPCWSTR system, LPCWSTR account, PSID sid, LPDWORD cb_sid, LPWSTR domain,
                               LPDWORD cch_domain, PSID_NAME_USE use) {
  if (system && *system) return fail(RPC_S_SERVER_UNAVAILABLE);
  if (!account || !cb_sid || !cch_domain) return fail(ERROR_INVALID_PARAMETER);
  try {
    std::wstring wanted(account);
    std::wstring wanted_domain;
    // A DOMAIN\name account is split, and the domain must then match too.
    if (auto slash = wanted.find(L'\\'); slash != std::wstring::npos) {
      wanted_domain = wanted.substr(0, slash);
      wanted = wanted.substr(slash + 1);
    }
    // Well-known SIDs are tried first, then users in row order; the first whose name matches wins,
    // e.g. BUILTIN\Users gives S-1-5-32-545.
    std::vector<std::wstring> candidates;
    for (const auto& w : kWellKnown) candidates.push_back(w.sid);
    auto& s = kq::machine::db().prepare("SELECT sid FROM users ORDER BY rowid");
    while (s.step()) candidates.push_back(text::from_utf8(s.text(0)));
    s.reset();
    for (const auto& c : candidates) {
      std::wstring n, d;
      SID_NAME_USE u;
      if (!account_of(c, &n, &d, &u) || !text::iequals(n, wanted)) continue;
      if (!wanted_domain.empty() && !text::iequals(d, wanted_domain)) continue;
      Sid bin = sid_from_string(c);
      // A short SID or domain buffer reports both sizes needed and copies nothing.
      if (!sid || *cb_sid < bin.size() || !domain || !fits(d, cch_domain)) {
        *cb_sid = static_cast<DWORD>(bin.size());
        *cch_domain = static_cast<DWORD>(d.size() + 1);
        return fail(ERROR_INSUFFICIENT_BUFFER);
      }
      std::memcpy(sid, bin.data(), bin.size());
      *cb_sid = static_cast<DWORD>(bin.size());
      *cch_domain = copy_out(d, domain, *cch_domain);
      if (use) *use = u;
      return TRUE;
    }
    return fail(ERROR_NONE_MAPPED);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "LookupAccountNameW exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
}

}  // extern "C"
