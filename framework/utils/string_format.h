// printf-style formatting into std::string (UTF-8) and std::wstring, with the Windows C
// runtime's rules: in a narrow format "%ls", "%ws", "%S", "%lc" and "%C" take wide
// arguments, which come out as UTF-8 (widths and precisions count its bytes); in a wide
// format "%s" and "%ls" take a wide string and "%hs" and "%S" a narrow one. "%I64d",
// "%I32u" and "%Iu" are understood, and "l" on integers is 32-bit.
#pragma once
#include <cstdarg>
#include <string>

// Replaces `out` with the formatted text and returns it; a null or empty format, or one
// that formats to nothing or fails, leaves `out` empty.
std::string& string_format(std::string& out, const char* format, ...);
std::string& string_vformat(std::string& out, const char* format, va_list arguments);

std::wstring& wstring_format(std::wstring& out, const wchar_t* format, ...);
std::wstring& wstring_vformat(std::wstring& out, const wchar_t* format, va_list arguments);
