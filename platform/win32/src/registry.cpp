/*
 * Implements the Win32 registry functions over the machine's hive store. Each call first turns its
 * HKEY into a Base: a predefined key becomes a hive root plus a logical path, and a handle becomes
 * its RegKey's key, rights and view. The call then opens a predefined key's own subtree if needed
 * and works inside one hive transaction, after checking that the key still exists and that the
 * key's security rules allow the requested rights. A subkey path is appended to the caller's
 * logical path; where the 32-bit view applies under HKLM\SOFTWARE, the lookup is rebuilt from the
 * root through WOW6432Node. Successful writes commit and poke the change feed, and the Notifier
 * singleton matches the feed's changes against armed watches to signal RegNotifyChangeKeyValue
 * events.
 */
#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <sstream>

#include "image_facts.h"
#include "internal.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/hive.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"
#include "sync.h"

namespace hive = kq::machine::hive;
namespace machine = kq::machine;
namespace text = kq::text;
using namespace kq::win32;

namespace {

// grant() gives kReadRights when a key's rules allow "read" and both sets when they allow "write",
// so a writer can always read too.
constexpr REGSAM kReadRights = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | READ_CONTROL;
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// Object stored in the handle table for each opened or created key; its view32 and logical path
// let relative opens keep the same WOW64 view.
class RegKey : public Object {
 public:
  hive::Key key;
  std::vector<std::wstring> logical;  // the path as the caller named it, root first
  REGSAM access = 0;
  bool view32 = false;
  void on_handle_closed() override;
};

// RegGetValueW's answer for data of the wrong size for the number asked for.
constexpr LSTATUS kDatatypeMismatch = 1629;  // ERROR_DATATYPE_MISMATCH

// These types are stored as UTF-16LE bytes in the hive and are converted through decode_string on
// the way out.
bool is_string_type(DWORD t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ || t == REG_LINK; }

// Size of a stored value at this API (strings: characters * sizeof(WCHAR)).
DWORD api_size(const hive::Value& v) {
  // Strings report their decoded length in bytes, e.g. three characters give 6; other types report
  // their raw stored byte count.
  if (is_string_type(v.type)) return static_cast<DWORD>(hive::decode_string(v.data).size() * sizeof(WCHAR));
  return static_cast<DWORD>(v.data.size());
}

// out must hold api_size(v) bytes; no terminator is added here, that is terminate_after's job.
void api_copy(const hive::Value& v, BYTE* out) {
  if (is_string_type(v.type)) {
    std::wstring s = hive::decode_string(v.data);
    std::memcpy(out, s.data(), s.size() * sizeof(WCHAR));
  } else {
    std::memcpy(out, v.data.data(), v.data.size());
  }
}

// Strings are read as size / sizeof(WCHAR) wide characters, so an odd trailing byte is dropped. A
// null pointer or zero size stores empty data.
std::string stored_form(DWORD type, const BYTE* data, DWORD size) {
  if (!data || !size) return {};
  if (is_string_type(type))
    return text::to_utf16le(std::wstring_view(reinterpret_cast<const wchar_t*>(data), size / sizeof(WCHAR)));
  return std::string(reinterpret_cast<const char*>(data), size);
}

// --- who may do what -----------------------------------------------------------------

bool principal_matches(std::string_view who) {
  // Principals are words in a rule: "everyone", "admins", "system", "none", or a literal user SID
  // compared as UTF-8.
  const Identity& id = identity();
  if (who == "everyone") return true;
  if (who == "admins") return id.admin;
  if (who == "system") return id.user_sid == L"S-1-5-18";
  if (who == "none") return false;
  return text::to_utf8(id.user_sid) == who;
}

// rules is "right=who,who;right=who". Only the first part whose name equals right exactly is
// consulted. Example: with "read=admins;read=everyone" a non-admin is refused "read", because the
// search stops at the first match.
bool rule_allows(const std::string& rules, const char* right) {
  std::istringstream in(rules);
  std::string part;
  while (std::getline(in, part, ';')) {
    auto eq = part.find('=');
    if (eq == std::string::npos || part.compare(0, eq, right) != 0) continue;
    std::istringstream who(part.substr(eq + 1));
    std::string w;
    while (std::getline(who, w, ','))
      if (principal_matches(w)) return true;
    return false;
  }
  return false;
}

// Rights of this process on a key, limited to what was asked for.
LSTATUS grant(machine::Connection& c, int64_t key, REGSAM wanted, REGSAM* granted) {
  // A key with no rules grants everything; otherwise each right is decided separately from its
  // rule entry.
  std::string rules = hive::effective_security(c, key);
  bool can_read = rules.empty() || rule_allows(rules, "read");
  bool can_write = rules.empty() || rule_allows(rules, "write");
  REGSAM allowed = (can_read ? kReadRights : 0) | (can_write ? (kWriteRights | kReadRights) : 0);
  // View-selection flags and SYNCHRONIZE are dropped before the request is compared with allowed
  // rights.
  REGSAM ask = wanted & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY | SYNCHRONIZE);
  // MAXIMUM_ALLOWED grants whatever the rules allow, and fails only when they allow nothing at
  // all.
  if (ask & MAXIMUM_ALLOWED) {
    if (!allowed) return ERROR_ACCESS_DENIED;
    *granted = allowed;
    return ERROR_SUCCESS;
  }
  // Generic rights are expanded into their key-specific sets before the comparison, so
  // GENERIC_READ is judged as KEY_READ.
  if (ask & GENERIC_READ) ask = (ask & ~GENERIC_READ) | KEY_READ;
  if (ask & GENERIC_WRITE) ask = (ask & ~GENERIC_WRITE) | KEY_WRITE;
  if (ask & GENERIC_ALL) ask = (ask & ~GENERIC_ALL) | KEY_ALL_ACCESS;
  // Any requested bit outside allowed denies the whole request; there is no partial grant.
  // Example: under read-only rules, KEY_WRITE fails on KEY_SET_VALUE.
  if (ask & ~allowed) return ERROR_ACCESS_DENIED;
  *granted = ask;
  return ERROR_SUCCESS;
}

