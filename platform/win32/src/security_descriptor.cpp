// Security descriptors: the SDDL text form, the self-relative binary form, and the
// descriptors of files. A file's descriptor is kept as SDDL in its extended attribute
// "user.kq.sd"; a file without one inherits from its folder, up to the root of drive C.
// Nothing here checks access against these descriptors.
#include <aclapi.h>
#include <sddl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <optional>

#include "internal.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"
#include "security.h"

namespace fs = std::filesystem;
namespace text = kq::text;
using namespace kq::win32;

namespace {

// Name of the extended attribute that holds a file's descriptor as UTF-8 SDDL text.
constexpr const char* kSdXattr = "user.kq.sd";
// What C:\ carries; everything below inherits from it.
constexpr const wchar_t* kRootSddl = L"O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// Only allowed and denied ACEs exist here; the SID is held in binary form.
struct Ace {
  BYTE type = ACCESS_ALLOWED_ACE_TYPE;
  BYTE flags = 0;
  DWORD mask = 0;
  Sid sid;
};

// The common form that SDDL text, self-relative binary and stored attributes all convert through.
// Absent owner or group is nullopt. dacl_present false means no DACL part at all.
struct Descriptor {
  std::optional<Sid> owner, group;
  bool dacl_present = false;
  bool null_dacl = false;  // present but null: no access control
  bool dacl_protected = false;
  bool dacl_auto_inherited = false;
  std::vector<Ace> dacl;
};

struct Alias {
  const wchar_t* alias;
  const wchar_t* sid;
};
// Used both ways: parse_sid matches an alias without regard to case, and sid_text replaces a SID
// whose text equals an entry with its alias.
const Alias kAliases[] = {{L"SY", L"S-1-5-18"},     {L"LS", L"S-1-5-19"},     {L"NS", L"S-1-5-20"},
                          {L"BA", L"S-1-5-32-544"}, {L"BU", L"S-1-5-32-545"}, {L"BG", L"S-1-5-32-546"},
                          {L"PU", L"S-1-5-32-547"}, {L"WD", L"S-1-1-0"},      {L"AU", L"S-1-5-11"},
                          {L"IU", L"S-1-5-4"},      {L"SU", L"S-1-5-6"},      {L"AN", L"S-1-5-7"},
                          {L"CO", L"S-1-3-0"},      {L"CG", L"S-1-3-1"}};

struct Right {
  const wchar_t* letters;
  DWORD mask;
};
// Whole masks first: the text form uses them when a mask is exactly one of them.
const Right kRights[] = {{L"GA", GENERIC_ALL},        {L"GR", GENERIC_READ},        {L"GW", GENERIC_WRITE},
                         {L"GX", GENERIC_EXECUTE},    {L"FA", FILE_ALL_ACCESS},     {L"FR", FILE_GENERIC_READ},
                         {L"FW", FILE_GENERIC_WRITE}, {L"FX", FILE_GENERIC_EXECUTE}, {L"KA", KEY_ALL_ACCESS},
                         {L"KR", KEY_READ},           {L"KW", KEY_WRITE},           {L"KX", KEY_EXECUTE},
                         {L"SD", DELETE},             {L"RC", READ_CONTROL},        {L"WD", WRITE_DAC},
                         {L"WO", WRITE_OWNER},        {L"CC", 0x1},                 {L"DC", 0x2},
                         {L"LC", 0x4},                {L"SW", 0x8},                 {L"RP", 0x10},
                         {L"WP", 0x20},               {L"DT", 0x40},                {L"LO", 0x80},
                         {L"CR", 0x100}};

struct Flag {
  const wchar_t* letters;
  BYTE flag;
};
const Flag kAceFlags[] = {{L"OI", OBJECT_INHERIT_ACE},
                          {L"CI", CONTAINER_INHERIT_ACE},
                          {L"NP", NO_PROPAGATE_INHERIT_ACE},
                          {L"IO", INHERIT_ONLY_ACE},
                          {L"ID", INHERITED_ACE}};

// Aliases are tried first. For any other text, an empty result from sid_from_string marks it
// malformed.
std::optional<Sid> parse_sid(std::wstring_view s) {
  for (const auto& a : kAliases)
    if (text::iequals(s, a.alias)) return sid_from_string(a.sid);
  Sid sid = sid_from_string(s);
  if (sid.empty()) return std::nullopt;
  return sid;
}

std::wstring sid_text(const Sid& sid) {
  std::wstring s = sid_to_string(sid.data());
  for (const auto& a : kAliases)
    if (s == a.sid) return a.alias;
  return s;
}

// Splits on ';'. For example, "A;OICI;FA;;;SY" gives the six fields "A", "OICI", "FA", "", "",
// "SY". Fields 3 and 4 (object ACE GUIDs) must be empty.
std::optional<Ace> parse_ace(std::wstring_view t) {
  std::vector<std::wstring_view> f;
  size_t i = 0;
  for (;;) {
    size_t j = t.find(L';', i);
    f.push_back(t.substr(i, j == std::wstring_view::npos ? std::wstring_view::npos : j - i));
    if (j == std::wstring_view::npos) break;
    i = j + 1;
  }
  if (f.size() != 6 || !f[3].empty() || !f[4].empty()) return std::nullopt;  // no object ACEs
  Ace ace;
  if (f[0] == L"A") ace.type = ACCESS_ALLOWED_ACE_TYPE;
  else if (f[0] == L"D") ace.type = ACCESS_DENIED_ACE_TYPE;
  else return std::nullopt;
  // Flags are read two letters at a time. An odd trailing letter matches no entry and rejects the
  // ACE; a repeated flag is accepted.
  for (size_t k = 0; k < f[1].size(); k += 2) {
    std::wstring_view two = f[1].substr(k, 2);
    bool known = false;
    for (const auto& fl : kAceFlags)
      if (two == fl.letters) ace.flags |= fl.flag, known = true;
    if (!known) return std::nullopt;
  }
  // Hex form such as "0x1200a9". The end check rejects trailing characters, and size > 2 rejects a
  // bare "0x".
  if (f[2].size() > 2 && f[2][0] == L'0' && (f[2][1] == L'x' || f[2][1] == L'X')) {
    std::wstring hex(f[2].substr(2));
    wchar_t* end = nullptr;
    unsigned long v = std::wcstoul(hex.c_str(), &end, 16);
    if (!end || *end || v > 0xFFFFFFFFul) return std::nullopt;
    ace.mask = static_cast<DWORD>(v);
  } else {
    // An empty field grants nothing (mask 0).
    if (f[2].size() % 2) return std::nullopt;
    // Letter pairs are OR'ed together, so "SDRC" gives DELETE | READ_CONTROL.
    for (size_t k = 0; k < f[2].size(); k += 2) {
      std::wstring_view two = f[2].substr(k, 2);
      bool known = false;
      for (const auto& r : kRights)
        if (two == r.letters) ace.mask |= r.mask, known = true;
      if (!known) return std::nullopt;
    }
  }
  auto sid = parse_sid(f[5]);
  if (!sid) return std::nullopt;
  ace.sid = *sid;
  return ace;
}

// "O:..G:..D:flags(ace)..."; a SACL ("S:") is accepted and dropped.
std::optional<Descriptor> parse_sddl(std::wstring_view s) {
  Descriptor d;
  size_t i = 0;
  // Finds where the next component begins: an O, G, D or S followed by ':' outside parentheses.
  // For "O:SYG:BAD:(A;;FA;;;SY)" the components are "SY", "BA" and "(A;;FA;;;SY)".
  auto component_end = [&](size_t from) {
    int depth = 0;
    for (size_t k = from; k < s.size(); ++k) {
      if (s[k] == L'(') ++depth;
      else if (s[k] == L')') --depth;
      else if (depth == 0 && k + 1 < s.size() && s[k + 1] == L':' &&
               (s[k] == L'O' || s[k] == L'G' || s[k] == L'D' || s[k] == L'S'))
        return k;
    }
    return s.size();
  };
  // Every component must start with a letter and ':', so any stray leading text fails. An empty
  // string parses to a descriptor with no parts present.
  while (i < s.size()) {
    if (i + 1 >= s.size() || s[i + 1] != L':') return std::nullopt;
    wchar_t kind = s[i];
    size_t end = component_end(i + 2);
    std::wstring_view v = s.substr(i + 2, end - i - 2);
    if (kind == L'O' || kind == L'G') {
      auto sid = parse_sid(v);
      if (!sid) return std::nullopt;
      (kind == L'O' ? d.owner : d.group) = *sid;
    } else if (kind == L'D' || kind == L'S') {
      size_t open = v.find(L'(');
      std::wstring_view flags = v.substr(0, open);
      std::vector<Ace> aces;
      bool protect = false, auto_inherited = false, null_acl = false;
      // DACL flags are the text before the first '('. P, AI, AR and NO_ACCESS_CONTROL are accepted
      // in any order; AR is read but not kept, and any other text rejects the descriptor.
      for (size_t k = 0; k < flags.size();) {
        if (flags.substr(k, 17) == L"NO_ACCESS_CONTROL") null_acl = true, k += 17;
        else if (flags.substr(k, 2) == L"AI") auto_inherited = true, k += 2;
        else if (flags.substr(k, 2) == L"AR") k += 2;
        else if (flags[k] == L'P') protect = true, k += 1;
        else return std::nullopt;
      }
      // ACEs must follow one another directly; anything between ')' and the next '(' is rejected.
      while (open != std::wstring_view::npos && open < v.size()) {
        size_t close = v.find(L')', open);
        if (close == std::wstring_view::npos) return std::nullopt;
        auto ace = parse_ace(v.substr(open + 1, close - open - 1));
        if (!ace) return std::nullopt;
        aces.push_back(*ace);
        open = close + 1;
        if (open < v.size() && v[open] != L'(') return std::nullopt;
      }
      // A SACL is parsed only to check that it is valid, then dropped.
      if (kind == L'D') {
        d.dacl_present = true;
        d.null_dacl = null_acl;
        d.dacl_protected = protect;
        d.dacl_auto_inherited = auto_inherited;
        d.dacl = std::move(aces);
      }
    } else {
      return std::nullopt;
    }
    i = end;
  }
  return d;
}

// Letters are used only when the mask equals a table entry exactly; any other mask is written in
// hex. DELETE | READ_CONTROL gives "0x30000", and a zero mask gives "0x0", which parse_ace reads
// back.
std::wstring rights_text(DWORD mask) {
  for (const auto& r : kRights)
    if (r.mask == mask) return r.letters;
  wchar_t buf[16];
  swprintf(buf, 16, L"0x%x", mask);
  return buf;
}

// Writes only the parts selected by info that are present, in the order O, G, D. The result is
// empty when none qualify. ACE flags come out in kAceFlags order.
std::wstring to_sddl(const Descriptor& d, SECURITY_INFORMATION info) {
  std::wstring s;
  if ((info & OWNER_SECURITY_INFORMATION) && d.owner) s += L"O:" + sid_text(*d.owner);
  if ((info & GROUP_SECURITY_INFORMATION) && d.group) s += L"G:" + sid_text(*d.group);
  if ((info & DACL_SECURITY_INFORMATION) && d.dacl_present) {
    s += L"D:";
    if (d.dacl_protected) s += L"P";
    if (d.dacl_auto_inherited) s += L"AI";
    if (d.null_dacl) s += L"NO_ACCESS_CONTROL";
    for (const auto& a : d.dacl) {
      s += a.type == ACCESS_DENIED_ACE_TYPE ? L"(D;" : L"(A;";
      for (const auto& fl : kAceFlags)
        if (a.flags & fl.flag) s += fl.letters;
      s += L";" + rights_text(a.mask) + L";;;" + sid_text(a.sid) + L")";
    }
  }
  return s;
}

// Reserves the ACL header, appends each ACE (header, mask, SID), then writes the header with the
// size measured from its own start. With SY's 12-byte SID an ACE takes 8 + 12 = 20 bytes, so a
// one-ACE ACL is 28.
void put_acl(std::vector<BYTE>& out, const std::vector<Ace>& aces) {
  size_t at = out.size();
  out.resize(at + sizeof(ACL));
  for (const auto& a : aces) {
    size_t ace_size = offsetof(ACCESS_ALLOWED_ACE, SidStart) + a.sid.size();
    size_t p = out.size();
    out.resize(p + ace_size);
    ACE_HEADER h{a.type, a.flags, static_cast<WORD>(ace_size)};
    std::memcpy(&out[p], &h, sizeof h);
    std::memcpy(&out[p + offsetof(ACCESS_ALLOWED_ACE, Mask)], &a.mask, sizeof a.mask);
    std::memcpy(&out[p + offsetof(ACCESS_ALLOWED_ACE, SidStart)], a.sid.data(), a.sid.size());
  }
  ACL acl{ACL_REVISION, 0, static_cast<WORD>(out.size() - at), static_cast<WORD>(aces.size()), 0};
  std::memcpy(&out[at], &acl, sizeof acl);
}

// Self-relative: header, DACL, owner, group.
std::vector<BYTE> to_binary(const Descriptor& d, SECURITY_INFORMATION info) {
  // The header is written last, once the DACL, owner and group offsets are known. A null DACL sets
  // SE_DACL_PRESENT with a Dacl offset of 0, which from_binary reads back as null_dacl.
  std::vector<BYTE> out(sizeof(SECURITY_DESCRIPTOR_RELATIVE));
  SECURITY_DESCRIPTOR_RELATIVE h{};
  h.Revision = SECURITY_DESCRIPTOR_REVISION;
  h.Control = SE_SELF_RELATIVE;
  if ((info & DACL_SECURITY_INFORMATION) && d.dacl_present) {
    h.Control |= SE_DACL_PRESENT;
    if (d.dacl_protected) h.Control |= SE_DACL_PROTECTED;
    if (d.dacl_auto_inherited) h.Control |= SE_DACL_AUTO_INHERITED;
    if (!d.null_dacl) {
      h.Dacl = static_cast<DWORD>(out.size());
      put_acl(out, d.dacl);
    }
  }
  auto put_sid = [&](const std::optional<Sid>& sid, DWORD* offset) {
    if (!sid) return;
    *offset = static_cast<DWORD>(out.size());
    out.insert(out.end(), sid->begin(), sid->end());
  };
  if (info & OWNER_SECURITY_INFORMATION) put_sid(d.owner, &h.Owner);
  if (info & GROUP_SECURITY_INFORMATION) put_sid(d.group, &h.Group);
  std::memcpy(out.data(), &h, sizeof h);
  return out;
}

std::optional<std::vector<Ace>> aces_of(const ACL* acl) {
  // Every ACE must fit within AclSize, leave room for the mask and at least 8 SID bytes, be
  // allowed or denied, and hold a valid SID. Any failure rejects the whole list. Only sid_length
  // bytes are kept, so padding after the SID is dropped.
  if (!acl || acl->AclRevision < 2 || acl->AclSize < sizeof(ACL)) return std::nullopt;
  std::vector<Ace> out;
  auto* base = reinterpret_cast<const BYTE*>(acl);
  size_t at = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    if (at + sizeof(ACE_HEADER) > acl->AclSize) return std::nullopt;
    ACE_HEADER h;
    std::memcpy(&h, base + at, sizeof h);
    if (h.AceSize < offsetof(ACCESS_ALLOWED_ACE, SidStart) + 8 || at + h.AceSize > acl->AclSize) return std::nullopt;
    if (h.AceType != ACCESS_ALLOWED_ACE_TYPE && h.AceType != ACCESS_DENIED_ACE_TYPE) return std::nullopt;
    const BYTE* sid = base + at + offsetof(ACCESS_ALLOWED_ACE, SidStart);
    size_t room = h.AceSize - offsetof(ACCESS_ALLOWED_ACE, SidStart);
    if (!sid_valid(sid, room)) return std::nullopt;
    Ace a;
    a.type = h.AceType;
    a.flags = h.AceFlags;
    std::memcpy(&a.mask, base + at + offsetof(ACCESS_ALLOWED_ACE, Mask), sizeof a.mask);
    a.sid.assign(sid, sid + sid_length(sid));
    out.push_back(std::move(a));
    at += h.AceSize;
  }
  return out;
}

