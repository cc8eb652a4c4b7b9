/*
 * Implements the header map whose ordering ignores case, so every lookup, insert and exclusion
 * treats names that differ only in case as one entry; the wide-string lookup narrows the name and
 * reuses the narrow one.
 */
#include "net/http_headers.h"

#include "utils/string_conv.h"

namespace tyk::net {

bool HeaderNameLess::operator()(const std::string& left, const std::string& right) const {
  return nocase::compare(left.c_str(), right.c_str(), left.size(), right.size()) < 0;
}

void AddHttpHeader(HttpHeaders& headers, const std::string& name, const std::string& value) {
  auto [at, inserted] = headers.emplace(name, value);
  // emplace never overwrites, so a repeat is appended instead: "Accept: a" then "ACCEPT: b" leaves
  // "Accept" → "a,b", joined without a space.
  if (!inserted) at->second += "," + value;
}

std::pair<std::string, std::string> FindHeader(const HttpHeaders& headers, const std::string& name) {
  auto at = headers.find(name);
  if (at == headers.end()) return {};
  return {at->first, at->second};
}

std::pair<std::wstring, std::wstring> FindHeaderW(const HttpHeaders& headers, const std::wstring& name) {
  // An absent header comes back as two empty wide strings, since the empty narrow pair is widened
  // as it is.
  auto [found, value] = FindHeader(headers, to_narrow(name));
  return {to_wide(found), to_wide(value)};
}

std::pair<std::string, std::string> ParseHeaderLine(const std::string& line) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return {line, std::string()};
  // "Host:  a.b" gives ("Host", "a.b"); "X:" gives ("X", "") because nothing but spaces follows
  // the colon.
  const size_t value = line.find_first_not_of(' ', colon + 1);
  return {line.substr(0, colon), value == std::string::npos ? std::string() : line.substr(value)};
}

std::vector<std::string> HeadersToLines(const HttpHeaders& headers) { return HeadersToLinesExcept(headers, {}); }

std::vector<std::string> HeadersToLinesExcept(const HttpHeaders& headers, const HttpHeaders& except) {
  std::vector<std::string> lines;
  lines.reserve(headers.size());
  for (const auto& [name, value] : headers)
    if (!except.contains(name)) lines.push_back(name + ": " + value);
  return lines;
}

std::string& HeaderValue(HttpHeaders& headers, const std::string& name) { return headers[name]; }

}  // namespace tyk::net
