// Registry helpers. Every function returns true on success and leaves the Win32 code of
// the outcome in the thread's last error (0 on success); none throws for a registry
// failure. A key is named by a root handle and a subkey path relative to it; for reads
// and enumerations a null or empty subkey is the root itself. `extra` is OR-ed into the
// access of every open: KEY_WOW64_64KEY or KEY_WOW64_32KEY choose a registry view.
// Out parameters are written only on success. Any thread; read GetLastError at once.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tyk::registry {

struct value_entry {
  std::wstring name;
  DWORD type = REG_NONE;
};

// True when the key exists and, with a value name, that value too. A missing key or
// value is false with last error 0; any other failure (access denied) keeps its code.
bool exists(HKEY root, const wchar_t* subkey, const wchar_t* value_name, REGSAM extra = 0);

// The raw bytes and type of a value; `type` may be null.
bool query_value(HKEY root, const wchar_t* subkey, const wchar_t* value_name, std::vector<BYTE>& data, DWORD* type,
                 REGSAM extra = 0);

// REG_SZ or REG_EXPAND_SZ (expanded), cut at the first NUL; another type:
// ERROR_INVALID_DATA.
bool get_string(HKEY root, const wchar_t* subkey, const wchar_t* value_name, std::wstring& text, REGSAM extra = 0);

// The strings of a REG_MULTI_SZ (empty strings between kept). A size that is no whole
// number of characters is repaired: true, but the last error is ERROR_INVALID_DATA.
bool get_multi_string(HKEY root, const wchar_t* subkey, const wchar_t* value_name, std::vector<std::wstring>& strings,
                      REGSAM extra = 0);

// REG_DWORD of exactly 4 bytes / REG_QWORD of exactly 8; else ERROR_INVALID_DATA.
bool get_dword(HKEY root, const wchar_t* subkey, const wchar_t* value_name, DWORD* value, REGSAM extra = 0);
bool get_qword(HKEY root, const wchar_t* subkey, const wchar_t* value_name, uint64_t* value, REGSAM extra = 0);

// Creates the key path when missing and writes the value; an access-denied create is
// tried once more with backup-restore semantics. An empty subkey is the root itself.
bool set_value(HKEY root, const wchar_t* subkey, const wchar_t* value_name, const void* data, DWORD size, DWORD type,
               REGSAM extra = 0);
// The text up to its first NUL, with one terminating NUL; type REG_SZ or REG_EXPAND_SZ.
bool set_string(HKEY root, const wchar_t* subkey, const wchar_t* value_name, const std::wstring& text, DWORD type,
                REGSAM extra = 0);

// Names of the direct subkeys (of up to 255 characters) / names and types of the values,
// in enumeration order; the vector is cleared first once the key is open.
bool enum_subkeys(HKEY root, const wchar_t* subkey, std::vector<std::wstring>& names, REGSAM extra = 0);
bool enum_values(HKEY root, const wchar_t* subkey, std::vector<value_entry>& values, REGSAM extra = 0);

// Deletes the key with its subkeys, depth first; stops at the first failure. The subkey
// must not be empty (a root key is never deleted).
bool delete_key_tree(HKEY root, const wchar_t* subkey, REGSAM extra = 0);

}  // namespace tyk::registry