// Null or an invalid layout gives nullopt.
std::optional<Sid> sid_at(const void* p) {
  if (!p || !sid_valid(p)) return std::nullopt;
  auto* b = static_cast<const BYTE*>(p);
  return Sid(b, b + sid_length(p));
}

// A self-relative descriptor made here (or laid out the same way).
std::optional<Descriptor> from_binary(const void* p) {
  // Offsets count from the start of the block, and 0 means the part is absent. An owner or group
  // whose SID fails validation is left absent instead of failing the descriptor.
  if (!p) return std::nullopt;
  SECURITY_DESCRIPTOR_RELATIVE h;
  std::memcpy(&h, p, sizeof h);
  if (h.Revision != SECURITY_DESCRIPTOR_REVISION || !(h.Control & SE_SELF_RELATIVE)) return std::nullopt;
  auto* base = static_cast<const BYTE*>(p);
  Descriptor d;
  if (h.Owner) d.owner = sid_at(base + h.Owner);
  if (h.Group) d.group = sid_at(base + h.Group);
  if (h.Control & SE_DACL_PRESENT) {
    d.dacl_present = true;
    d.dacl_protected = (h.Control & SE_DACL_PROTECTED) != 0;
    d.dacl_auto_inherited = (h.Control & SE_DACL_AUTO_INHERITED) != 0;
    // DACL present with offset 0 is a null DACL.
    if (!h.Dacl) {
      d.null_dacl = true;
    } else {
      auto aces = aces_of(reinterpret_cast<const ACL*>(base + h.Dacl));
      if (!aces) return std::nullopt;
      d.dacl = std::move(*aces);
    }
  }
  return d;
}

