/*
 * Splits text into tokens at any delimiter character. A run opened by the enclosing character is
 * skipped up to its closing one, so delimiters inside it do not split. start marks the current
 * token's first character, resume marks where scanning continues after an enclosed run, and the
 * search starts from the larger of the two. Example: a,"b,c",d with delimiter ',' and enclose '"'
 * gives a, "b,c" and d.
 */
#include "utils/split.h"

#include <algorithm>
#include <stdexcept>

void split_to(const std::wstring& text, std::vector<std::wstring>& out, bool keep_empty, bool unique, wchar_t enclose,
              const std::wstring& delimiters) {
  std::wstring searched = delimiters;
  if (enclose) {
    if (delimiters.find(enclose) != std::wstring::npos)
      throw std::invalid_argument("enclose char presented in delimiters");
    searched.push_back(enclose);
  }
  auto add = [&](size_t from, size_t to) {
    if (from == to && !keep_empty) return;
    std::wstring token = text.substr(from, to - from);
    // The duplicate search covers all of out, including tokens that were there before the call.
    if (unique && std::find(out.begin(), out.end(), token) != out.end()) return;
    out.push_back(std::move(token));
  };
  size_t start = 0, resume = 0;
  for (;;) {
    size_t pos = text.find_first_of(searched, std::max(start, resume));
    if (pos == std::wstring::npos) break;
    if (enclose && text[pos] == enclose) {
      size_t close = text.find(enclose, pos + 1);
      // An unclosed run reaches the end of the text, so the rest becomes one last token.
      resume = close == std::wstring::npos ? text.size() : close + 1;
      continue;
    }
    add(start, pos);
    start = pos + 1;
    resume = 0;
  }
  // A trailing delimiter, as in "a,", yields an empty last token only with keep_empty.
  add(start, text.size());
}

std::vector<std::wstring> split(const std::wstring& text, const std::wstring& delimiters, bool keep_empty, bool unique) {
  std::vector<std::wstring> out;
  split_to(text, out, keep_empty, unique, 0, delimiters);
  return out;
}
