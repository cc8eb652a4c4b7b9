// Power schemes as the PowrProf stand-in reads them, shared by the power status and
// the scheme functions. Every function works inside the caller's transaction.
#pragma once
#include <powrprof.h>

#include <optional>
#include <string>
#include <string_view>

#include "kq/machine/db.h"

namespace kq::win32::power {

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case, the form of the registry's keys.
std::wstring guid_text(const GUID& g);
// Accepts the form above, with or without braces, in either case.
bool parse_guid(std::wstring_view s, GUID* out);

// The active scheme; nullopt when the machine has none.
std::optional<GUID> active_scheme(machine::Connection& c);
// The value index of a setting of a scheme, as PowerRead*ValueIndex answers it.
DWORD read_index(machine::Connection& c, const GUID& scheme, const GUID& subgroup, const GUID& setting, bool ac,
                 DWORD* out);
// The value of a setting in the active scheme for a power source.
std::optional<DWORD> active_value(machine::Connection& c, const GUID& subgroup, const GUID& setting, bool ac);
// The personality of a scheme (GUID_MAX_POWER_SAVINGS, GUID_MIN_POWER_SAVINGS or
// GUID_TYPICAL_POWER_SAVINGS).
GUID personality(machine::Connection& c, const GUID& scheme);

}  // namespace kq::win32::power
