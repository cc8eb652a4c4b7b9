// Conversions between UTF-8 (or another code page) narrow text and wide text, and the
// case-insensitive compare used by the framework's name lookups.
//
// A length of -1 means "up to the terminating zero"; any other length is a count of
// code units and the text need not be terminated. Failures throw std::invalid_argument
// (bad arguments) or std::runtime_error (the Windows conversion failed).
#pragma once
#include <cstddef>
#include <locale>
#include <string>
#include <string_view>

// Narrow text of `code_page` to wide text.
template <class C>
std::wstring to_wide(const C* text, int length = -1, unsigned code_page = 65001 /* UTF-8 */);
template <>
std::wstring to_wide<char>(const char* text, int length, unsigned code_page);
// Copies wide text (the code page is ignored).
template <>
std::wstring to_wide<wchar_t>(const wchar_t* text, int length, unsigned code_page);

// Wide text to narrow text of `code_page`.
template <class C>
std::string to_narrow(const C* text, int length = -1, unsigned code_page = 65001 /* UTF-8 */);
template <>
std::string to_narrow<wchar_t>(const wchar_t* text, int length, unsigned code_page);
// Recodes narrow text from one code page to another (a copy when they are equal).
template <class C>
std::string to_narrow(const C* text, int length, unsigned source_code_page, unsigned target_code_page);
template <>
std::string to_narrow<char>(const char* text, int length, unsigned source_code_page, unsigned target_code_page);

// Whole strings, UTF-8 on the narrow side.
std::wstring to_wide(const std::string& text);
std::string to_narrow(const std::wstring& text);

namespace nocase {

inline constexpr size_t npos = static_cast<size_t>(-1);

// The classic locale, for which the compares take their fast paths.
const std::locale& default_locale();

// -1, 0 or 1. Lengths may be npos (up to the zero); max_count npos means no limit.
// Throws std::invalid_argument for a null text.
int compare(const char* left, const char* right, size_t left_length = npos, size_t right_length = npos,
            size_t max_count = npos, const std::locale& locale = default_locale());
int compare(const wchar_t* left, const wchar_t* right, size_t left_length = npos, size_t right_length = npos,
            size_t max_count = npos, const std::locale& locale = default_locale());

// The first position of the needle in the text without regard to case; 0 for an empty
// needle, -1 when absent (or the text is empty or shorter than the needle).
ptrdiff_t find(const std::wstring& text, const std::wstring& needle, const std::locale& locale = default_locale());

}  // namespace nocase