// --- naming and the WOW64 view -----------------------------------------------------

struct Base {
  // For a predefined key this is a hive root until materialise() replaces it with the subtree's
  // key.
  hive::Key key;
  std::vector<std::wstring> logical;
  // A predefined key passes on_key's handle-rights test with any right; its real rights come from
  // grant() on the resolved key.
  REGSAM access = KEY_ALL_ACCESS | MAXIMUM_ALLOWED;
  // Only handles carry a view; a predefined key takes its view from the process (see view_for).
  bool has_view = false;
  bool view32 = false;
  // Set only for a real handle, and keeps the RegKey alive while the call runs; null marks a
  // predefined key.
  std::shared_ptr<RegKey> handle;
};

std::vector<std::wstring> split(std::wstring_view p) {
  std::vector<std::wstring> out;
  for (auto part : hive::split_path(p)) out.emplace_back(part);
  return out;
}

// Returns false for anything that is neither a known predefined key nor a RegKey in the handle
// table.
bool resolve_base(HKEY h, Base* b) {
  auto predefined = [&](int64_t root, std::initializer_list<std::wstring> rest) {
    b->key = hive::root(root);
    b->logical = {root == hive::kMachineRoot ? L"HKEY_LOCAL_MACHINE" : L"HKEY_USERS"};
    b->logical.insert(b->logical.end(), rest);
    return true;
  };
  if (h == HKEY_LOCAL_MACHINE) return predefined(hive::kMachineRoot, {});
  if (h == HKEY_USERS) return predefined(hive::kUsersRoot, {});
  // HKCU is HKEY_USERS\<the process's user SID>; materialise() creates that hive on first use.
  if (h == HKEY_CURRENT_USER) return predefined(hive::kUsersRoot, {identity().user_sid});
  if (h == HKEY_CLASSES_ROOT) return predefined(hive::kMachineRoot, {L"SOFTWARE", L"Classes"});
  if (h == HKEY_CURRENT_CONFIG)
    return predefined(hive::kMachineRoot, {L"SYSTEM", L"CurrentControlSet", L"Hardware Profiles", L"Current"});
  // handle_get_as yields null for a handle that is not a RegKey, so other object types are
  // rejected as invalid.
  auto k = handle_get_as<RegKey>(reinterpret_cast<HANDLE>(h));
  if (!k) return false;
  b->key = k->key;
  b->logical = k->logical;
  b->access = k->access;
  b->has_view = true;
  b->view32 = k->view32;
  b->handle = k;
  return true;
}

// Order of precedence: explicit KEY_WOW64_32KEY, then KEY_WOW64_64KEY, then the handle's own view,
// then whether the process runs under WOW64.
bool view_for(const Base& b, REGSAM sam) {
  if (!os_is_64bit()) return false;  // a 32-bit Windows has one view and ignores the flags
  if (sam & KEY_WOW64_32KEY) return true;
  if (sam & KEY_WOW64_64KEY) return false;
  return b.has_view ? b.view32 : identity().wow64;
}

// Where a logical path lives: the 32-bit view of HKLM\SOFTWARE is SOFTWARE\WOW6432Node
// (SOFTWARE\Classes stays shared).
std::vector<std::wstring> storage_path(const std::vector<std::wstring>& logical, bool view32) {
  std::vector<std::wstring> p = logical;
  // Only HKLM\SOFTWARE\<child> is redirected, and a path already naming WOW6432Node is left alone,
  // so redirecting twice has no effect.
  if (view32 && p.size() >= 3 && p[0] == L"HKEY_LOCAL_MACHINE" && text::iequals(p[1], L"SOFTWARE") &&
      !text::iequals(p[2], L"WOW6432Node") && !text::iequals(p[2], L"Classes"))
    p.insert(p.begin() + 2, L"WOW6432Node");
  return p;
}

