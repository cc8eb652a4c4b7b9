// The text of a script as the interpreter reads it: its statements, their tokens, and
// the errors that end a statement or the whole script.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kq/machine/text.h"

namespace kq::powershell {

// An error that ends the current statement (the script goes on with the next one).
struct StatementError : std::runtime_error {
  explicit StatementError(const std::wstring& m) : std::runtime_error(text::to_utf8(m)), message(m) {}
  std::wstring message;
};
// An error that ends the script.
struct TerminatingError : StatementError {
  using StatementError::StatementError;
};

inline std::wstring lower(std::wstring_view s) { return text::lower(s); }
inline bool ieq(std::wstring_view a, std::wstring_view b) { return text::iequals(a, b); }
inline bool is_dash(wchar_t c) { return c == L'-' || c == 0x2013 || c == 0x2014 || c == 0x2015; }

std::wstring trim(std::wstring_view s);

// The index after a string or comment starting at i; i when none starts there.
size_t skip_quoted(const std::wstring& s, size_t i);

// Top-level statements: a newline or ';' outside brackets ends one; a line ending in '|'
// or a backtick goes on, and so does "}" followed by else / elseif.
std::vector<std::wstring> split_statements(const std::wstring& s);

enum class T { var, str, num, type, word, param, op, lparen, atparen, rparen, lbrace, rbrace, pipe, dot, colon2, comma, assign, end };

struct Token {
  T kind;
  std::wstring value;
  size_t begin = 0, end = 0;  // in the statement text
  bool expandable = false;    // a double-quoted string
};

// A statement's tokens, ending with T::end; StatementError when it cannot be read.
std::vector<Token> lex(const std::wstring& s);

}  // namespace kq::powershell
