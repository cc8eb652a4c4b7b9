// WinHttpCrackUrl: splits an http or https URL into its parts.
#include <winhttp.h>

#include <cwchar>
#include <string_view>

#include "internal.h"
#include "kq/machine/text.h"

using namespace kq::win32;

namespace {

// Splits an http or https URL into scheme, host, port, user name, password, path and extra
// information, the way WinHttpCrackUrl reports them. Each part is first found as a Part, a pointer
// and length into the caller's URL, and nothing is copied while the URL is being parsed. hand_out
// then gives each part to the caller in the mode its length and pointer fields ask for. The parts
// are written into a copy of the caller's URL_COMPONENTS, and that copy replaces the caller's
// structure only if every part fits. On failure only the length fields are copied back.
struct Part {
  const wchar_t* text = nullptr;
  size_t length = 0;
};

// Hands a part out the way the caller asked: not at all, as a pointer into the URL, or
// as a terminated copy into its buffer.
bool hand_out(const Part& part, LPWSTR& pointer, DWORD& length) {
  // A length of zero means the caller does not want this part, so its pointer and length stay
  // untouched.
  if (length == 0) return true;
  if (!pointer) {
    pointer = part.length ? const_cast<LPWSTR>(part.text) : nullptr;
    length = static_cast<DWORD>(part.length);
    return true;
  }
  // The buffer must also hold the terminator. For example, a 11-character host with a buffer of 8
  // sets length to 12 and fails.
  if (part.length + 1 > length) {
    length = static_cast<DWORD>(part.length + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::wmemcpy(pointer, part.text ? part.text : L"", part.length);
  pointer[part.length] = 0;
  // On success the length excludes the terminator, while on failure it includes it.
  length = static_cast<DWORD>(part.length);
  return true;
}

}  // namespace

extern "C" {

BOOL WINAPI WinHttpCrackUrl(LPCWSTR url, DWORD url_length, DWORD flags, LPURL_COMPONENTS out) {
  // Any flag other than ICU_REJECT_USERPWD is rejected.
  if (!url || !out || out->dwStructSize != sizeof(URL_COMPONENTS) || (flags & ~ICU_REJECT_USERPWD))
    return fail(ERROR_INVALID_PARAMETER);
  // A url_length of zero means the URL is terminated and its length is measured.
  const std::wstring_view text(url, url_length ? url_length : std::wcslen(url));

  const size_t scheme_end = text.find(L"://");
  if (scheme_end == std::wstring_view::npos) return fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  const std::wstring_view scheme = text.substr(0, scheme_end);
  INTERNET_SCHEME number;
  INTERNET_PORT port;
  // The scheme is compared without regard to case. Its default port stands unless the authority
  // names one.
  if (kq::text::iequals(scheme, L"http")) {
    number = INTERNET_SCHEME_HTTP;
    port = INTERNET_DEFAULT_HTTP_PORT;
  } else if (kq::text::iequals(scheme, L"https")) {
    number = INTERNET_SCHEME_HTTPS;
    port = INTERNET_DEFAULT_HTTPS_PORT;
  } else {
    return fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  }

  // The authority runs to the first "/", "?" or "#".
  const size_t authority_begin = scheme_end + 3;
  size_t authority_end = text.find_first_of(L"/?#", authority_begin);
  if (authority_end == std::wstring_view::npos) authority_end = text.size();
  std::wstring_view authority = text.substr(authority_begin, authority_end - authority_begin);
  Part user, password;
  // The last "@" ends the login, so "a@b@host" gives the user "a@b". Within the login the first
  // ":" ends the user name, so the password may itself contain ":".
  if (size_t at = authority.rfind(L'@'); at != std::wstring_view::npos) {
    if (flags & ICU_REJECT_USERPWD) return fail(ERROR_WINHTTP_INVALID_URL);
    std::wstring_view login = authority.substr(0, at);
    size_t colon = login.find(L':');
    user = {login.data(), colon == std::wstring_view::npos ? login.size() : colon};
    if (colon != std::wstring_view::npos) password = {login.data() + colon + 1, login.size() - colon - 1};
    authority.remove_prefix(at + 1);
  }
  // A port follows the last ":" outside the brackets of an IPv6 literal.
  const size_t bracket = authority.rfind(L']');
  // For "[::1]" the last ":" (3) lies before "]" (4), so there is no port. For "[::1]:8080" it
  // lies after, and "8080" is the port.
  size_t colon = authority.rfind(L':');
  if (colon != std::wstring_view::npos && bracket != std::wstring_view::npos && colon < bracket)
    colon = std::wstring_view::npos;
  std::wstring_view host = authority.substr(0, colon);
  if (colon != std::wstring_view::npos) {
    std::wstring_view digits = authority.substr(colon + 1);
    // Five digits at most keep value below 100000, so it cannot overflow before the 65535 check.
    // "host:" with no digits fails.
    if (digits.empty() || digits.size() > 5) return fail(ERROR_WINHTTP_INVALID_URL);
    unsigned value = 0;
    for (wchar_t c : digits) {
      if (c < L'0' || c > L'9') return fail(ERROR_WINHTTP_INVALID_URL);
      value = value * 10 + static_cast<unsigned>(c - L'0');
    }
    if (value > 65535) return fail(ERROR_WINHTTP_INVALID_URL);
    port = static_cast<INTERNET_PORT>(value);
  }
  // An authority such as ":80" or "user@" leaves an empty host, which fails.
  if (host.empty()) return fail(ERROR_WINHTTP_INVALID_URL);

  // The path runs to "?" or "#"; the extra information from there to the end.
  size_t extra_begin = text.find_first_of(L"?#", authority_end);
  if (extra_begin == std::wstring_view::npos) extra_begin = text.size();
  // The order matches the hand_out calls below.
  const Part parts[] = {
      {text.data(), scheme.size()},
      {host.data(), host.size()},
      user,
      password,
      {text.data() + authority_end, extra_begin - authority_end},
      {text.data() + extra_begin, text.size() - extra_begin},
  };
  URL_COMPONENTS result = *out;
  result.nScheme = number;
  result.nPort = port;
  // The calls stop at the first part that does not fit, so the lengths of the parts after it are
  // returned as the caller passed them.
  if (!hand_out(parts[0], result.lpszScheme, result.dwSchemeLength) ||
      !hand_out(parts[1], result.lpszHostName, result.dwHostNameLength) ||
      !hand_out(parts[2], result.lpszUserName, result.dwUserNameLength) ||
      !hand_out(parts[3], result.lpszPassword, result.dwPasswordLength) ||
      !hand_out(parts[4], result.lpszUrlPath, result.dwUrlPathLength) ||
      !hand_out(parts[5], result.lpszExtraInfo, result.dwExtraInfoLength)) {
    // The sizes needed are reported; nothing else changes.
    out->dwSchemeLength = result.dwSchemeLength;
    out->dwHostNameLength = result.dwHostNameLength;
    out->dwUserNameLength = result.dwUserNameLength;
    out->dwPasswordLength = result.dwPasswordLength;
    out->dwUrlPathLength = result.dwUrlPathLength;
    out->dwExtraInfoLength = result.dwExtraInfoLength;
    return FALSE;
  }
  *out = result;
  // Success clears the last error.
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // extern "C"
