/*
 * Implements CRegistryWrapper by passing each call to the matching tyk::registry function, with
 * the subkey and name strings handed over through c_str. The bool result is turned into a Win32
 * code through outcome. DeleteValue alone calls the registry API directly, and Exists returns the
 * helper's bool unchanged. The last error is left as the helper set it, so callers can still read
 * it after the call.
 */
#include "utils/registry_wrapper.h"

namespace tyk::registry {

namespace {

// The code a helper left; a failure never reads as 0.
DWORD outcome(bool ok) {
  // Maps a helper's bool to the code it left in the last error. A failure whose last error is 0
  // becomes ERROR_GEN_FAILURE, so a nonzero return always means failure.
  if (ok) return ERROR_SUCCESS;
  DWORD error = GetLastError();
  return error ? error : ERROR_GEN_FAILURE;
}

}  // namespace

DWORD CRegistryWrapper::SetDword(HKEY root, const std::wstring& subkey, const std::wstring& name, DWORD value,
                                 REGSAM extra) {
  // An empty subkey string writes into root itself. The name comes from c_str and is never null,
  // so an empty name targets the key's unnamed default value.
  return outcome(set_value(root, subkey.c_str(), name.c_str(), &value, sizeof value, REG_DWORD, extra));
}

DWORD CRegistryWrapper::SetQword(HKEY root, const std::wstring& subkey, const std::wstring& name, uint64_t value,
                                 REGSAM extra) {
  return outcome(set_value(root, subkey.c_str(), name.c_str(), &value, sizeof value, REG_QWORD, extra));
}

DWORD CRegistryWrapper::SetValue(HKEY root, const std::wstring& subkey, const std::wstring& name, const void* data,
                                 DWORD size, DWORD type, REGSAM extra) {
  return outcome(set_value(root, subkey.c_str(), name.c_str(), data, size, type, extra));
}

DWORD CRegistryWrapper::SetString(HKEY root, const std::wstring& subkey, const std::wstring& name,
                                  const std::wstring& text, DWORD type, REGSAM extra) {
  return outcome(set_string(root, subkey.c_str(), name.c_str(), text, type, extra));
}

DWORD CRegistryWrapper::DeleteKey(HKEY root, const std::wstring& subkey, REGSAM extra) {
  // An empty subkey reaches delete_key_tree as an empty string and is refused with
  // ERROR_INVALID_PARAMETER.
  return outcome(delete_key_tree(root, subkey.c_str(), extra));
}

DWORD CRegistryWrapper::EnumKeys(HKEY root, const std::wstring& subkey, std::vector<std::wstring>& names,
                                 REGSAM extra) {
  return outcome(enum_subkeys(root, subkey.c_str(), names, extra));
}

DWORD CRegistryWrapper::QueryValue(HKEY root, const std::wstring& subkey, const std::wstring& name,
                                   std::vector<BYTE>& data, DWORD* type, REGSAM extra) {
  return outcome(query_value(root, subkey.c_str(), name.c_str(), data, type, extra));
}

DWORD CRegistryWrapper::GetMultiString(HKEY root, const std::wstring& subkey, const std::wstring& name,
                                       std::vector<std::wstring>& strings, REGSAM extra) {
  // A repaired REG_MULTI_SZ returns 0 here because the helper returns true; its ERROR_INVALID_DATA
  // survives only in GetLastError.
  return outcome(get_multi_string(root, subkey.c_str(), name.c_str(), strings, extra));
}

DWORD CRegistryWrapper::GetQword(HKEY root, const std::wstring& subkey, const std::wstring& name, uint64_t* value,
                                 REGSAM extra) {
  return outcome(get_qword(root, subkey.c_str(), name.c_str(), value, extra));
}

DWORD CRegistryWrapper::GetDword(HKEY root, const std::wstring& subkey, const std::wstring& name, DWORD* value,
                                 REGSAM extra) {
  return outcome(get_dword(root, subkey.c_str(), name.c_str(), value, extra));
}

DWORD CRegistryWrapper::GetString(HKEY root, const std::wstring& subkey, const std::wstring& name,
                                  std::wstring& text, REGSAM extra) {
  return outcome(get_string(root, subkey.c_str(), name.c_str(), text, extra));
}

DWORD CRegistryWrapper::EnumValues(HKEY root, const std::wstring& subkey, std::vector<value_entry>& values,
                                   REGSAM extra) {
  return outcome(enum_values(root, subkey.c_str(), values, extra));
}

DWORD CRegistryWrapper::DeleteValue(HKEY root, const std::wstring& subkey, const std::wstring& name, REGSAM extra) {
  // An empty subkey is refused rather than deleting a value directly under root.
  if (!root || subkey.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  HKEY key = nullptr;
  // The key is opened for value writes only; a missing key returns the open's error.
  LSTATUS rc = RegOpenKeyExW(root, subkey.c_str(), 0, KEY_SET_VALUE | extra, &key);
  if (rc == ERROR_SUCCESS) {
    rc = RegDeleteValueW(key, name.c_str());
    RegCloseKey(key);
  }
  // The last error gets the same code that is returned, as with the helpers.
  SetLastError(static_cast<DWORD>(rc));
  return static_cast<DWORD>(rc);
}

// value_name stays a pointer so that null asks only whether the key exists.
bool CRegistryWrapper::Exists(HKEY root, const std::wstring& subkey, const wchar_t* value_name, REGSAM extra) {
  return exists(root, subkey.c_str(), value_name, extra);
}

}  // namespace tyk::registry
