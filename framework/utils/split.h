// Splitting text at delimiter characters, with an optional enclosing (quoting) character
// inside whose runs delimiters do not split.
#pragma once
#include <string>
#include <vector>

// Appends the tokens of `text` to `out`. Empty tokens only with keep_empty; with unique,
// a token equal to one already in `out` is skipped. Enclosing characters stay in the
// tokens; tokens are not trimmed. Throws std::invalid_argument when `enclose` (0 for
// none) is one of the delimiters.
void split_to(const std::wstring& text, std::vector<std::wstring>& out, bool keep_empty, bool unique, wchar_t enclose,
              const std::wstring& delimiters);

std::vector<std::wstring> split(const std::wstring& text, const std::wstring& delimiters, bool keep_empty = false,
                                bool unique = false);
