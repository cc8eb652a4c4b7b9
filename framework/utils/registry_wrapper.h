// The registry helpers behind an interface, for components that take the registry as an
// object. Stateless; every method forwards to tyk::registry and returns 0 on success,
// otherwise the Win32 code of the failure (Exists returns its bool).
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utils/registry.h"

namespace tyk::registry {

// The registry operations as an overridable interface, so a component can be handed another
// implementation in place of CRegistryWrapper. Each method takes the root, a subkey relative to it
// and the view bits in extra, which are OR-ed into the key's access.
class IRegistryWrapper {
 public:
  virtual ~IRegistryWrapper() = default;
  // Set methods create the subkey path when it is missing before they write.
  virtual DWORD SetDword(HKEY root, const std::wstring& subkey, const std::wstring& name, DWORD value,
                         REGSAM extra) = 0;
  virtual DWORD SetQword(HKEY root, const std::wstring& subkey, const std::wstring& name, uint64_t value,
                         REGSAM extra) = 0;
  // data may be null only when size is 0; size is in bytes.
  virtual DWORD SetValue(HKEY root, const std::wstring& subkey, const std::wstring& name, const void* data,
                         DWORD size, DWORD type, REGSAM extra) = 0;
  // type must be REG_SZ or REG_EXPAND_SZ; the text is stored up to its first NUL, plus one
  // terminator.
  virtual DWORD SetString(HKEY root, const std::wstring& subkey, const std::wstring& name, const std::wstring& text,
                          DWORD type, REGSAM extra) = 0;
  // Removes the subkey and all its descendants; an empty subkey is refused, so a root is never
  // deleted.
  virtual DWORD DeleteKey(HKEY root, const std::wstring& subkey, REGSAM extra) = 0;
  // names is cleared only once the key opens, so a failed open leaves the caller's contents in
  // place.
  virtual DWORD EnumKeys(HKEY root, const std::wstring& subkey, std::vector<std::wstring>& names, REGSAM extra) = 0;
  // type may be null when only the bytes are wanted.
  virtual DWORD QueryValue(HKEY root, const std::wstring& subkey, const std::wstring& name, std::vector<BYTE>& data,
                           DWORD* type, REGSAM extra) = 0;
  // A value whose byte count is odd is repaired and still returns 0; only GetLastError then shows
  // ERROR_INVALID_DATA.
  virtual DWORD GetMultiString(HKEY root, const std::wstring& subkey, const std::wstring& name,
                               std::vector<std::wstring>& strings, REGSAM extra) = 0;
  // Get methods require the exact type and size, and leave the out parameter untouched on failure.
  virtual DWORD GetQword(HKEY root, const std::wstring& subkey, const std::wstring& name, uint64_t* value,
                         REGSAM extra) = 0;
  virtual DWORD GetDword(HKEY root, const std::wstring& subkey, const std::wstring& name, DWORD* value,
                         REGSAM extra) = 0;
  // REG_EXPAND_SZ values come back with their environment references expanded.
  virtual DWORD GetString(HKEY root, const std::wstring& subkey, const std::wstring& name, std::wstring& text,
                          REGSAM extra) = 0;
  virtual DWORD EnumValues(HKEY root, const std::wstring& subkey, std::vector<value_entry>& values, REGSAM extra) = 0;
  virtual DWORD DeleteValue(HKEY root, const std::wstring& subkey, const std::wstring& name, REGSAM extra) = 0;
  // Returns false both when the key or value is missing (last error 0) and on other failures
  // (their code kept), so GetLastError tells the two apart.
  virtual bool Exists(HKEY root, const std::wstring& subkey, const wchar_t* value_name, REGSAM extra) = 0;
};

// The implementation backed by the live registry. It has no members, so one instance can be shared
// among callers.
class CRegistryWrapper : public IRegistryWrapper {
 public:
  DWORD SetDword(HKEY root, const std::wstring& subkey, const std::wstring& name, DWORD value, REGSAM extra) override;
  DWORD SetQword(HKEY root, const std::wstring& subkey, const std::wstring& name, uint64_t value,
                 REGSAM extra) override;
  DWORD SetValue(HKEY root, const std::wstring& subkey, const std::wstring& name, const void* data, DWORD size,
                 DWORD type, REGSAM extra) override;
  DWORD SetString(HKEY root, const std::wstring& subkey, const std::wstring& name, const std::wstring& text,
                  DWORD type, REGSAM extra) override;
  DWORD DeleteKey(HKEY root, const std::wstring& subkey, REGSAM extra) override;
  DWORD EnumKeys(HKEY root, const std::wstring& subkey, std::vector<std::wstring>& names, REGSAM extra) override;
  DWORD QueryValue(HKEY root, const std::wstring& subkey, const std::wstring& name, std::vector<BYTE>& data,
                   DWORD* type, REGSAM extra) override;
  DWORD GetMultiString(HKEY root, const std::wstring& subkey, const std::wstring& name,
                       std::vector<std::wstring>& strings, REGSAM extra) override;
  DWORD GetQword(HKEY root, const std::wstring& subkey, const std::wstring& name, uint64_t* value,
                 REGSAM extra) override;
  DWORD GetDword(HKEY root, const std::wstring& subkey, const std::wstring& name, DWORD* value, REGSAM extra) override;
  DWORD GetString(HKEY root, const std::wstring& subkey, const std::wstring& name, std::wstring& text,
                  REGSAM extra) override;
  DWORD EnumValues(HKEY root, const std::wstring& subkey, std::vector<value_entry>& values, REGSAM extra) override;
  // Removes one value; a null root or an empty subkey is ERROR_INVALID_PARAMETER.
  DWORD DeleteValue(HKEY root, const std::wstring& subkey, const std::wstring& name, REGSAM extra) override;
  bool Exists(HKEY root, const std::wstring& subkey, const wchar_t* value_name, REGSAM extra) override;
};

}  // namespace tyk::registry
