// Text conversions of the machine layer: UTF-8 for the database, UTF-16LE for what
// Windows stores, wchar_t (UTF-32 here) for the API, and Windows-like case folding.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace kq::text {

// Invalid sequences become U+FFFD; *valid (when given) reports whether there were none.
std::wstring from_utf8(std::string_view s, bool* valid = nullptr);
std::string to_utf8(std::wstring_view s);
// UTF-16LE bytes (surrogate pairs for characters above U+FFFF).
std::string to_utf16le(std::wstring_view s);
std::wstring from_utf16le(const void* bytes, size_t byte_count);

// Case folding the way Windows compares names: upper-case mapping, independent of the
// process locale.
wchar_t upper(wchar_t c);
wchar_t lower(wchar_t c);
std::wstring upper(std::wstring_view s);
std::wstring lower(std::wstring_view s);
bool iequals(std::wstring_view a, std::wstring_view b);
// Ordinal compare of the upper-cased texts: <0, 0, >0.
int icompare(std::wstring_view a, std::wstring_view b);
std::string upper_utf8(std::string_view s);

// Windows wildcard match ("*" and "?", case-insensitive), as FindFirstFile uses it.
bool wildcard_match(std::wstring_view pattern, std::wstring_view name);

}  // namespace kq::text