// The entries an object inherits from its container's DACL.
std::vector<Ace> inherited_from(const std::vector<Ace>& parent, bool container) {
  // Examples: a parent (A;OICI;FA;;;SY) gives a file (A;ID;FA;;;SY) and a folder OICIID.
  // (A;OI;...) gives a folder OIIOID, passed on but not applied to it. (A;CI;...) gives a file
  // nothing. NP stops the chain at the child. The parent's IO flag is never carried over.
  std::vector<Ace> out;
  for (const auto& a : parent) {
    bool oi = a.flags & OBJECT_INHERIT_ACE, ci = a.flags & CONTAINER_INHERIT_ACE;
    bool np = a.flags & NO_PROPAGATE_INHERIT_ACE;
    Ace b = a;
    if (!container) {
      if (!oi) continue;
      b.flags = INHERITED_ACE;
    } else if (ci) {
      b.flags = np ? INHERITED_ACE : static_cast<BYTE>((a.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) | INHERITED_ACE);
    } else if (oi && !np) {
      // Passed on to the files below, not applying to the folder itself.
      b.flags = OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE | INHERITED_ACE;
    } else {
      continue;
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::optional<Descriptor> stored(const std::string& host) {
  char buf[4096];
  // A missing or unreadable attribute, one larger than the buffer, or text that fails to parse all
  // read as no stored descriptor, so the caller falls back to inheritance.
  ssize_t n = getxattr(host.c_str(), kSdXattr, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return parse_sddl(text::from_utf8(std::string(buf, static_cast<size_t>(n))));
}

// The descriptor a file or folder has: its own, else the one it inherits.
Descriptor effective(const fs::path& host, const fs::path& drive) {
  // Walks up the parents until one has a stored descriptor or the drive root (or the filesystem
  // root) is reached, where kRootSddl applies. With nothing stored anywhere, C:\a\b.txt gets owner
  // BA, group SY and (A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU).
  if (auto d = stored(host.string())) return *d;
  if (host == drive || !host.has_parent_path() || host.parent_path() == host) return *parse_sddl(kRootSddl);
  Descriptor parent = effective(host.parent_path(), drive);
  Descriptor d;
  d.owner = parse_sid(L"BA");
  d.group = parse_sid(L"SY");
  d.dacl_present = true;
  d.dacl_auto_inherited = true;
  std::error_code ec;
  d.dacl = inherited_from(parent.dacl, fs::is_directory(host, ec));
  return d;
}

fs::path drive_root() { return fs::path(kq::machine::root()) / "drive_c"; }

// Always writes owner, group and DACL together as one SDDL string. ENOTSUP from the failed write
// becomes ERROR_NOT_SUPPORTED.
DWORD store(const fs::path& host, const Descriptor& d) {
  std::string sddl = text::to_utf8(to_sddl(d, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                  DACL_SECURITY_INFORMATION));
  if (set_user_xattr(host.string(), kSdXattr, sddl.data(), sddl.size()) != 0)
    return errno == ENOTSUP ? ERROR_NOT_SUPPORTED : error_from_errno(errno);
  return ERROR_SUCCESS;
}

// Applies the parts named by info to the object's descriptor; the DACL keeps or gets the
// entries it inherits unless it is protected.
DWORD apply(const fs::path& host, SECURITY_INFORMATION info, const Descriptor& given) {
  // Starts from the object's current descriptor so parts not named in info are kept. Only explicit
  // entries are taken from given; entries marked INHERITED_ACE are dropped and rebuilt from the
  // parent's current DACL. The drive root and protected DACLs get none.
  fs::path drive = drive_root();
  Descriptor d = effective(host, drive);
  if (info & OWNER_SECURITY_INFORMATION) d.owner = given.owner;
  if (info & GROUP_SECURITY_INFORMATION) d.group = given.group;
  if (info & DACL_SECURITY_INFORMATION) {
    bool protect = d.dacl_protected;
    // Explicit protect or unprotect flags override the object's current state; without either, the
    // current state is kept.
    if (info & PROTECTED_DACL_SECURITY_INFORMATION) protect = true;
    else if (info & UNPROTECTED_DACL_SECURITY_INFORMATION) protect = false;
    std::vector<Ace> aces;
    for (const auto& a : given.dacl)
      if (!(a.flags & INHERITED_ACE)) aces.push_back(a);
    if (!protect && host != drive) {
      std::error_code ec;
      auto inherited = inherited_from(effective(host.parent_path(), drive).dacl, fs::is_directory(host, ec));
      aces.insert(aces.end(), inherited.begin(), inherited.end());
    }
    d.dacl_present = true;
    d.null_dacl = given.null_dacl;
    d.dacl_protected = protect;
    // An unprotected DACL is always auto-inherited; a protected one keeps the flag it had.
    d.dacl_auto_inherited = !protect || d.dacl_auto_inherited;
    d.dacl = std::move(aces);
  }
  return store(host, d);
}

// What the caller gave SetNamedSecurityInfoW, as a descriptor.
std::optional<Descriptor> given_parts(SECURITY_INFORMATION info, PSID owner, PSID group, PACL dacl) {
  // Each part named in info must be a valid SID or ACL, or the whole request fails. A null dacl
  // pointer means a null DACL, not an absent one.
  Descriptor d;
  if (info & OWNER_SECURITY_INFORMATION) {
    if (!(d.owner = sid_at(owner))) return std::nullopt;
  }
  if (info & GROUP_SECURITY_INFORMATION) {
    if (!(d.group = sid_at(group))) return std::nullopt;
  }
  if (info & DACL_SECURITY_INFORMATION) {
    d.dacl_present = true;
    if (!dacl) {
      d.null_dacl = true;
    } else {
      auto aces = aces_of(dacl);
      if (!aces) return std::nullopt;
      d.dacl = std::move(*aces);
    }
  }
  return d;
}

// Returns the host path even when *error is set. symlink_status makes a dangling link count as
// existing.
std::string host_of(LPCWSTR name, DWORD* error) {
  *error = ERROR_SUCCESS;
  if (!name || !*name) {
    *error = ERROR_INVALID_PARAMETER;
    return {};
  }
  std::string host = map_path(name);
  std::error_code ec;
  if (host.empty() || !fs::exists(fs::symlink_status(host, ec))) *error = ERROR_FILE_NOT_FOUND;
  return host;
}

// Turns any std::exception thrown inside f, such as from a throwing filesystem call, into
// ERROR_GEN_FAILURE after reporting it.
template <class F>
DWORD guarded(const char* function, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    complain("%s exception: %s\n", function, e.what());
    return ERROR_GEN_FAILURE;
  }
}

// Gives everything below a folder what it inherits from it.
void propagate(const fs::path& folder, DWORD action, SECURITY_INFORMATION info, const Descriptor& given) {
  // The folder's descriptor is read once, before any child is rewritten. Actions other than
  // TREE_SEC_INFO_SET clear a child's protection so that it too gets the parent's entries.
  // TREE_SEC_INFO_RESET also drops its explicit ones. Errors from store and from the directory
  // iteration are ignored.
  std::error_code ec;
  fs::path drive = drive_root();
  Descriptor parent = effective(folder, drive);
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const fs::path& p = entry.path();
    // A symlink to a folder inherits as a file and is not descended into.
    bool dir = entry.is_directory(ec) && !entry.is_symlink(ec);
    Descriptor d = effective(p, drive);
    if (info & OWNER_SECURITY_INFORMATION) d.owner = given.owner;
    if (info & GROUP_SECURITY_INFORMATION) d.group = given.group;
    bool dacl = (info & DACL_SECURITY_INFORMATION) != 0;
    if (dacl && action != TREE_SEC_INFO_SET) d.dacl_protected = false;
    if (dacl && !d.dacl_protected) {
      std::vector<Ace> aces;
      if (action != TREE_SEC_INFO_RESET)
        for (const auto& a : d.dacl)
          if (!(a.flags & INHERITED_ACE)) aces.push_back(a);
      auto inherited = inherited_from(parent.dacl, dir);
      aces.insert(aces.end(), inherited.begin(), inherited.end());
      d.dacl = std::move(aces);
      d.dacl_present = true;
      d.dacl_auto_inherited = true;
    }
    store(p, d);
    // Recursion runs after the child is stored, so its own children inherit from the DACL just
    // written.
    if (dir) propagate(p, action, info, given);
  }
}

// A protected DACL that lets nobody in but LocalSystem, Administrators and the owner:
// what it guards is the machine owner's alone on the host too.
bool owner_only(PACL dacl, PSID owner) {
  // Only allowed entries are checked, so deny entries never disqualify. S-1-3-0 is CREATOR OWNER
  // (CO). A null or malformed DACL gives false; an empty one gives true. Without an owner, only
  // the three fixed SIDs qualify.
  auto aces = dacl ? aces_of(dacl) : std::nullopt;
  if (!aces) return false;
  const std::wstring owner_sid = owner ? sid_to_string(owner) : std::wstring();
  for (const Ace& ace : *aces) {
    if (ace.type != ACCESS_ALLOWED_ACE_TYPE) continue;
    const std::wstring sid = sid_to_string(ace.sid.data());
    if (sid != kLocalSystemSid && sid != kAdministratorsSid && sid != L"S-1-3-0" && sid != owner_sid) return false;
  }
  return true;
}

}  // namespace

// Narrows the mode only when the descriptor reads cleanly, has a protected DACL and passes
// owner_only. Every other case, including read errors, keeps the usual mode. Callers use this
// before the object exists, and apply_creation_security stores the descriptor after.
unsigned kq::win32::creation_mode(const SECURITY_ATTRIBUTES* security, bool directory) {
  const unsigned usual = directory ? 0755 : 0644;
  if (!security || !security->lpSecurityDescriptor) return usual;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  PSECURITY_DESCRIPTOR sd = security->lpSecurityDescriptor;
  if (!GetSecurityDescriptorControl(sd, &control, &revision) || !GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
      !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !(control & SE_DACL_PROTECTED) ||
      !owner_only(dacl, owner))
    return usual;
  return directory ? 0700 : 0600;
}

DWORD kq::win32::apply_creation_security(const std::wstring& full_path, const SECURITY_ATTRIBUTES* security) {
  if (!security || !security->lpSecurityDescriptor) return ERROR_SUCCESS;
  PSECURITY_DESCRIPTOR sd = security->lpSecurityDescriptor;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  PSID owner = nullptr, group = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  if (!GetSecurityDescriptorControl(sd, &control, &revision) || !GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
      !GetSecurityDescriptorGroup(sd, &group, &defaulted) || !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
    return ERROR_INVALID_SECURITY_DESCR;
  // PROTECTED or UNPROTECTED is always added with the DACL, so apply takes protection from this
  // descriptor and not from what the new object would inherit.
  SECURITY_INFORMATION info = (owner ? OWNER_SECURITY_INFORMATION : 0) | (group ? GROUP_SECURITY_INFORMATION : 0);
  if (present)
    info |= DACL_SECURITY_INFORMATION |
            ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  if (!info) return ERROR_SUCCESS;
  // Copied because SetNamedSecurityInfoW takes a non-const string.
  std::wstring name = full_path;
  const DWORD error = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, info, owner, group, dacl, nullptr);
  if (error || !present || !(control & SE_DACL_PROTECTED) || !owner_only(dacl, owner)) return error;
  const std::string host = map_path(full_path);
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return error_from_errno(errno);
  // A folder gets 0700. A file gets 0600 minus owner write when it lacks it: 0644 becomes 0600 and
  // 0444 becomes 0400.
  const mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600 & (st.st_mode | ~mode_t(0222));
  // Made so already (creation_mode); only what another way made is narrowed here.
  if ((st.st_mode & 07777) == mode) return ERROR_SUCCESS;
  // Narrows only objects made without creation_mode's narrowing.
  return ::chmod(host.c_str(), mode) == 0 ? ERROR_SUCCESS : error_from_errno(errno);
}

extern "C" {

// The caller owns the LocalAlloc block. A SACL in the text is dropped, and size, when given,
// receives the block's length.
BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text_sd, DWORD revision,
                                                                 PSECURITY_DESCRIPTOR* out, PULONG size) {
  if (!text_sd || !out) return fail(ERROR_INVALID_PARAMETER);
  if (revision != SDDL_REVISION_1) return fail(ERROR_UNKNOWN_REVISION);
  auto d = parse_sddl(text_sd);
  if (!d) return fail(ERROR_INVALID_PARAMETER);
  std::vector<BYTE> bin = to_binary(*d, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                            DACL_SECURITY_INFORMATION);
  void* block = LocalAlloc(LMEM_FIXED, bin.size());
  if (!block) return fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(block, bin.data(), bin.size());
  *out = block;
  if (size) *size = static_cast<ULONG>(bin.size());
  return TRUE;
}

// Only the parts in info are written. len counts the terminator, so "O:SY" gives 5.
BOOL WINAPI ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR sd, DWORD revision,
                                                                 SECURITY_INFORMATION info, LPWSTR* out, PULONG len) {
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  if (revision != SDDL_REVISION_1) return fail(ERROR_UNKNOWN_REVISION);
  auto d = from_binary(sd);
  if (!d) return fail(ERROR_INVALID_SECURITY_DESCR);
  std::wstring s = to_sddl(*d, info);
  auto* block = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, (s.size() + 1) * sizeof(WCHAR)));
  if (!block) return fail(ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(block, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  *out = block;
  if (len) *len = static_cast<ULONG>(s.size() + 1);
  return TRUE;
}

BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd) { return from_binary(sd) ? TRUE : FALSE; }

