// The machine's proxy setting: what WinHTTP's default and automatic proxy access use.
// A text "host:port" in HKLM (64-bit view); none when the value is missing or empty.
#pragma once

namespace kq::machine::proxy {

inline constexpr const wchar_t* kKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
inline constexpr const wchar_t* kValue = L"WinHttpProxy";

}  // namespace kq::machine::proxy
