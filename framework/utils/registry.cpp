/*
 * Implements the registry helpers on the Win32 registry API: each public function opens the key it
 * needs, performs one query, write, enumeration or delete, and reports through finish, which
 * stores the status as the thread's last error even on success. Reads go through query_value,
 * which grows a byte buffer until the whole value fits. get_string, get_multi_string, get_dword
 * and get_qword then check the type and size of those bytes and reshape them. key_handle lets an
 * empty subkey stand for the caller's root without closing it, while keys opened here are closed
 * when the operation returns.
 */
#include "utils/registry.h"

#include <cstring>
#include <memory>

#include "utils/split.h"

namespace tyk::registry {

namespace {

// A key an operation opened itself (closed at the end) or the caller's root (kept).
class key_handle {
 public:
  key_handle() = default;
  key_handle(const key_handle&) = delete;
  key_handle& operator=(const key_handle&) = delete;
  ~key_handle() {
    if (owned_) RegCloseKey(key_);
  }

  // A null or empty subkey is the root itself.
  LSTATUS open(HKEY root, const wchar_t* subkey, REGSAM access) {
    if (!subkey || !*subkey) {
      key_ = root;
      return ERROR_SUCCESS;
    }
    LSTATUS rc = RegOpenKeyExW(root, subkey, 0, access, &key_);
    // Ownership follows the open's status, so a failed open leaves nothing for the destructor to
    // close.
    owned_ = rc == ERROR_SUCCESS;
    return rc;
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
  bool owned_ = false;
};

// Stores the status as the last error on every path, so success leaves 0 there; returns whether it
// was success.
bool finish(LSTATUS rc) {
  SetLastError(static_cast<DWORD>(rc));
  return rc == ERROR_SUCCESS;
}

bool is_text_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// Reinterprets raw bytes as UTF-16 characters and drops an odd trailing byte: 7 bytes give 3
// characters from the first 6. Callers check the size first when an odd byte is an error.
std::wstring text_of(const std::vector<BYTE>& bytes) {
  std::wstring text(bytes.size() / sizeof(WCHAR), L'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * sizeof(WCHAR));
  return text;
}

// Expands %NAME% references; false with the system's error.
bool expand(const std::wstring& text, std::wstring& out) {
  std::wstring buffer;
  DWORD needed;
  // The first call has no buffer and returns the length needed, counting the terminator. The loop
  // resizes and retries until the result fits, because the environment may change between calls.
  // For a 3-character result: needed is 4, the buffer becomes 4, the second call returns 4 and the
  // loop breaks; then the terminator is cut.
  for (;;) {
    needed = ExpandEnvironmentStringsW(text.c_str(), buffer.empty() ? nullptr : buffer.data(),
                                       static_cast<DWORD>(buffer.size()));
    if (needed == 0) return false;
    if (needed <= buffer.size()) break;
    buffer.resize(needed);
  }
  buffer.resize(needed - 1);
  // out may be the same string as text (get_string passes both), so it is swapped only after the
  // expansion has finished reading text.
  out.swap(buffer);
  return true;
}

// Reads a value that must have `type` and exactly `size` bytes.
bool get_fixed(HKEY root, const wchar_t* subkey, const wchar_t* value_name, DWORD type, void* out, size_t size,
               REGSAM extra) {
  std::vector<BYTE> data;
  DWORD actual = REG_NONE;
  if (!query_value(root, subkey, value_name, data, &actual, extra)) return false;
  // A value of the right type but another size, such as a REG_DWORD stored in 8 bytes, is rejected
  // before out is touched.
  if (actual != type || data.size() != size) return finish(ERROR_INVALID_DATA);
  std::memcpy(out, data.data(), size);
  return finish(ERROR_SUCCESS);
}

}  // namespace

bool exists(HKEY root, const wchar_t* subkey, const wchar_t* value_name, REGSAM extra) {
  if (!root) return finish(ERROR_INVALID_PARAMETER);
  key_handle key;
  LSTATUS rc;
  // With no subkey, the caller's root is checked by querying its key info, which fails on a handle
  // that is not a usable key; the value test then runs against the root.
  if (!subkey || !*subkey) {
    key.open(root, nullptr, 0);
    rc = RegQueryInfoKeyW(root, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr);
  } else {
    rc = key.open(root, subkey, KEY_QUERY_VALUE | extra);
  }
  if (rc == ERROR_SUCCESS && value_name) rc = RegQueryValueExW(key.get(), value_name, nullptr, nullptr, nullptr, nullptr);
  // A missing key or value counts as not found rather than as a failure: ERROR_FILE_NOT_FOUND
  // leaves last error 0 while the result stays false.
  SetLastError(rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(rc));
  return rc == ERROR_SUCCESS;
}

bool query_value(HKEY root, const wchar_t* subkey, const wchar_t* value_name, std::vector<BYTE>& data, DWORD* type,
                 REGSAM extra) {
  if (!root) return finish(ERROR_INVALID_PARAMETER);
  key_handle key;
  // A nonzero LSTATUS is a failure, so the open's status is returned at once.
  if (LSTATUS rc = key.open(root, subkey, KEY_QUERY_VALUE | extra)) return finish(rc);
  DWORD size = 0;
  LSTATUS rc;
  for (;;) {
    data.resize(size);
    // A vector with no storage passes null, so the first call only learns the size. Trace: size 0
    // gives a null buffer and size 12 comes back; after a resize to 12 the read succeeds. A
    // caller's vector that already has capacity passes a zero-size buffer instead and learns the
    // size through ERROR_MORE_DATA.
    BYTE* buffer = data.capacity() ? data.data() : nullptr;
    rc = RegQueryValueExW(key.get(), value_name, nullptr, type, buffer, &size);
    // A first call without storage only learns the size; a value that grew meanwhile
    // answers ERROR_MORE_DATA with its new size.
    if ((!buffer && rc == ERROR_SUCCESS && size != 0) || rc == ERROR_MORE_DATA) continue;
    break;
  }
  if (rc == ERROR_SUCCESS) data.resize(size);  // the value may have shrunk meanwhile
  return finish(rc);
}

bool get_string(HKEY root, const wchar_t* subkey, const wchar_t* value_name, std::wstring& text, REGSAM extra) {
  std::vector<BYTE> data;
  DWORD type = REG_NONE;
  if (!query_value(root, subkey, value_name, data, &type, extra)) return false;
  // Text must have a string type and whole UTF-16 characters; an odd byte count is
  // ERROR_INVALID_DATA here, unlike get_multi_string, which repairs it.
  if (!is_text_type(type) || data.size() % sizeof(WCHAR) != 0) return finish(ERROR_INVALID_DATA);
  std::wstring value = text_of(data);
  // Stored strings usually include their terminator and may carry more bytes after it; everything
  // from the first NUL on is dropped.
  if (size_t nul = value.find(L'\0'); nul != std::wstring::npos) value.resize(nul);
  // On a failed expansion the system's error stays in the last error and text is left unchanged.
  if (type == REG_EXPAND_SZ && !expand(value, value)) return false;
  text.swap(value);
  return finish(ERROR_SUCCESS);
}

bool get_multi_string(HKEY root, const wchar_t* subkey, const wchar_t* value_name, std::vector<std::wstring>& strings,
                      REGSAM extra) {
  std::vector<BYTE> data;
  DWORD type = REG_NONE;
  if (!query_value(root, subkey, value_name, data, &type, extra)) return false;
  if (type != REG_MULTI_SZ) return finish(ERROR_INVALID_DATA);
  DWORD outcome = ERROR_SUCCESS;
  // Example: 11 bytes leave partial 1. A zero last byte pads to 12 and any other byte drops to 10;
  // either way the call still returns true.
  if (size_t partial = data.size() % sizeof(WCHAR)) {
    // A last character cut short: completed when it is a terminator, dropped otherwise.
    if (data.back() == 0) data.resize(data.size() + sizeof(WCHAR) - partial, 0);
    else data.resize(data.size() - partial);
    outcome = ERROR_INVALID_DATA;
  }
  std::wstring text = text_of(data);
  // A REG_MULTI_SZ ends with its last string's NUL plus a closing NUL, and up to two are removed
  // so the split yields no trailing empty strings: a, NUL, b, NUL, NUL becomes a, NUL, b, which
  // gives a and b.
  for (int i = 0; i < 2 && !text.empty() && text.back() == L'\0'; ++i) text.pop_back();
  std::vector<std::wstring> pieces;
  // Splitting at each NUL fills a separate vector, so strings is replaced only once the whole
  // value has been split.
  split_to(text, pieces, true, false, 0, std::wstring(1, L'\0'));
  strings.swap(pieces);
  // The repair is reported only through the last error; the return value is true either way.
  SetLastError(outcome);
  return true;
}

bool get_dword(HKEY root, const wchar_t* subkey, const wchar_t* value_name, DWORD* value, REGSAM extra) {
  return get_fixed(root, subkey, value_name, REG_DWORD, value, sizeof(DWORD), extra);
}

bool get_qword(HKEY root, const wchar_t* subkey, const wchar_t* value_name, uint64_t* value, REGSAM extra) {
  return get_fixed(root, subkey, value_name, REG_QWORD, value, sizeof(uint64_t), extra);
}

bool set_value(HKEY root, const wchar_t* subkey, const wchar_t* value_name, const void* data, DWORD size, DWORD type,
               REGSAM extra) {
  // Unlike reads, a null subkey is refused; data may be null only for a zero-size write.
  if (!root || !subkey || (!data && size)) return finish(ERROR_INVALID_PARAMETER);
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(root, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | extra, nullptr,
                               &key, nullptr);
  // On access denied the create is repeated with REG_OPTION_BACKUP_RESTORE, which honors backup
  // and restore privileges. If that also fails, ERROR_ACCESS_DENIED is reported, not the retry's
  // code.
  if (rc == ERROR_ACCESS_DENIED) {
    rc = RegCreateKeyExW(root, subkey, 0, nullptr, REG_OPTION_BACKUP_RESTORE, KEY_SET_VALUE | extra, nullptr, &key,
                         nullptr);
    if (rc != ERROR_SUCCESS) rc = ERROR_ACCESS_DENIED;
  }
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(key, value_name, 0, type, static_cast<const BYTE*>(data), size);
    // The key is closed whether or not the write succeeded; finish reports the write's status.
    RegCloseKey(key);
  }
  return finish(rc);
}

bool set_string(HKEY root, const wchar_t* subkey, const wchar_t* value_name, const std::wstring& text, DWORD type,
                REGSAM extra) {
  if (!is_text_type(type)) return finish(ERROR_INVALID_DATA);
  size_t length = std::wcslen(text.c_str());  // up to the first NUL
  // The stored size has exactly one terminator: "abc" writes 4 characters, which is 8 bytes.
  return set_value(root, subkey, value_name, text.c_str(), static_cast<DWORD>((length + 1) * sizeof(WCHAR)), type,
                   extra);
}

bool enum_subkeys(HKEY root, const wchar_t* subkey, std::vector<std::wstring>& names, REGSAM extra) {
  if (!root) return finish(ERROR_INVALID_PARAMETER);
  key_handle key;
  if (LSTATUS rc = key.open(root, subkey, KEY_ENUMERATE_SUB_KEYS | extra)) return finish(rc);
  names.clear();
  // 256 characters hold the registry's 255-character key-name limit plus the terminator. length is
  // reset on every round because each call replaces it with the name's length.
  wchar_t name[256];
  for (DWORD index = 0;; ++index) {
    DWORD length = 256;
    LSTATUS rc = RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return finish(ERROR_SUCCESS);
    if (rc != ERROR_SUCCESS) return finish(rc);
    if (std::wmemchr(name, L'\0', length)) continue;  // not a name a caller could open
    names.emplace_back(name, length);
  }
}

bool enum_values(HKEY root, const wchar_t* subkey, std::vector<value_entry>& values, REGSAM extra) {
  if (!root) return finish(ERROR_INVALID_PARAMETER);
  key_handle key;
  if (LSTATUS rc = key.open(root, subkey, KEY_QUERY_VALUE | extra)) return finish(rc);
  values.clear();
  // 16384 characters cover the longest value name the registry allows, plus its terminator.
  constexpr DWORD kNameChars = 16384;
  auto name = std::make_unique<wchar_t[]>(kNameChars);
  for (DWORD index = 0;; ++index) {
    DWORD length = kNameChars;
    DWORD type = REG_NONE;
    // Only each value's name and type are read; its data is not fetched.
    LSTATUS rc = RegEnumValueW(key.get(), index, name.get(), &length, nullptr, &type, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return finish(ERROR_SUCCESS);
    if (rc != ERROR_SUCCESS) return finish(rc);
    if (std::wmemchr(name.get(), L'\0', length)) continue;
    values.push_back(value_entry{std::wstring(name.get(), length), type});
  }
}

bool delete_key_tree(HKEY root, const wchar_t* subkey, REGSAM extra) {
  // An empty subkey would name the root itself, so it is refused rather than deleting the caller's
  // root.
  if (!root || !subkey || !*subkey) return finish(ERROR_INVALID_PARAMETER);
  HKEY key = nullptr;
  if (LSTATUS rc = RegOpenKeyExW(root, subkey, 0, KEY_ENUMERATE_SUB_KEYS | extra, &key)) return finish(rc);
  wchar_t child[256];
  // Index 0 is read each time because every successful recursive call removes that child and the
  // next one moves to the front. The loop ends on any status other than success.
  while (RegEnumKeyW(key, 0, child, 256) == ERROR_SUCCESS) {
    if (!delete_key_tree(key, child, extra)) {
      // The child's failure code is taken before RegCloseKey runs, so the close cannot replace it.
      DWORD error = GetLastError();
      RegCloseKey(key);
      return finish(static_cast<LSTATUS>(error));
    }
  }
  // RegDeleteKeyExW (which takes the view) is missing on the oldest systems.
  using delete_key_ex = LSTATUS(WINAPI*)(HKEY, LPCWSTR, REGSAM, DWORD);
  delete_key_ex delete_ex = nullptr;
  if (HMODULE advapi = GetModuleHandleW(L"advapi32"))
    delete_ex = reinterpret_cast<delete_key_ex>(GetProcAddress(advapi, "RegDeleteKeyExW"));
  // The children are gone by now. The key itself is deleted through root rather than through the
  // open handle, which is closed afterwards.
  LSTATUS rc = delete_ex ? delete_ex(root, subkey, extra, 0) : RegDeleteKeyW(root, subkey);
  RegCloseKey(key);
  return finish(rc);
}

}  // namespace tyk::registry