// The length is that of to_binary's re-encoding of the parsed parts, not a measure of the caller's
// block.
DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd) {
  auto d = from_binary(sd);
  if (!d) return 0;
  return static_cast<DWORD>(to_binary(*d, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                              DACL_SECURITY_INFORMATION)
                                .size());
}

// The header is read in the self-relative layout; only the revision is checked.
BOOL WINAPI GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, PSECURITY_DESCRIPTOR_CONTROL control,
                                         LPDWORD revision) {
  if (!sd || !control || !revision) return fail(ERROR_INVALID_PARAMETER);
  SECURITY_DESCRIPTOR_RELATIVE h;
  std::memcpy(&h, sd, sizeof h);
  if (h.Revision != SECURITY_DESCRIPTOR_REVISION) return fail(ERROR_UNKNOWN_REVISION);
  *control = h.Control;
  *revision = h.Revision;
  return TRUE;
}

// The pointer points into the caller's descriptor and is not validated.
BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, LPBOOL defaulted) {
  if (!sd || !owner || !defaulted) return fail(ERROR_INVALID_PARAMETER);
  SECURITY_DESCRIPTOR_RELATIVE h;
  std::memcpy(&h, sd, sizeof h);
  *owner = h.Owner ? static_cast<BYTE*>(sd) + h.Owner : nullptr;
  *defaulted = (h.Control & SE_OWNER_DEFAULTED) != 0;
  return TRUE;
}

