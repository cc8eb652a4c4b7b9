/*
 * Converts between one command-line string and a program, switches and arguments. The constructor
 * cuts the text with tokens() and sorts each token, and to_string() writes the parts back through
 * quote(). A parsed line survives the round trip, except that every switch comes back in the
 * "/name:value" form.
 */
#include "ormela/command_line.h"

#include "utils/string_conv.h"

namespace tyk::ormela {

namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// Example: say "hi there" a""b gives say, hi there and a"b. A quote marks the token as started, so
// "" alone yields a token holding one quote, not nothing.
std::vector<std::wstring> tokens(const std::wstring& text) {
  std::vector<std::wstring> out;
  std::wstring token;
  bool started = false, quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    if (c == L'"') {
      started = true;
      if (i + 1 < text.size() && text[i + 1] == L'"') {
        token += L'"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (is_blank(c) && !quoted) {
      if (started) out.push_back(std::move(token));
      token.clear();
      started = false;
    } else {
      token += c;
      started = true;
    }
  }
  if (started) out.push_back(std::move(token));
  return out;
}

// This undoes tokens(): a"b c becomes "a""b c", which tokens() reads back as a"b c. A token
// without blanks gets no enclosing quotes.
std::wstring quote(const std::wstring& token) {
  std::wstring out;
  bool blank = false;
  for (wchar_t c : token) {
    if (c == L'"') out += L'"';
    blank = blank || is_blank(c);
    out += c;
  }
  return blank ? L'"' + out + L'"' : out;
}

}  // namespace

CommandLine::CommandLine(const std::wstring& text) {
  std::vector<std::wstring> parts = tokens(text);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::wstring& token = parts[i];
    if (i == 0) {
      set_program(token);
      continue;
    }
    // These are starts-with tests, and "--" is tried before "/". For example, /mode:full gives
    // name mode and value full, --x=1 gives x and 1, and /silent gives an empty value.
    size_t prefix = token.rfind(L"--", 0) == 0 ? 2 : token.rfind(L"/", 0) == 0 ? 1 : 0;
    if (prefix == 0) {
      arguments_.push_back(std::move(token));
      continue;
    }
    size_t end = token.find_first_of(L"=:", prefix);
    std::wstring name = token.substr(prefix, end == std::wstring::npos ? std::wstring::npos : end - prefix);
    switch_value(name) = end == std::wstring::npos ? std::wstring() : token.substr(end + 1);
  }
}

void CommandLine::set_program(const std::wstring& program) {
  if (program.empty()) program_.reset();
  else program_ = program;
}

// The returned reference stays valid only until a later call appends another switch.
std::wstring& CommandLine::switch_value(const std::wstring& name) {
  for (auto& [n, value] : switches_)
    if (nocase::compare(n.c_str(), name.c_str(), n.size(), name.size()) == 0) return value;
  return switches_.emplace_back(name, std::wstring()).second;
}

std::wstring CommandLine::to_string(bool with_program) const {
  std::wstring text;
  auto add = [&](const std::wstring& token) {
    if (!text.empty()) text += L' ';
    text += quote(token);
  };
  if (with_program && program_) text = quote(*program_);
  // A switch parsed from --x=1 comes out as /x:1. The whole token is quoted when the name or the
  // value holds a blank.
  for (const auto& [name, value] : switches_) add(L"/" + name + (value.empty() ? L"" : L":" + value));
  for (const auto& argument : arguments_) add(argument);
  return text;
}

}  // namespace tyk::ormela
