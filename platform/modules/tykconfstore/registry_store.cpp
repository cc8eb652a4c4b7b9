/*
 * Reads and writes store properties as registry values, and tells whether a logged registry change
 * touches one. A property name's tree picks the hive, its section becomes a subkey under the
 * vendor key, and its key is the value name. Every open uses the 32-bit view.
 * registry_change_touches rebuilds the same key as the change log spells it, in both its plain and
 * its WOW6432Node form.
 */
#include "registry_store.h"

#include <windows.h>

#include <vector>

#include "kq/machine/processes.h"
#include "kq/machine/text.h"

namespace tyk::confstore {

namespace {

constexpr wchar_t kVendorKey[] = L"SOFTWARE\\Zentu Software";

bool root_of(const std::wstring& tree, HKEY& root) {
  if (tree == L"LocalMachine") root = HKEY_LOCAL_MACHINE;
  else if (tree == L"CurrentUser") root = HKEY_CURRENT_USER;
  else return false;
  return true;
}

// Example: section "a/b" gives the vendor key followed by "\a\b"; an empty section is the vendor
// key itself.
std::wstring subkey_of(const std::wstring& section) {
  std::wstring subkey = kVendorKey;
  if (!section.empty()) subkey += L"\\" + section;
  for (auto& c : subkey)
    if (c == L'/') c = L'\\';
  return subkey;
}

// A missing key or value answers ERROR_PATH_NOT_FOUND, the status the file stores give for a
// missing property. Other registry statuses pass through unchanged.
int32_t property_status(LSTATUS status) {
  return status == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : static_cast<int32_t>(status);
}

// Closes the key it was opened into when it goes out of scope, on every return path.
class key_handle {
 public:
  ~key_handle() {
    if (key_) RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::wstring text_of(const std::vector<BYTE>& data) {
  // Cut at the first NUL, which drops the stored terminator; an odd last byte is dropped too.
  std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
  return text.substr(0, text.find(L'\0'));
}

std::wstring expanded(const std::wstring& text) {
  // The first call asks for the size, NUL included. If expansion fails, the text is kept
  // unexpanded.
  DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (!needed) return text;
  std::wstring out(needed, L'\0');
  needed = ExpandEnvironmentStringsW(text.c_str(), out.data(), needed);
  // Drops the NUL that the returned count includes.
  out.resize(needed ? needed - 1 : 0);
  return out;
}

std::vector<std::wstring> list_of(const std::vector<BYTE>& data) {
  std::wstring all(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
  std::vector<std::wstring> list;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find(L'\0', start);
    if (end == std::wstring::npos) end = all.size();
    // Example: "a\0b\0\0" gives "a" and "b"; an empty item inside a list ends the list there.
    if (end == start) break;  // the list's closing NUL
    list.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return list;
}

}  // namespace

int32_t registry_get(const property_name& name, value& out) {
  HKEY root;
  if (!root_of(name.tree, root)) return ERROR_PATH_NOT_FOUND;
  key_handle key;
  LSTATUS status = RegOpenKeyExW(root, subkey_of(name.section).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, key.out());
  if (status != ERROR_SUCCESS) return property_status(status);
  DWORD type = 0;
  std::vector<BYTE> data(512);
  DWORD size = static_cast<DWORD>(data.size());
  status = RegQueryValueExW(key.get(), name.key.c_str(), nullptr, &type, data.data(), &size);
  // Retried with the size the registry reports, since the value may grow between calls.
  while (status == ERROR_MORE_DATA) {
    data.resize(size);
    status = RegQueryValueExW(key.get(), name.key.c_str(), nullptr, &type, data.data(), &size);
  }
  if (status != ERROR_SUCCESS) return property_status(status);
  data.resize(size);
  switch (type) {
    case REG_DWORD:
      // A DWORD or QWORD of the wrong length is refused instead of being read.
      if (data.size() != sizeof(uint32_t)) return ERROR_INVALID_DATA;
      out = *reinterpret_cast<const uint32_t*>(data.data());
      return 0;
    case REG_QWORD:
      if (data.size() != sizeof(uint64_t)) return ERROR_INVALID_DATA;
      out = *reinterpret_cast<const uint64_t*>(data.data());
      return 0;
    case REG_SZ:
      out = text_of(data);
      return 0;
    case REG_EXPAND_SZ:
      out = expanded(text_of(data));
      return 0;
    case REG_MULTI_SZ:
      out = list_of(data);
      return 0;
    default:
      return ERROR_INVALID_DATA;
  }
}

int32_t registry_set(const property_name& name, const value& v) {
  HKEY root;
  if (!root_of(name.tree, root)) return ERROR_PATH_NOT_FOUND;
  key_handle key;
  // Creates the key and any missing parents, so the first write to a section succeeds.
  LSTATUS status = RegCreateKeyExW(root, subkey_of(name.section).c_str(), 0, nullptr, 0,
                                   KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, key.out(), nullptr);
  if (status != ERROR_SUCCESS) return property_status(status);
  std::wstring text;
  DWORD type;
  const BYTE* data;
  DWORD size;
  // Index 0 holds the 32-bit number, 1 the 64-bit number, 2 the text, and anything else the text
  // list.
  switch (v.index()) {
    case 0:
      type = REG_DWORD;
      data = reinterpret_cast<const BYTE*>(&std::get<uint32_t>(v));
      size = sizeof(uint32_t);
      break;
    case 1:
      type = REG_QWORD;
      data = reinterpret_cast<const BYTE*>(&std::get<uint64_t>(v));
      size = sizeof(uint64_t);
      break;
    case 2:
      type = REG_SZ;
      text = std::get<std::wstring>(v);
      // The size counts the terminating NUL, as REG_SZ data stores it.
      text.push_back(L'\0');
      data = reinterpret_cast<const BYTE*>(text.data());
      size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
      break;
    default:
      type = REG_MULTI_SZ;
      // Each item ends with a NUL and one more NUL ends the list, so an empty list is written as a
      // single NUL.
      for (const auto& item : std::get<std::vector<std::wstring>>(v)) text += item + L'\0';
      text.push_back(L'\0');
      data = reinterpret_cast<const BYTE*>(text.data());
      size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
      break;
  }
  return property_status(RegSetValueExW(key.get(), name.key.c_str(), 0, type, data, size));
}

bool registry_change_touches(const property_name& name, bool below, std::wstring_view key_path,
                             std::wstring_view value_name, bool deleted) {
  std::wstring root;
  if (name.tree == L"LocalMachine") {
    root = L"HKEY_LOCAL_MACHINE\\";
  } else if (name.tree == L"CurrentUser") {
    // HKEY_CURRENT_USER is the process's user's hive.
    root = L"HKEY_USERS\\" + kq::machine::self_process().user_sid + L"\\";
  } else {
    return false;
  }
  // The log writes the raw key: a 64-bit machine keeps the 32-bit view under WOW6432Node.
  std::wstring subkey = kq::text::upper(subkey_of(name.section));
  std::wstring path = kq::text::upper(key_path);
  std::wstring plain = kq::text::upper(root) + subkey;
  // subkey starts with the eight characters "SOFTWARE". Dropping them leaves "\<vendor
  // key>\<section>", so the result is the same key under SOFTWARE\WOW6432NODE.
  std::wstring redirected = kq::text::upper(root) + L"SOFTWARE\\WOW6432NODE" + subkey.substr(8);
  for (const auto& key : {plain, redirected}) {
    if (below) {
      // The prefix must end at a backslash or at the path's end, so section S does not match a
      // sibling key named SX.
      if (path.size() >= key.size() && path.compare(0, key.size(), key) == 0 &&
          (path.size() == key.size() || path[key.size()] == L'\\'))
        return true;
    } else if (path == key && (deleted || kq::text::iequals(value_name, name.key))) {
      return true;
    }
    // A key deleted above the value takes it along.
    if (deleted && key.size() > path.size() && key.compare(0, path.size(), path) == 0 &&
        key[path.size()] == L'\\')
      return true;
  }
  return false;
}

}  // namespace tyk::confstore