BOOL WINAPI GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, LPBOOL defaulted) {
  if (!sd || !group || !defaulted) return fail(ERROR_INVALID_PARAMETER);
  SECURITY_DESCRIPTOR_RELATIVE h;
  std::memcpy(&h, sd, sizeof h);
  *group = h.Group ? static_cast<BYTE*>(sd) + h.Group : nullptr;
  *defaulted = (h.Control & SE_GROUP_DEFAULTED) != 0;
  return TRUE;
}

// *dacl is null both when no DACL is present and for a null DACL; *present tells them apart.
BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* dacl, LPBOOL defaulted) {
  if (!sd || !present || !dacl || !defaulted) return fail(ERROR_INVALID_PARAMETER);
  SECURITY_DESCRIPTOR_RELATIVE h;
  std::memcpy(&h, sd, sizeof h);
  *present = (h.Control & SE_DACL_PRESENT) != 0;
  *dacl = *present && h.Dacl ? reinterpret_cast<PACL>(static_cast<BYTE*>(sd) + h.Dacl) : nullptr;
  *defaulted = (h.Control & SE_DACL_DEFAULTED) != 0;
  return TRUE;
}

DWORD WINAPI SetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner,
                                   PSID group, PACL dacl, PACL) {
  // Only file objects are handled; the SACL argument is ignored.
  if (type != SE_FILE_OBJECT) return ERROR_NOT_SUPPORTED;
  return guarded("SetNamedSecurityInfoW", [&]() -> DWORD {
    DWORD error;
    std::string host = host_of(name, &error);
    if (error) return error;
    auto given = given_parts(info, owner, group, dacl);
    if (!given) return ERROR_INVALID_PARAMETER;
    return apply(host, info, *given);
  });
}