// The redirection decision is taken within the first three levels of HKLM.
bool relative_is_safe(const Base& b) { return b.logical[0] != L"HKEY_LOCAL_MACHINE" || b.logical.size() >= 3; }

std::wstring join_from(const std::vector<std::wstring>& p, size_t from) {
  std::wstring s;
  for (size_t i = from; i < p.size(); ++i) {
    if (!s.empty()) s += L'\\';
    s += p[i];
  }
  return s;
}

// Result of target_of: the logical path reported to the new handle, its view, and where the lookup
// starts.
struct Target {
  std::vector<std::wstring> logical;
  bool view32;
  hive::Key parent;   // where subpath is looked up
  std::wstring subpath;
};

// Example: for HKLM with "SOFTWARE\Foo" in the 32-bit view the base is too shallow, so the stored
// path becomes HKLM\SOFTWARE\WOW6432Node\Foo and the lookup is "SOFTWARE\WOW6432Node\Foo" from the
// machine root.
Target target_of(const Base& b, std::wstring_view sub, REGSAM sam) {
  Target t;
  t.view32 = view_for(b, sam);
  t.logical = b.logical;
  for (auto& part : split(sub)) t.logical.push_back(part);
  // A relative lookup from the base key is valid only when the base sits below the redirection
  // point and the view does not change; otherwise the full stored path is rebuilt from a root.
  if (relative_is_safe(b) && (!b.has_view || t.view32 == b.view32)) {
    t.parent = b.key;
    t.subpath = std::wstring(sub);
  } else {
    auto stored = storage_path(t.logical, t.view32);
    t.parent = hive::root(stored[0] == L"HKEY_LOCAL_MACHINE" ? hive::kMachineRoot : hive::kUsersRoot);
    t.subpath = join_from(stored, 1);
  }
  return t;
}

// The handle records exactly the granted rights, which later calls test before acting.
HKEY new_handle(const hive::Key& key, std::vector<std::wstring> logical, REGSAM access, bool view32) {
  auto k = std::make_shared<RegKey>();
  k->key = key;
  k->logical = std::move(logical);
  k->access = access;
  k->view32 = view32;
  return reinterpret_cast<HKEY>(handle_insert(k, access));
}

// Any exception from the hive layer becomes ERROR_REGISTRY_IO_FAILED instead of crossing the C API
// boundary.
template <class F>
LSTATUS guarded(F&& f) {
  try {
    return f();
  } catch (const std::exception&) {
    return ERROR_REGISTRY_IO_FAILED;
  }
}

// A handle's key must still exist for most operations.
LSTATUS check_live(machine::Connection& c, const Base& b) {
  // The two roots cannot be deleted, so no lookup is needed for them.
  if (b.key.id == hive::kMachineRoot || b.key.id == hive::kUsersRoot) return ERROR_SUCCESS;
  if (!hive::exists(c, b.key.id)) return ERROR_KEY_DELETED;
  return ERROR_SUCCESS;
}

// Opens a predefined key's own subtree (HKCU's hive, HKCR) on demand.
LSTATUS materialise(machine::Connection& c, Base* b) {
  // Handles are already resolved, and HKLM and HKU are bare roots; only HKCU, HKCR and HKCC need
  // their subtree.
  if (b->handle || b->logical.size() == 1) return ERROR_SUCCESS;
  // No WOW64 redirection is applied here; none of the predefined paths lies under
  // HKLM\SOFTWARE\<child> except Classes, which is shared.
  auto stored = storage_path(b->logical, false);
  auto k = hive::open(c, b->key, join_from(stored, 1));
  if (!k) {
    // The subtree is created in its own committed transaction, before the caller's transaction
    // begins.
    machine::Transaction t(c);
    k = hive::create(c, b->key, join_from(stored, 1));
    t.commit();
  }
  b->key = *k;
  return ERROR_SUCCESS;
}

// --- change notification ------------------------------------------------------------

struct Watch {
  // Key path in hive::change_path form; it is compared with the paths carried by change-feed
  // events.
  std::string path;
  bool subtree;
  DWORD filter;
  std::shared_ptr<Event> event;
  // Sequence number of the machine's last change when the watch was added; only later changes can
  // trigger it.
  int64_t armed_at;
  // Compared by address only, to find the watches of a handle being closed; null for a predefined
  // key.
  const RegKey* owner;
};

// Process-wide list of one-shot watches. Each watch is removed as soon as its event is set,
// whether by a matching change or by its handle closing.
class Notifier {
 public:
  static Notifier& get() {
    // Allocated once and never destroyed, so it remains usable from callbacks late in the
    // process's life.
    static Notifier* n = new Notifier;
    return *n;
  }

  // Arms the watch at the latest change of the machine. Read under the lock that
  // on_change takes: a change handed to on_change before the watch is listed is one the
  // arm point already covers.
  void add(Watch w, machine::Connection& c) {
    std::lock_guard lock(mu_);
    // The first watch, or a change of machine generation, drops all existing watches and
    // subscribes again to the change feed.
    if (!subscription_ || generation_ != machine::generation()) {
      generation_ = machine::generation();
      watches_.clear();
      subscription_ = machine::ChangeFeed::subscribe([this](const machine::Change& ch) { on_change(ch); });
    }
    // Read under mu_, the same lock on_change takes, so no change can fall between the arm point
    // and the listing.
    w.armed_at = machine::last_change(c);
    watches_.push_back(std::move(w));
  }

