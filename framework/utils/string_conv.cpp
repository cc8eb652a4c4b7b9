/*
 * Converts text between UTF-16 and code-page byte strings with the Win32 conversion calls, and
 * compares and searches text without regard to case. Each conversion first resolves its length
 * with resolve_length, then sizes the output with one call and fills it with a second. Lengths
 * exclude the terminating zero, so results carry none. The nocase functions take a fast path for
 * the classic locale returned by default_locale; otherwise they lower each character through the
 * locale's ctype facet.
 */
#include "utils/string_conv.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <stdexcept>

namespace {

// Resolves a length argument: -1 measures up to the zero (a null text being empty); a
// null text with any other non-zero length, or a negative length, is refused.
template <class C, class Measure>
int resolve_length(const C* text, int length, Measure measure, const char* error) {
  // Example: ("abc", -1) gives 3; (nullptr, -1) gives 0; (nullptr, 2) throws.
  if (length == -1) return text ? static_cast<int>(measure(text)) : 0;
  if (length < -1 || (!text && length != 0)) throw std::invalid_argument(error);
  return length;
}

}  // namespace

template <>
std::wstring to_wide<char>(const char* text, int length, unsigned code_page) {
  length = resolve_length(text, length, std::strlen, "to_wide<char> invalid arguments");
  if (length == 0) return {};
  // The sizing call and the filling call get the same explicit length, so the output holds exactly
  // the converted characters. A zero result means failure.
  int needed = MultiByteToWideChar(code_page, 0, text, length, nullptr, 0);
  if (needed <= 0) throw std::runtime_error("to_wide<char>::MultiByteToWideChar");
  std::wstring out(static_cast<size_t>(needed), L'\0');
  if (MultiByteToWideChar(code_page, 0, text, length, out.data(), needed) <= 0)
    throw std::runtime_error("to_wide<char>::MultiByteToWideChar");
  return out;
}

template <>
std::wstring to_wide<wchar_t>(const wchar_t* text, int length, unsigned) {
  length = resolve_length(text, length, std::wcslen, "to_wide<wchar_t> invalid arguments");
  if (length == 0) return {};
  return std::wstring(text, static_cast<size_t>(length));
}

template <>
std::string to_narrow<wchar_t>(const wchar_t* text, int length, unsigned code_page) {
  length = resolve_length(text, length, std::wcslen, "to_narrow<wchar_t> invalid arguments");
  if (length == 0) return {};
  // UTF-7, UTF-8 and the other code pages from 50001 up take no flags.
  DWORD flags = code_page < 50001 ? WC_NO_BEST_FIT_CHARS : 0;
  // A null default character and used-flag pointer let the call use its own replacement character
  // without reporting it.
  int needed = WideCharToMultiByte(code_page, flags, text, length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) throw std::runtime_error("to_narrow<wchar_t>::WideCharToMultiByte");
  std::string out(static_cast<size_t>(needed), '\0');
  if (WideCharToMultiByte(code_page, flags, text, length, out.data(), needed, nullptr, nullptr) <= 0)
    throw std::runtime_error("to_narrow<wchar_t>::WideCharToMultiByte");
  return out;
}

template <>
std::string to_narrow<char>(const char* text, int length, unsigned source_code_page, unsigned target_code_page) {
  // Same code page: a plain copy of the bytes, with no validation.
  if (source_code_page == target_code_page) {
    length = resolve_length(text, length, std::strlen, "to_narrow<char> invalid arguments");
    return length ? std::string(text, static_cast<size_t>(length)) : std::string();
  }
  // Different code pages: source page to UTF-16, then UTF-16 to the target page.
  std::wstring wide = to_wide<char>(text, length, source_code_page);
  return to_narrow<wchar_t>(wide.data(), static_cast<int>(wide.size()), target_code_page);
}

std::wstring to_wide(const std::string& text) {
  // Both convenience overloads use CP_UTF8 in either direction and cast the size to int.
  return to_wide<char>(text.data(), static_cast<int>(text.size()), CP_UTF8);
}

std::string to_narrow(const std::wstring& text) {
  return to_narrow<wchar_t>(text.data(), static_cast<int>(text.size()), CP_UTF8);
}

