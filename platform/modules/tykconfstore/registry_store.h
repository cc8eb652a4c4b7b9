// Registry-backed paths: "registry://LocalMachine/<section>/<key>" is the value <key> of
// HKEY_LOCAL_MACHINE\SOFTWARE\Zentu Software\<section> ("/" in the section separating
// subkeys), "registry://CurrentUser/..." the same under HKEY_CURRENT_USER. The 32-bit view
// is used in every process, so the tools see what the 32-bit service sees. REG_DWORD is a
// 32-bit value, REG_QWORD a 64-bit one, REG_SZ and REG_EXPAND_SZ (expanded) a text,
// REG_MULTI_SZ a text list; other types answer ERROR_INVALID_DATA.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "settings_path.h"
#include "store_format.h"

namespace tyk::confstore {

int32_t registry_get(const property_name& name, value& out);
int32_t registry_set(const property_name& name, const value& v);

// Whether a change of the registry as the machine's change log names it (the key's full
// path, upper-cased; the value name, or `deleted` when the key and its subtree went)
// touches the value `name`, or, with `below`, any value under the section of `name`.
bool registry_change_touches(const property_name& name, bool below, std::wstring_view key_path,
                             std::wstring_view value_name, bool deleted);

}  // namespace tyk::confstore
