/*
 * Converts between URL text and UrlBuilder's parts. CrackUrl hands wide text to WinHttpCrackUrl
 * and copies the scheme, host, path and query it points at into UTF-8 strings, storing a port that
 * equals its scheme's default as 0. ToString and GetPort read the parts back, restoring the
 * leading "/" and the default port. AddQueryParam and UrlEncode grow the query with
 * percent-encoded pairs.
 */
#include "net/url_builder.h"

#include <windows.h>
#include <winhttp.h>

#include "exceptions/exceptions.h"
#include "utils/string_conv.h"

namespace tyk::net {

namespace {

// Case-insensitive, so "HTTPS" and "Https" both match "https".
bool scheme_is(const std::string& scheme, const char* name) {
  return nocase::compare(scheme.c_str(), name) == 0;
}

// A part the cracker pointed at, as UTF-8.
std::string part(const wchar_t* text, DWORD length) {
  // A null pointer or a zero length gives an empty string, as for a URL with no path or no extra
  // information.
  return text && length ? to_narrow(text, static_cast<int>(length)) : std::string();
}

}  // namespace

void CrackUrl(const std::wstring& text, UrlBuilder& url) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // Pointers into the text are asked for by a non-zero length and a null pointer.
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(text.c_str(), 0, 0, &parts))
    throw tyk::exceptions::error(ERROR_INVALID_PARAMETER, "Unable to crack the URL '%ls' into components!",
                                 text.c_str());
  if (!parts.lpszScheme || parts.dwSchemeLength == 0)
    throw tyk::exceptions::error(ERROR_INVALID_PARAMETER,
                                 "Unable to crack the URL '%ls' into components! Scheme is missing.", text.c_str());
  UrlBuilder result;
  result.scheme = part(parts.lpszScheme, parts.dwSchemeLength);
  if (!parts.lpszHostName || parts.dwHostNameLength == 0)
    throw tyk::exceptions::error(ERROR_INVALID_PARAMETER,
                                 "Unable to crack the URL '%ls' into components! Hostname is missing.", text.c_str());
  result.host = part(parts.lpszHostName, parts.dwHostNameLength);
  const bool default_port = (parts.nScheme == INTERNET_SCHEME_HTTP && parts.nPort == INTERNET_DEFAULT_HTTP_PORT) ||
                            (parts.nScheme == INTERNET_SCHEME_HTTPS && parts.nPort == INTERNET_DEFAULT_HTTPS_PORT);
  result.port = default_port ? 0 : parts.nPort;
  result.path = part(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The extra information runs from "?" or "#" to the end: the query is what lies
  // between "?" and "#".
  const std::string extra = part(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // Worked cases: "?a=1#top" gives "a=1"; "?a=1" also gives "a=1", because find returns npos and
  // npos - 1 still reaches the end; "#top" and a lone "?" leave the query empty.
  if (extra.size() > 1 && extra[0] != '#') result.query = extra.substr(1, extra.find('#') - 1);
  url = std::move(result);
}

void CrackUrl(const std::string& text, UrlBuilder& url) { CrackUrl(to_wide(text), url); }

std::string UrlBuilder::ToString() const {
  std::string text = scheme_is(scheme, "https") ? "https://" : "http://";
  text += host;
  if (port != 0) text += ":" + std::to_string(port);
  if (path.empty() || path[0] != '/') text += "/";
  text += path;
  if (!query.empty()) text += "?" + query;
  return text;
}

uint16_t UrlBuilder::GetPort() const {
  if (port != 0) return port;
  if (scheme_is(scheme, "http")) return INTERNET_DEFAULT_HTTP_PORT;
  if (scheme_is(scheme, "https")) return INTERNET_DEFAULT_HTTPS_PORT;
  return 0;
}

void UrlBuilder::AddQueryParam(const std::string& key, const std::string& value) {
  if (!query.empty()) query += "&";
  // Example: query "a=1", key "b c" and value "&" give "a=1&b%20c=%26".
  query += UrlEncode(key) + "=" + UrlEncode(value);
}

std::string UrlEncode(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble comes first, then the low one: the space byte 0x20 becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace tyk::net