namespace nocase {

const std::locale& default_locale() {
  // Bound once to the classic locale; the == tests below compare against it.
  static const std::locale& classic = std::locale::classic();
  return classic;
}

namespace {

// After equal first n characters: a prefix compare that covered its whole count, or two
// texts of one length, are equal; otherwise the shorter text is the smaller.
int compare_tail(size_t left_length, size_t right_length, size_t max_count) {
  // Example: "abc" against "abcd" gives 0 with max_count 3 and -1 with npos.
  if (max_count <= std::min(left_length, right_length) || left_length == right_length) return 0;
  return left_length < right_length ? -1 : 1;
}

}  // namespace

int compare(const char* left, const char* right, size_t left_length, size_t right_length, size_t max_count,
            const std::locale& locale) {
  if (!left) throw std::invalid_argument("nocase::compare left nullparam");
  if (!right) throw std::invalid_argument("nocase::compare right nullparam");
  if (left_length == npos) left_length = std::strlen(left);
  if (right_length == npos) right_length = std::strlen(right);
  // n never exceeds either length or max_count, so the loops read within both texts.
  size_t n = std::min({left_length, right_length, max_count});
  if (locale == default_locale()) {
    // ASCII folding only; bytes compare as signed, so 0x80 and above sort first.
    auto fold = [](char c) { return static_cast<signed char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    for (size_t i = 0; i < n; ++i) {
      signed char a = fold(left[i]), b = fold(right[i]);
      if (a != b) return a < b ? -1 : 1;
    }
  } else {
    const auto& ct = std::use_facet<std::ctype<char>>(locale);
    for (size_t i = 0; i < n; ++i) {
      auto a = static_cast<signed char>(ct.tolower(left[i])), b = static_cast<signed char>(ct.tolower(right[i]));
      if (a != b) return a < b ? -1 : 1;
    }
  }
  return compare_tail(left_length, right_length, max_count);
}

int compare(const wchar_t* left, const wchar_t* right, size_t left_length, size_t right_length, size_t max_count,
            const std::locale& locale) {
  if (!left) throw std::invalid_argument("nocase::compare left nullparam");
  if (!right) throw std::invalid_argument("nocase::compare right nullparam");
  if (left_length == npos) left_length = std::wcslen(left);
  if (right_length == npos) right_length = std::wcslen(right);
  size_t n = std::min({left_length, right_length, max_count});
  if (locale == default_locale()) {
    if (n) {
      // CompareStringW returns CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN; subtracting
      // CSTR_EQUAL maps these to negative, zero and positive.
      int r = CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, left, static_cast<int>(n), right,
                             static_cast<int>(n)) - CSTR_EQUAL;
      if (r) return r < 0 ? -1 : 1;
    }
  } else {
    const auto& ct = std::use_facet<std::ctype<wchar_t>>(locale);
    for (size_t i = 0; i < n; ++i) {
      // Compared as unsigned, unlike the char overload's signed bytes.
      auto a = static_cast<unsigned>(ct.tolower(left[i])), b = static_cast<unsigned>(ct.tolower(right[i]));
      if (a != b) return a < b ? -1 : 1;
    }
  }
  return compare_tail(left_length, right_length, max_count);
}

ptrdiff_t find(const std::wstring& text, const std::wstring& needle, const std::locale& locale) {
  // An empty needle matches at 0, as std::wstring::find does.
  if (needle.empty()) return 0;
  if (text.empty() || text.size() < needle.size()) return -1;
  // The scan's candidates: positions whose character is the needle's first, both lowered.
  std::wstring lowered = text;
  // A zero-terminated two-element array, so CharLowerW treats it as a string and lowers it in
  // place.
  wchar_t first[2] = {needle[0], 0};
  if (locale == default_locale()) {
    CharLowerW(lowered.data());
    CharLowerW(first);
  } else {
    const auto& facet = std::use_facet<std::ctype<wchar_t>>(locale);
    facet.tolower(lowered.data(), lowered.data() + lowered.size());
    first[0] = facet.tolower(first[0]);
  }
  // Only positions whose lowered character equals the needle's lowered first character get the
  // full compare, which checks needle.size() characters on both sides.
  for (size_t at = 0; at + needle.size() <= text.size(); ++at)
    if (lowered[at] == first[0] &&
        compare(text.c_str() + at, needle.c_str(), needle.size(), needle.size(), npos, locale) == 0)
      return static_cast<ptrdiff_t>(at);
  return -1;
}

}  // namespace nocase
