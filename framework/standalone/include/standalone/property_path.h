// Settings paths on the program's side: the parser and the path objects' members (the
// objects themselves are the SDK's, tyk/settings/property_path.h, as the settings module
// reads them), the parser's error, and two small helpers that live beside them.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

#include "exceptions/exceptions.h"
#include "tyk/settings/property_path.h"

namespace tyk::exceptions {

// The parser's error.
class property_error : public error {
 public:
  using error::error;
};

}  // namespace tyk::exceptions

namespace tyk::settings_lite {

// Scheme, tree, section and key of a text: the key is the last segment behind the tree,
// the section everything between (with its "/"). A text without "://" gives empty parts;
// an empty text throws tyk::exceptions::property_error "attempted to parse an empty path".
PathParts ParsePath(const std::wstring& path);

}  // namespace tyk::settings_lite

namespace tyk::settings {

// The module's string property of a path text; the module's status (0: read).
int32_t GetStringProperty(const wchar_t* path, std::wstring* value);

}  // namespace tyk::settings

namespace tyk::time {

// 100-ns intervals since 1 January 1601.
FILETIME unix_seconds_to_file_time(const uint64_t& seconds);

}  // namespace tyk::time
