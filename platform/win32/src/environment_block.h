// The environment Windows gives a user's processes.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kq::win32 {

// Variables in order of definition, names unique: the image's process variables,
// COMPUTERNAME, then for a user (user_sid not empty) USERNAME and the profile folders
// from the machine's users, the system environment of the registry, the user's
// Environment and Volatile Environment keys (REG_EXPAND_SZ values expanded as they are
// read). Without a user: the system variables only.
std::vector<std::pair<std::wstring, std::wstring>> machine_environment(const std::wstring& user_sid);

// %NAME% replaced by what lookup finds; an unknown or empty name stays as written, both
// its % included ("%%" is an empty name), and the text goes on after it, as
// ExpandEnvironmentStrings does.
std::wstring expand_variables(std::wstring_view text,
                              const std::function<bool(std::wstring_view name, std::wstring* value)>& lookup);

}  // namespace kq::win32
