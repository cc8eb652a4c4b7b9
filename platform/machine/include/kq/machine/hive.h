// Registry storage of the machine: keys (name kept as written, compared without case)
// and values stored as Windows stores them (strings UTF-16LE with their terminator).
// Every function works inside the caller's transaction on the given connection and
// appends the change-log rows that registry watchers read.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kq/machine/db.h"

namespace kq::machine::hive {

// Hive roots: HKEY_LOCAL_MACHINE and HKEY_USERS; the other predefined keys are
// subtrees of these.
constexpr int64_t kMachineRoot = 1;
constexpr int64_t kUsersRoot = 2;

struct Key {
  int64_t id = 0;
  std::wstring path;  // full path as stored, "HKEY_LOCAL_MACHINE\SOFTWARE\..."
};

struct Value {
  std::wstring name;
  uint32_t type = 0;
  std::string data;  // bytes as stored
};

struct KeyInfo {
  uint32_t subkeys = 0;
  uint32_t values = 0;
  uint32_t max_subkey_len = 0;    // characters
  uint32_t max_value_name_len = 0;
  uint32_t max_value_len = 0;     // bytes as stored
  int64_t last_write = 0;         // FILETIME ticks
  std::wstring klass;
};

// Splits "a\b\\c" into non-empty components.
std::vector<std::wstring_view> split_path(std::wstring_view subpath);

std::optional<Key> open(Connection& c, const Key& parent, std::wstring_view subpath);
// A key by its full path ("HKEY_LOCAL_MACHINE\SYSTEM\..."), in one lookup.
std::optional<Key> open_path(Connection& c, std::wstring_view full_path);
// Creates missing levels; *created tells whether the last level was new.
Key create(Connection& c, const Key& parent, std::wstring_view subpath, bool* created = nullptr,
           std::wstring_view klass = {});
bool exists(Connection& c, int64_t id);
std::optional<Key> by_id(Connection& c, int64_t id);
Key root(int64_t id);

std::optional<Value> get_value(Connection& c, int64_t key, std::wstring_view name);
void set_value(Connection& c, const Key& key, std::wstring_view name, uint32_t type, std::string_view data);
bool delete_value(Connection& c, const Key& key, std::wstring_view name);
// Deletes a key without subkeys (false when it has some).
bool delete_key(Connection& c, const Key& key);
// Deletes a key and its whole subtree.
void delete_tree(Connection& c, const Key& key);

// Subkeys in Windows enumeration order (by upper-cased name); values in creation order.
std::optional<std::wstring> subkey_at(Connection& c, int64_t key, uint32_t index);
std::optional<Value> value_at(Connection& c, int64_t key, uint32_t index);
std::vector<std::wstring> subkeys(Connection& c, int64_t key);
std::vector<Value> values(Connection& c, int64_t key);
KeyInfo info(Connection& c, int64_t key);

// Access rules of a key: "read=<who>,...;write=<who>,..." where who is everyone, admins,
// system, none or a SID; a key without rules takes its parent's.
void set_security(Connection& c, int64_t key, const std::string& rules);
std::string effective_security(Connection& c, int64_t key);

// Stored form of a string (UTF-16LE plus terminator) and back (cut at the first NUL
// only when asked).
std::string encode_string(std::wstring_view s);
std::wstring decode_string(std::string_view stored);

// Change-log path of a key ("HKEY_LOCAL_MACHINE\SOFTWARE\X", upper-cased).
std::string change_path(const std::wstring& path);

}  // namespace kq::machine::hive
