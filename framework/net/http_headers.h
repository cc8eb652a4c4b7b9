// Header maps of the HTTP layer: names compared without case, each name once, values
// UTF-8. A repeated header is one entry whose values are joined with ",".
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tyk::net {

struct HeaderNameLess {
  bool operator()(const std::string& left, const std::string& right) const;
};

// Shared between a request and its transport as std::shared_ptr<HttpHeaders>.
using HttpHeaders = std::map<std::string, std::string, HeaderNameLess>;

// Inserts the pair; a name already present (in any case) keeps its first spelling and
// gets "," and the new value appended.
void AddHttpHeader(HttpHeaders& headers, const std::string& name, const std::string& value);
// The stored (name, value), found without case; two empty strings when absent.
std::pair<std::string, std::string> FindHeader(const HttpHeaders& headers, const std::string& name);
std::pair<std::wstring, std::wstring> FindHeaderW(const HttpHeaders& headers, const std::wstring& name);
// (name, value) of a header line: the text before the first ":" untrimmed, the value
// after it with leading spaces (not tabs) skipped and the rest kept as it is. A line
// without ":" is all name.
std::pair<std::string, std::string> ParseHeaderLine(const std::string& line);
// "name: value" for each entry in map order.
std::vector<std::string> HeadersToLines(const HttpHeaders& headers);
// The same, leaving out every name that `except` holds.
std::vector<std::string> HeadersToLinesExcept(const HttpHeaders& headers, const HttpHeaders& except);
// The stored value for writing; an absent name is inserted with an empty value first.
std::string& HeaderValue(HttpHeaders& headers, const std::string& name);

}  // namespace tyk::net
