// URLs held as their parts, split with the Windows URL cracker and composed back to text.
#pragma once
#include <cstdint>
#include <string>

namespace tyk::net {

// A URL as scheme, host, port, path and query (UTF-8). Copyable.
struct UrlBuilder {
  std::string scheme;  // as written, without "://"
  std::string host;
  uint16_t port = 0;   // 0: the scheme's default
  std::string path;    // as written; begins with "/" when the URL had one; may be empty
  std::string query;   // after "?", without the "?" and any fragment

  // "https://" for the scheme https (in any case), else "http://"; then host, ":port"
  // when the port is not 0, "/" unless the path begins with one, the path, "?query".
  std::string ToString() const;
  // The port, else 80 for http and 443 for https (in any case), else 0.
  uint16_t GetPort() const;
  // Appends "key=value" (both percent-encoded), after "&" when the query is not empty.
  void AddQueryParam(const std::string& key, const std::string& value);
};

// Splits a URL with WinHttpCrackUrl; a default port of its scheme is kept as 0 and a
// fragment is dropped. Throws tyk::exceptions::error (code 87) when the text cannot be
// split or has no scheme or host; `url` is then left as it was.
void CrackUrl(const std::wstring& text, UrlBuilder& url);
void CrackUrl(const std::string& text, UrlBuilder& url);  // UTF-8

// Percent-encodes every byte but letters, digits and "-._~" (upper-case hex digits).
std::string UrlEncode(const std::string& bytes);

}  // namespace tyk::net