DWORD WINAPI GetNamedSecurityInfoW(LPCWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner,
                                   PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* sd) {
  if (type != SE_FILE_OBJECT) return ERROR_NOT_SUPPORTED;
  // Only sd frees the block; the part pointers would have no owner without it.
  if (!sd && (owner || group || dacl || sacl)) return ERROR_INVALID_PARAMETER;  // the pointers point into it
  return guarded("GetNamedSecurityInfoW", [&]() -> DWORD {
    DWORD error;
    std::string host = host_of(name, &error);
    if (error) return error;
    // Parts not named in info are left out by to_binary, so their pointers come back null. The
    // SACL is always null.
    Descriptor d = effective(host, drive_root());
    std::vector<BYTE> bin = to_binary(d, info);
    auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, bin.size()));
    if (!block) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(block, bin.data(), bin.size());
    SECURITY_DESCRIPTOR_RELATIVE h;
    std::memcpy(&h, block, sizeof h);
    if (owner) *owner = h.Owner ? block + h.Owner : nullptr;
    if (group) *group = h.Group ? block + h.Group : nullptr;
    if (dacl) *dacl = h.Dacl ? reinterpret_cast<PACL>(block + h.Dacl) : nullptr;
    if (sacl) *sacl = nullptr;
    if (sd) *sd = block;
    return ERROR_SUCCESS;
  });
}

DWORD WINAPI TreeSetNamedSecurityInfoW(LPWSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner,
                                       PSID group, PACL dacl, PACL sacl, DWORD action, FN_PROGRESS,
                                       PROG_INVOKE_SETTING, PVOID) {
  if (type != SE_FILE_OBJECT) return ERROR_NOT_SUPPORTED;
  // The named object itself is set first, and its failure stops everything. The given parts are
  // then rebuilt for propagation. Progress callbacks are never made, and errors below the folder
  // still report success.
  if (action < TREE_SEC_INFO_SET || action > TREE_SEC_INFO_RESET_KEEP_EXPLICIT) return ERROR_INVALID_PARAMETER;
  DWORD error = SetNamedSecurityInfoW(name, type, info, owner, group, dacl, sacl);
  if (error) return error;
  return guarded("TreeSetNamedSecurityInfoW", [&]() -> DWORD {
    std::string host = map_path(name);
    auto given = given_parts(info, owner, group, dacl);
    std::error_code ec;
    if (given && fs::is_directory(host, ec)) propagate(host, action, info, *given);
    return ERROR_SUCCESS;
  });
}

}  // extern "C"
