/*
 * Emulates a registry that ignores case, on two tables. reg_keys has one row per key with its
 * parent link, written name, upper-cased name and full upper-cased path; reg_values is keyed by
 * key id and upper-cased value name. open and create walk paths one component at a time, and
 * open_path looks a key up by its full path. Writes touch a key's modification time and record a
 * change through log_change. Subtree deletes use a range over the stored upper-cased paths, so
 * upath must stay consistent with the parent chain.
 */
#include "kq/machine/hive.h"

#include <chrono>

#include "kq/machine/machine.h"
#include "kq/machine/text.h"

namespace kq::machine::hive {

namespace {

int64_t filetime_now() {
  using namespace std::chrono;
  // 100-ns ticks since 1601-01-01.
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 + 116444736000000000LL;
}

// Every lookup compares this upper-cased form, so names match regardless of case.
std::string uname(std::wstring_view name) { return text::to_utf8(text::upper(name)); }

void touch(Connection& c, int64_t id) {
  c.prepare("UPDATE reg_keys SET mtime=?2 WHERE id=?1").bind(1, id).bind(2, filetime_now()).exec();
}

// Returns the text before the last backslash; a path with no backslash has no parent and gives an
// empty string.
std::wstring parent_path(const std::wstring& path) {
  auto p = path.rfind(L'\\');
  return p == std::wstring::npos ? std::wstring() : path.substr(0, p);
}

}  // namespace

std::string change_path(const std::wstring& path) { return uname(path); }

std::vector<std::wstring_view> split_path(std::wstring_view subpath) {
  std::vector<std::wstring_view> parts;
  size_t i = 0;
  while (i <= subpath.size()) {
    size_t j = subpath.find(L'\\', i);
    if (j == std::wstring_view::npos) j = subpath.size();
    if (j > i) parts.push_back(subpath.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Any id other than kMachineRoot is named HKEY_USERS.
Key root(int64_t id) { return Key{id, id == kMachineRoot ? L"HKEY_LOCAL_MACHINE" : L"HKEY_USERS"}; }

bool exists(Connection& c, int64_t id) {
  auto& s = c.prepare("SELECT 1 FROM reg_keys WHERE id=?1");
  s.bind(1, id);
  bool r = s.step();
  s.reset();
  return r;
}

std::optional<Key> by_id(Connection& c, int64_t id) {
  auto& s = c.prepare("SELECT upath FROM reg_keys WHERE id=?1");
  s.bind(1, id);
  std::optional<Key> k;
  if (s.step()) k = Key{id, text::from_utf8(s.text(0))};
  s.reset();
  // upath is upper-cased, so the path is rebuilt from the stored names to keep their written case.
  // The walk stops at a parent of 0 or at a missing row.
  if (!k) return k;
  // Rebuild the written case from the chain of names.
  std::wstring path;
  int64_t cur = id;
  while (cur) {
    auto& q = c.prepare("SELECT parent, name FROM reg_keys WHERE id=?1");
    q.bind(1, cur);
    if (!q.step()) {
      q.reset();
      break;
    }
    int64_t parent = q.int64(0);
    std::wstring name = text::from_utf8(q.text(1));
    q.reset();
    path = path.empty() ? name : name + L"\\" + path;
    cur = parent;
  }
  k->path = path;
  return k;
}

std::optional<Key> open(Connection& c, const Key& parent, std::wstring_view subpath) {
  Key k = parent;
  // Each component is looked up under the key found so far, and the path gains the stored
  // spelling. The first missing component gives nullopt, and an empty subpath returns parent
  // itself.
  for (auto part : split_path(subpath)) {
    auto& s = c.prepare("SELECT id, name FROM reg_keys WHERE parent=?1 AND uname=?2");
    s.bind(1, k.id).bind(2, uname(part));
    if (!s.step()) {
      s.reset();
      return std::nullopt;
    }
    k.id = s.int64(0);
    k.path += L"\\" + text::from_utf8(s.text(1));
    s.reset();
  }
  return k;
}

std::optional<Key> open_path(Connection& c, std::wstring_view full_path) {
  auto& s = c.prepare("SELECT id FROM reg_keys WHERE upath=?1");
  s.bind(1, uname(full_path));
  std::optional<Key> k;
  if (s.step()) k = Key{s.int64(0), std::wstring(full_path)};
  s.reset();
  return k;
}

Key create(Connection& c, const Key& parent, std::wstring_view subpath, bool* created, std::wstring_view klass) {
  Key k = parent;
  bool made = false;
  for (auto part : split_path(subpath)) {
    auto& s = c.prepare("SELECT id, name FROM reg_keys WHERE parent=?1 AND uname=?2");
    s.bind(1, k.id).bind(2, uname(part));
    if (s.step()) {
      k.id = s.int64(0);
      k.path += L"\\" + text::from_utf8(s.text(1));
      s.reset();
      // made tracks only the last component, so created tells whether the final key was new. With
      // A present and B absent, A\B gives true; with both present it gives false.
      made = false;
      continue;
    }
    s.reset();
    std::wstring path = k.path + L"\\" + std::wstring(part);
    // Every key created along the way gets klass and the current time.
    c.prepare("INSERT INTO reg_keys(parent, name, uname, upath, class, mtime) VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
        .bind(1, k.id)
        .bind(2, text::to_utf8(part))
        .bind(3, uname(part))
        .bind(4, uname(path))
        .bind(5, text::to_utf8(klass))
        .bind(6, filetime_now())
        .exec();
    int64_t id = c.last_insert_rowid();
    // The parent's list of subkeys changed, so the parent is logged and its mtime touched.
    log_change(c, "reg.name", change_path(k.path));
    touch(c, k.id);
    k.id = id;
    k.path = path;
    made = true;
  }
  if (created) *created = made;
  return k;
}

std::optional<Value> get_value(Connection& c, int64_t key, std::wstring_view name) {
  auto& s = c.prepare("SELECT name, type, data FROM reg_values WHERE key=?1 AND uname=?2");
  s.bind(1, key).bind(2, uname(name));
  std::optional<Value> v;
  if (s.step()) v = Value{text::from_utf8(s.text(0)), static_cast<uint32_t>(s.int64(1)), s.blob(2)};
  s.reset();
  return v;
}

void set_value(Connection& c, const Key& key, std::wstring_view name, uint32_t type, std::string_view data) {
  auto& s = c.prepare(
      "INSERT INTO reg_values(key, name, uname, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(key, uname) DO UPDATE SET type=excluded.type, data=excluded.data");
  s.bind(1, key.id).bind(2, text::to_utf8(name)).bind(3, uname(name)).bind(4, type);
  s.bind_blob(5, data.data(), data.size());
  s.exec();
  touch(c, key.id);
  log_change(c, "reg.value", change_path(key.path), text::to_utf8(name));
}

bool delete_value(Connection& c, const Key& key, std::wstring_view name) {
  int n = c.prepare("DELETE FROM reg_values WHERE key=?1 AND uname=?2").bind(1, key.id).bind(2, uname(name)).exec();
  // Only an actual removal touches the key and logs a change.
  if (n) {
    touch(c, key.id);
    log_change(c, "reg.value", change_path(key.path), text::to_utf8(name));
  }
  return n > 0;
}

bool delete_key(Connection& c, const Key& key) {
  auto& s = c.prepare("SELECT 1 FROM reg_keys WHERE parent=?1 LIMIT 1");
  s.bind(1, key.id);
  bool has_children = s.step();
  s.reset();
  // A key with subkeys is left in place and false is returned; only a leaf is deleted.
  if (has_children) return false;
  delete_tree(c, key);
  return true;
}

void delete_tree(Connection& c, const Key& key) {
  std::string up = change_path(key.path);
  // Every key whose path is this one or lies below it ('\' + 1 is ']').
  std::string lo = up + "\\", hi = up + "]";
  // Values are deleted first, because the subquery finds them through the key rows deleted next.
  c.prepare(
       "DELETE FROM reg_values WHERE key IN (SELECT id FROM reg_keys WHERE upath=?1 OR (upath>=?2 AND upath<?3))")
      .bind(1, up).bind(2, lo).bind(3, hi).exec();
  c.prepare("DELETE FROM reg_keys WHERE upath=?1 OR (upath>=?2 AND upath<?3)").bind(1, up).bind(2, lo).bind(3, hi).exec();
  std::wstring parent = parent_path(key.path);
  log_change(c, "reg.delete", up);
  if (!parent.empty()) {
    log_change(c, "reg.name", change_path(parent));
    // The parent is touched by its path, since only the child's key is at hand.
    c.prepare("UPDATE reg_keys SET mtime=?2 WHERE upath=?1").bind(1, change_path(parent)).bind(2, filetime_now()).exec();
  }
}

std::optional<std::wstring> subkey_at(Connection& c, int64_t key, uint32_t index) {
  // Subkeys are numbered in upper-cased name order; an index past the end gives nullopt.
  auto& s = c.prepare("SELECT name FROM reg_keys WHERE parent=?1 ORDER BY uname LIMIT 1 OFFSET ?2");
  s.bind(1, key).bind(2, index);
  std::optional<std::wstring> r;
  if (s.step()) r = text::from_utf8(s.text(0));
  s.reset();
  return r;
}

std::optional<Value> value_at(Connection& c, int64_t key, uint32_t index) {
  // Values are numbered in rowid order.
  auto& s = c.prepare("SELECT name, type, data FROM reg_values WHERE key=?1 ORDER BY rowid LIMIT 1 OFFSET ?2");
  s.bind(1, key).bind(2, index);
  std::optional<Value> v;
  if (s.step()) v = Value{text::from_utf8(s.text(0)), static_cast<uint32_t>(s.int64(1)), s.blob(2)};
  s.reset();
  return v;
}

std::vector<std::wstring> subkeys(Connection& c, int64_t key) {
  std::vector<std::wstring> r;
  auto& s = c.prepare("SELECT name FROM reg_keys WHERE parent=?1 ORDER BY uname");
  s.bind(1, key);
  while (s.step()) r.push_back(text::from_utf8(s.text(0)));
  s.reset();
  return r;
}

std::vector<Value> values(Connection& c, int64_t key) {
  std::vector<Value> r;
  auto& s = c.prepare("SELECT name, type, data FROM reg_values WHERE key=?1 ORDER BY rowid");
  s.bind(1, key);
  while (s.step()) r.push_back(Value{text::from_utf8(s.text(0)), static_cast<uint32_t>(s.int64(1)), s.blob(2)});
  s.reset();
  return r;
}

KeyInfo info(Connection& c, int64_t key) {
  KeyInfo i;
  // Name lengths count wide characters; max_value_len counts data bytes.
  for (auto& name : subkeys(c, key)) {
    ++i.subkeys;
    i.max_subkey_len = std::max<uint32_t>(i.max_subkey_len, static_cast<uint32_t>(name.size()));
  }
  for (auto& v : values(c, key)) {
    ++i.values;
    i.max_value_name_len = std::max<uint32_t>(i.max_value_name_len, static_cast<uint32_t>(v.name.size()));
    i.max_value_len = std::max<uint32_t>(i.max_value_len, static_cast<uint32_t>(v.data.size()));
  }
  auto& s = c.prepare("SELECT mtime, class FROM reg_keys WHERE id=?1");
  s.bind(1, key);
  if (s.step()) {
    i.last_write = s.int64(0);
    i.klass = text::from_utf8(s.text(1));
  }
  s.reset();
  return i;
}

void set_security(Connection& c, int64_t key, const std::string& rules) {
  c.prepare("UPDATE reg_keys SET sd=?2 WHERE id=?1").bind(1, key).bind(2, rules).exec();
}

std::string effective_security(Connection& c, int64_t key) {
  // Walk up to the nearest key with rules: one primary-key lookup per level.
  auto& s = c.prepare("SELECT parent, sd FROM reg_keys WHERE id=?1");
  // A key without rules takes those of its nearest ancestor that has some; if no ancestor has any,
  // the result is empty.
  for (int64_t id = key; id;) {
    s.bind(1, id);
    if (!s.step()) break;
    int64_t parent = s.int64(0);
    std::string sd = s.text(1);
    s.reset();
    if (!sd.empty()) return sd;
    id = parent;
  }
  s.reset();
  return {};
}

std::string encode_string(std::wstring_view s) {
  std::string r = text::to_utf16le(s);
  // Two zero bytes end the UTF-16 text, as a registry string stores its terminator.
  r.append(2, '\0');
  return r;
}

std::wstring decode_string(std::string_view stored) { return text::from_utf16le(stored.data(), stored.size()); }

}  // namespace kq::machine::hive