  // Closing a handle sets the events of its pending watches, which also ends a synchronous
  // RegNotifyChangeKeyValue wait.
  void key_closed(const RegKey* k) {
    std::lock_guard lock(mu_);
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (it->owner == k) {
        it->event->set();
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  // True only for a proper descendant. Example: "A\B\C" is within "A\B", but "A\BC" and "A\B"
  // itself are not.
  static bool within(const std::string& path, const std::string& root) {
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '\\';
  }

  void on_change(const machine::Change& ch) {
    // kChangesLost means events were dropped, so every armed watch is treated as hit.
    bool lost = ch.kind == machine::ChangeFeed::kChangesLost;
    // Changes from other subsystems are ignored before the lock is taken.
    if (!lost && ch.kind.rfind("reg.", 0) != 0) return;
    std::lock_guard lock(mu_);
    for (auto it = watches_.begin(); it != watches_.end();) {
      const Watch& w = *it;
      bool hit = false;
      if (ch.seq > w.armed_at) {
        if (lost) {
          hit = true;  // its change may be among the rows lost: a spurious signal is allowed
        } else if (ch.kind == "reg.delete") {
          hit = w.path == ch.path || within(w.path, ch.path);
        } else {
          // A value change needs REG_NOTIFY_CHANGE_LAST_SET; any other reg.* change counts as a
          // name change. A descendant matches only when the watch covers the subtree.
          DWORD needed = ch.kind == "reg.value" ? REG_NOTIFY_CHANGE_LAST_SET : REG_NOTIFY_CHANGE_NAME;
          hit = (w.filter & needed) && (w.path == ch.path || (w.subtree && within(ch.path, w.path)));
        }
      }
      if (hit) {
        it->event->set();
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<Watch> watches_;
  uint64_t subscription_ = 0;
  uint64_t generation_ = 0;
};

void RegKey::on_handle_closed() { Notifier::get().key_closed(this); }

// A string stored without its terminator gets one written after it when the caller's
// buffer has room; it is not counted in the size, which stays the stored one.
void terminate_after(DWORD type, BYTE* data, DWORD n, DWORD room) {
  // Requires a string type, at least one stored character, and room for one extra WCHAR past the
  // data.
  if (!is_string_type(type) || n < sizeof(WCHAR) || room < n + sizeof(WCHAR)) return;
  wchar_t* s = reinterpret_cast<wchar_t*>(data);
  // Example: "abc" stored as 6 bytes without a terminator, in an 8-byte buffer, gets L'\0' at
  // index 3; data already ending in a null is left alone.
  if (s[n / sizeof(WCHAR) - 1] != L'\0') s[n / sizeof(WCHAR)] = L'\0';
}

// Shared by RegQueryValueExW and RegEnumValueW. The type is reported even when the data then fails
// to fit.
LSTATUS query_into(const hive::Value& v, LPDWORD type, LPBYTE data, LPDWORD size) {
  DWORD need = api_size(v);
  if (type) *type = v.type;
  // With no buffer the call only reports the needed size, and size may be null.
  if (!data) {
    if (size) *size = need;
    return ERROR_SUCCESS;
  }
  // With a buffer, size is both the buffer's capacity in and the byte count out.
  if (!size) return ERROR_INVALID_PARAMETER;
  if (*size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  api_copy(v, data);
  terminate_after(v.type, data, need, *size);
  *size = need;
  return ERROR_SUCCESS;
}

// Runs body(c, b) for a key handle holding the `needed` rights, in one transaction (a
// writer's when `write`, committed and announced when the body succeeds), once the key is
// known to still exist. A predefined key has every right its rules allow.
template <class F>
LSTATUS on_key(HKEY h, REGSAM needed, bool write, F&& body) {
  // The order matters: handle rights, materialise, transaction, existence check, rules for
  // predefined keys, then the body, commit and poke.
  return guarded([&]() -> LSTATUS {
    Base b;
    if (!resolve_base(h, &b)) return ERROR_INVALID_HANDLE;
    // A handle must hold at least one of the needed bits among the rights granted when it was
    // opened.
    if (needed && !(b.access & needed)) return ERROR_ACCESS_DENIED;
    auto& c = machine::db();
    if (LSTATUS r = materialise(c, &b)) return r;
    machine::Transaction t(c, write);
    if (LSTATUS r = check_live(c, b)) return r;
    // Handles were checked against the rules when opened; predefined keys are checked here on each
    // call.
    if (!b.handle && needed) {
      REGSAM ignored;
      if (grant(c, b.key.id, needed, &ignored)) return ERROR_ACCESS_DENIED;
    }
    LSTATUS r = body(c, b);
    if (r == ERROR_SUCCESS && write) {
      t.commit();
      machine::ChangeFeed::poke();
    }
    return r;
  });
}

}  // namespace

extern "C" {

// options is ignored. The new handle's rights come from the target key's rules, not from the
// rights of the handle h.
LSTATUS WINAPI RegOpenKeyExW(HKEY h, LPCWSTR sub, DWORD options, REGSAM sam, PHKEY out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  (void)options;
  return guarded([&]() -> LSTATUS {
    Base b;
    if (!resolve_base(h, &b)) return ERROR_INVALID_HANDLE;
    auto& c = machine::db();
    if (LSTATUS r = materialise(c, &b)) return r;
    // A read-only transaction: opening changes nothing and is never committed.
    machine::Transaction t(c, false);
    if (LSTATUS r = check_live(c, b)) return r;
    // A null or empty sub opens the base itself again, with fresh rights and possibly another
    // view.
    Target tg = target_of(b, sub ? sub : L"", sam);
    auto key = hive::open(c, tg.parent, tg.subpath);
    if (!key) return ERROR_FILE_NOT_FOUND;
    REGSAM granted = 0;
    // Rights are judged on the opened key, so a readable parent does not make a locked child
    // openable.
    if (LSTATUS r = grant(c, key->id, sam, &granted)) return r;
    *out = new_handle(*key, std::move(tg.logical), granted, tg.view32);
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegOpenKeyW(HKEY h, LPCWSTR sub, PHKEY out) {
  return RegOpenKeyExW(h, sub, 0, MAXIMUM_ALLOWED, out);
}

LSTATUS WINAPI RegOpenCurrentUser(REGSAM sam, PHKEY out) { return RegOpenKeyExW(HKEY_CURRENT_USER, L"", 0, sam, out); }

// The class is stored only when a new key is created. Security attributes are ignored, and
// disposition reports whether the key was created.
LSTATUS WINAPI RegCreateKeyExW(HKEY h, LPCWSTR sub, DWORD, LPWSTR klass, DWORD options, REGSAM sam,
                               const LPSECURITY_ATTRIBUTES, PHKEY out, LPDWORD disposition) {
  if (!out || !sub) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  // Backup and restore semantics pass over the keys' rules, for a process that holds the
  // backup and restore privileges (administrators and LocalSystem here).
  bool backup = (options & REG_OPTION_BACKUP_RESTORE) != 0;
  if (backup && !identity().admin) return ERROR_ACCESS_DENIED;
  return guarded([&]() -> LSTATUS {
    Base b;
    if (!resolve_base(h, &b)) return ERROR_INVALID_HANDLE;
    auto& c = machine::db();
    if (LSTATUS r = materialise(c, &b)) return r;
    machine::Transaction t(c);
    if (LSTATUS r = check_live(c, b)) return r;
    Target tg = target_of(b, sub, sam);
    auto key = hive::open(c, tg.parent, tg.subpath);
    bool created = false;
    // hive::create is relied on to build every missing level; the permission check uses only the
    // deepest level that already exists.
    if (!key) {
      // The deepest existing level must let this process create below it.
      hive::Key deepest = tg.parent;
      // Walks the subpath down from the parent level by level until one is missing.
      for (auto part : hive::split_path(tg.subpath)) {
        auto next = hive::open(c, deepest, part);
        if (!next) break;
        deepest = *next;
      }
      if (!backup) {
        // Creating directly below the handle's own key also needs KEY_CREATE_SUB_KEY on that
        // handle.
        if (b.handle && deepest.id == b.key.id && !(b.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        REGSAM ignored = 0;
        if (grant(c, deepest.id, KEY_CREATE_SUB_KEY, &ignored)) return ERROR_ACCESS_DENIED;
      }
      key = hive::create(c, tg.parent, tg.subpath, &created, klass ? klass : L"");
    }
    // Rights used only under backup semantics; otherwise grant() replaces them with the requested
    // rights.
    REGSAM granted = KEY_READ | KEY_WRITE | DELETE | ACCESS_SYSTEM_SECURITY;
    if (!backup) {
      if (LSTATUS r = grant(c, key->id, sam, &granted)) return r;
    }
    t.commit();
    // Opening an existing key changes nothing, so change watchers are poked only when a key was
    // created.
    if (created) machine::ChangeFeed::poke();
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *out = new_handle(*key, std::move(tg.logical), granted, tg.view32);
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegCreateKeyW(HKEY h, LPCWSTR sub, PHKEY out) {
  return RegCreateKeyExW(h, sub ? sub : L"", 0, nullptr, 0, MAXIMUM_ALLOWED, nullptr, out, nullptr);
}

LSTATUS WINAPI RegCloseKey(HKEY h) {
  auto v = reinterpret_cast<uintptr_t>(h);
  if (v >= 0xFFFFFFFF80000000ull) return ERROR_SUCCESS;  // predefined keys
  // Refuses handles of other kinds, so RegCloseKey never closes a non-registry object.
  if (!handle_get_as<RegKey>(reinterpret_cast<HANDLE>(h))) return ERROR_INVALID_HANDLE;
  handle_close(reinterpret_cast<HANDLE>(h));
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryValueExW(HKEY h, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  return on_key(h, KEY_QUERY_VALUE, false, [&](machine::Connection& c, const Base& b) -> LSTATUS {
    auto v = hive::get_value(c, b.key.id, name ? name : L"");
    if (!v) return ERROR_FILE_NOT_FOUND;
    return query_into(*v, type, data, size);
  });
}

LSTATUS WINAPI RegGetValueW(HKEY h, LPCWSTR sub, LPCWSTR name, DWORD flags, LPDWORD type_out, PVOID data,
                            LPDWORD size) {
  // A buffer without a size gives ERROR_INVALID_PARAMETER before any key is opened.
  if (data && !size) return ERROR_INVALID_PARAMETER;
  HKEY k = h;
  bool opened = false;
  if (sub && *sub) {
    REGSAM view = (flags & RRF_SUBKEY_WOW6432KEY) ? KEY_WOW64_32KEY : (flags & RRF_SUBKEY_WOW6464KEY) ? KEY_WOW64_64KEY : 0;
    if (LSTATUS r = RegOpenKeyExW(h, sub, 0, KEY_QUERY_VALUE | view, &k)) return r;
    opened = true;
  }
  DWORD type = 0, need = 0;
  // Measures first, then reads into a buffer of that size plus one WCHAR, the room terminate_after
  // needs to append a null.
  LSTATUS r = RegQueryValueExW(k, name, nullptr, &type, nullptr, &need);
  std::vector<BYTE> buf;
  if (r == ERROR_SUCCESS) {
    buf.resize(need + sizeof(WCHAR));
    DWORD got = need;
    r = RegQueryValueExW(k, name, nullptr, &type, buf.data(), &got);
    need = got;
  }
  // The temporary subkey handle is closed before the result is examined, on success and on failure
  // alike.
  if (opened) RegCloseKey(k);
  if (r != ERROR_SUCCESS) return r;
  // Maps a value type to its RRF_RT_ bit, indexed by the type number; a type without an entry, or
  // one past the table, maps to 0 and is refused.
  static const DWORD type_bits[12] = {RRF_RT_REG_NONE,   RRF_RT_REG_SZ, RRF_RT_REG_EXPAND_SZ, RRF_RT_REG_BINARY,
                                      RRF_RT_REG_DWORD,  0,             0,                    RRF_RT_REG_MULTI_SZ,
                                      0,                 0,             0,                    RRF_RT_REG_QWORD};
  std::vector<BYTE> result(buf.begin(), buf.begin() + need);
  // REG_EXPAND_SZ is expanded by default and reported as REG_SZ. The stored text is cut at its
  // first null, and the result includes the terminator that ExpandEnvironmentStringsW counts.
  if (type == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
    std::wstring s(reinterpret_cast<const wchar_t*>(buf.data()), need / sizeof(WCHAR));
    if (auto z = s.find(L'\0'); z != std::wstring::npos) s.resize(z);
    DWORD n = ExpandEnvironmentStringsW(s.c_str(), nullptr, 0);
    std::wstring e(n, L'\0');
    ExpandEnvironmentStringsW(s.c_str(), e.data(), n);  // holds its terminator
    result.assign(reinterpret_cast<const BYTE*>(e.data()), reinterpret_cast<const BYTE*>(e.data() + e.size()));
    type = REG_SZ;
  }
  if (type_out) *type_out = type;
  DWORD n = static_cast<DWORD>(result.size());
  DWORD bit = type < 12 ? type_bits[type] : 0;
  // The type's bit must appear among the requested RRF_RT_ flags; the size is still reported on
  // refusal.
  if (!(flags & RRF_RT_ANY & bit)) {
    if (size) *size = n;
    return ERROR_UNSUPPORTED_TYPE;
  }
  // Binary data asked for as a number must have the number's size.
  DWORD wanted = flags & RRF_RT_ANY;
  // Example: a 3-byte REG_BINARY asked for with RRF_RT_DWORD (which admits binary) gives
  // kDatatypeMismatch and size 3.
  if (type == REG_BINARY && ((wanted == RRF_RT_DWORD && n != 4) || (wanted == RRF_RT_QWORD && n != 8))) {
    if (size) *size = n;
    return kDatatypeMismatch;
  }
  if (!data) {
    if (size) *size = n;
    return ERROR_SUCCESS;
  }
  if (*size < n) {
    *size = n;
    if (flags & RRF_ZEROONFAILURE) std::memset(data, 0, *size);
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, result.data(), n);
  terminate_after(type, static_cast<BYTE*>(data), n, *size);
  *size = n;
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetValueExW(HKEY h, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  // Null data with a nonzero size is refused; null data with size 0 stores an empty value.
  if (!data && size) return ERROR_NOACCESS;
  return on_key(h, KEY_SET_VALUE, true, [&](machine::Connection& c, const Base& b) -> LSTATUS {
    hive::set_value(c, b.key, name ? name : L"", type, stored_form(type, data, size));
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegSetKeyValueW(HKEY h, LPCWSTR sub, LPCWSTR name, DWORD type, LPCVOID data, DWORD size) {
  HKEY k = h;
  if (sub && *sub) {
    // Creates the subkey when it is missing, asking only for KEY_SET_VALUE; the temporary handle
    // is closed below.
    if (LSTATUS r = RegCreateKeyExW(h, sub, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr)) return r;
  }
  LSTATUS r = RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size);
  if (k != h) RegCloseKey(k);
  return r;
}

LSTATUS WINAPI RegEnumKeyExW(HKEY h, DWORD index, LPWSTR name, LPDWORD cch, LPDWORD, LPWSTR klass,
                             LPDWORD cch_class, PFILETIME mtime) {
  if (!name || !cch) return ERROR_INVALID_PARAMETER;
  return on_key(h, KEY_ENUMERATE_SUB_KEYS, false, [&](machine::Connection& c, const Base& b) -> LSTATUS {
    auto sub = hive::subkey_at(c, b.key.id, index);
    if (!sub) return ERROR_NO_MORE_ITEMS;
    // cch counts characters and must leave room for the terminator; on ERROR_MORE_DATA it is left
    // unchanged.
    if (*cch <= sub->size()) return ERROR_MORE_DATA;
    sub->copy(name, sub->size());
    name[sub->size()] = 0;
    *cch = static_cast<DWORD>(sub->size());
    // Keys report an empty class here, even one created with a class.
    if (klass && cch_class && *cch_class) {
      klass[0] = 0;
      *cch_class = 0;
    }
    if (mtime) {
      auto child = hive::open(c, b.key, *sub);
      // A child that vanished reports time 0; the 64-bit FILETIME value is split into its low and
      // high DWORDs.
      int64_t ft = child ? hive::info(c, child->id).last_write : 0;
      mtime->dwLowDateTime = static_cast<DWORD>(ft);
      mtime->dwHighDateTime = static_cast<DWORD>(ft >> 32);
    }
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegEnumKeyW(HKEY h, DWORD index, LPWSTR name, DWORD cch) {
  return RegEnumKeyExW(h, index, name, &cch, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS WINAPI RegEnumValueW(HKEY h, DWORD index, LPWSTR name, LPDWORD cch, LPDWORD, LPDWORD type, LPBYTE data,
                             LPDWORD size) {
  if (!name || !cch) return ERROR_INVALID_PARAMETER;
  return on_key(h, KEY_QUERY_VALUE, false, [&](machine::Connection& c, const Base& b) -> LSTATUS {
    auto v = hive::value_at(c, b.key.id, index);
    if (!v) return ERROR_NO_MORE_ITEMS;
    // Same size rule as for key names: the terminator must fit, and the count returned excludes
    // it.
    if (*cch <= v->name.size()) return ERROR_MORE_DATA;
    v->name.copy(name, v->name.size());
    name[v->name.size()] = 0;
    *cch = static_cast<DWORD>(v->name.size());
    return query_into(*v, type, data, size);
  });
}

LSTATUS WINAPI RegQueryInfoKeyW(HKEY h, LPWSTR klass, LPDWORD cch_class, LPDWORD, LPDWORD subkeys,
                                LPDWORD max_subkey, LPDWORD max_class, LPDWORD values, LPDWORD max_value_name,
                                LPDWORD max_value, LPDWORD security, PFILETIME mtime) {
  // Counts and maximum name lengths come from hive::info; the largest data size is computed below
  // by scanning every value.
  return on_key(h, KEY_QUERY_VALUE, false, [&](machine::Connection& c, const Base& b) -> LSTATUS {
    hive::KeyInfo i = hive::info(c, b.key.id);
    if (klass && cch_class) {
      if (*cch_class <= i.klass.size()) return ERROR_MORE_DATA;
      copy_out(i.klass, klass, *cch_class);
      *cch_class = static_cast<DWORD>(i.klass.size());
    } else if (cch_class) {
      *cch_class = static_cast<DWORD>(i.klass.size());
    }
    if (subkeys) *subkeys = i.subkeys;
    if (max_subkey) *max_subkey = i.max_subkey_len;
    // The maximum class length and the security descriptor size are always reported as 0.
    if (max_class) *max_class = 0;
    if (values) *values = i.values;
    if (max_value_name) *max_value_name = i.max_value_name_len;
    if (max_value) {
      DWORD m = 0;
      for (auto& v : hive::values(c, b.key.id)) m = std::max(m, api_size(v));
      *max_value = m;
    }
    if (security) *security = 0;
    if (mtime) {
      mtime->dwLowDateTime = static_cast<DWORD>(i.last_write);
      mtime->dwHighDateTime = static_cast<DWORD>(i.last_write >> 32);
    }
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegDeleteValueW(HKEY h, LPCWSTR name) {
  return on_key(h, KEY_SET_VALUE, true, [&](machine::Connection& c, const Base& b) -> LSTATUS {
    return hive::delete_value(c, b.key, name ? name : L"") ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

LSTATUS WINAPI RegDeleteKeyValueW(HKEY h, LPCWSTR sub, LPCWSTR name) {
  HKEY k = h;
  if (sub && *sub) {
    if (LSTATUS r = RegOpenKeyExW(h, sub, 0, KEY_SET_VALUE, &k)) return r;
  }
  LSTATUS r = RegDeleteValueW(k, name);
  if (k != h) RegCloseKey(k);
  return r;
}

// Three modes: keep_self empties the key but keeps it; tree removes the key and everything below
// it; otherwise a lone key is deleted.
static LSTATUS delete_key(HKEY h, LPCWSTR sub, REGSAM sam, bool tree, bool keep_self) {
  return guarded([&]() -> LSTATUS {
    Base b;
    if (!resolve_base(h, &b)) return ERROR_INVALID_HANDLE;
    auto& c = machine::db();
    if (LSTATUS r = materialise(c, &b)) return r;
    machine::Transaction t(c);
    if (LSTATUS r = check_live(c, b)) return r;
    Target tg = target_of(b, sub ? sub : L"", sam);
    auto key = hive::open(c, tg.parent, tg.subpath);
    if (!key) return ERROR_FILE_NOT_FOUND;
    // The two hive roots can never be deleted.
    if (key->id == hive::kMachineRoot || key->id == hive::kUsersRoot) return ERROR_ACCESS_DENIED;
    REGSAM ignored;
    if (grant(c, key->id, DELETE, &ignored)) return ERROR_ACCESS_DENIED;
    // Every subtree and value is removed, but the key itself and its handles stay valid.
    if (keep_self) {
      for (auto& name : hive::subkeys(c, key->id)) {
        auto child = hive::open(c, *key, name);
        if (child) hive::delete_tree(c, *child);
      }
      for (auto& v : hive::values(c, key->id)) hive::delete_value(c, *key, v.name);
    } else if (tree) {
      hive::delete_tree(c, *key);
    } else if (!hive::delete_key(c, *key)) {
      return ERROR_ACCESS_DENIED;  // Windows refuses a key that still has subkeys
    }
    t.commit();
    machine::ChangeFeed::poke();
    return ERROR_SUCCESS;
  });
}

LSTATUS WINAPI RegDeleteKeyExW(HKEY h, LPCWSTR sub, REGSAM sam, DWORD) {
  if (!sub) return ERROR_INVALID_PARAMETER;
  // sam picks the WOW64 view in which sub is resolved; a null sub is rejected here, unlike in
  // RegDeleteTreeW.
  return delete_key(h, sub, sam, false, false);
}

LSTATUS WINAPI RegDeleteKeyW(HKEY h, LPCWSTR sub) { return RegDeleteKeyExW(h, sub, 0, 0); }

LSTATUS WINAPI RegDeleteTreeW(HKEY h, LPCWSTR sub) {
  // Without a subkey the key's contents go but the key stays.
  if (!sub || !*sub) return delete_key(h, L"", 0, true, true);
  return delete_key(h, sub, 0, true, false);
}

LSTATUS WINAPI RegFlushKey(HKEY h) {
  // Writes are committed when each call ends, so only the handle is validated.
  Base b;
  return resolve_base(h, &b) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY h, BOOL subtree, DWORD filter, HANDLE event, BOOL async) {
  // Rejects any filter bits outside REG_LEGAL_CHANGE_FILTER.
  if (filter & ~DWORD(REG_LEGAL_CHANGE_FILTER)) return ERROR_INVALID_PARAMETER;
  if (async && !event) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Event> ev;
  std::shared_ptr<RegKey> owner;
  LSTATUS r = guarded([&]() -> LSTATUS {
    Base b;
    if (!resolve_base(h, &b)) return ERROR_INVALID_HANDLE;
    if (b.handle && !(b.access & KEY_NOTIFY)) return ERROR_ACCESS_DENIED;
    auto& c = machine::db();
    if (LSTATUS r = materialise(c, &b)) return r;
    if (LSTATUS r = check_live(c, b)) return r;
    if (async) {
      ev = handle_get_as<Event>(event);
      if (!ev) return ERROR_INVALID_HANDLE;
    } else {
      // A synchronous call uses a private event that only this thread waits on.
      ev = std::make_shared<Event>(true, false);
    }
    owner = b.handle;
    // owner holds the RegKey until the watch is listed, so closing the handle later signals this
    // watch.
    Notifier::get().add(Watch{hive::change_path(b.key.path), subtree != FALSE, filter, ev, 0, owner.get()}, c);
    return ERROR_SUCCESS;
  });
  // A synchronous call blocks without limit until a matching change arrives or the handle closes.
  if (r != ERROR_SUCCESS || async) return r;
  Waitable* w = ev.get();
  wait_for(&w, 1, false, INFINITE);
  return ERROR_SUCCESS;
}

}  // extern "C"
