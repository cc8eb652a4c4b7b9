#include "script_text.h"

#include <cwctype>
#include <set>

namespace kq::powershell {

std::wstring trim(std::wstring_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::iswspace(s[b])) ++b;
  while (e > b && std::iswspace(s[e - 1])) --e;
  return std::wstring(s.substr(b, e - b));
}

// --- statements -------------------------------------------------------------------------

size_t skip_quoted(const std::wstring& s, size_t i) {
  if (s[i] == L'\'') {
    for (++i; i < s.size(); ++i)
      if (s[i] == L'\'') {
        if (i + 1 < s.size() && s[i + 1] == L'\'') ++i;
        else return i + 1;
      }
    return s.size();
  }
  if (s[i] == L'"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == L'`') ++i;
      else if (s[i] == L'"') return i + 1;
    }
    return s.size();
  }
  if (s.compare(i, 2, L"<#") == 0) {
    size_t end = s.find(L"#>", i + 2);
    return end == std::wstring::npos ? s.size() : end + 2;
  }
  if (s[i] == L'#') {
    size_t end = s.find(L'\n', i);
    return end == std::wstring::npos ? s.size() : end;
  }
  return i;
}

std::vector<std::wstring> split_statements(const std::wstring& s) {
  std::vector<std::wstring> out;
  std::wstring cur;
  int depth = 0;
  auto flush = [&] {
    std::wstring t = trim(cur);
    if (!t.empty()) out.push_back(t);
    cur.clear();
  };
  for (size_t i = 0; i < s.size();) {
    size_t after = skip_quoted(s, i);
    if (after != i) {
      bool comment = s[i] == L'#' || s[i] == L'<';
      if (comment) cur += L' ';
      else cur.append(s, i, after - i);
      i = after;
      continue;
    }
    wchar_t ch = s[i];
    if (ch == L'(' || ch == L'{' || ch == L'[') ++depth;
    if (ch == L')' || ch == L'}' || ch == L']') --depth;
    if (depth <= 0 && (ch == L'\n' || ch == L';')) {
      depth = 0;
      std::wstring t = trim(cur);
      bool continued = !t.empty() && (t.back() == L'|' || t.back() == L'`');
      size_t j = i + 1;
      while (j < s.size() && std::iswspace(s[j])) ++j;
      std::wstring next;
      while (j < s.size() && std::iswalpha(s[j])) next += s[j++];
      bool else_follows = !t.empty() && t.back() == L'}' && (ieq(next, L"else") || ieq(next, L"elseif"));
      if (ch == L'\n' && (continued || else_follows)) {
        if (t.back() == L'`') cur = t.substr(0, t.size() - 1);
        cur += L' ';
      } else {
        flush();
      }
      ++i;
      continue;
    }
    cur += ch == L'\r' ? L' ' : ch;
    ++i;
  }
  flush();
  return out;
}

// --- tokens -------------------------------------------------------------------------------

namespace {

const std::set<std::wstring> kOperators = {L"-eq", L"-ne", L"-like", L"-notlike", L"-ieq", L"-ine", L"-ceq",
                                           L"-cne", L"-not", L"-and", L"-or", L"-gt", L"-lt", L"-ge", L"-le"};

bool word_char(wchar_t c) {
  return !std::iswspace(c) && c != L'(' && c != L')' && c != L'{' && c != L'}' && c != L'|' && c != L';' &&
         c != L',' && c != L'=' && c != L'\'' && c != L'"';
}

}  // namespace

std::vector<Token> lex(const std::wstring& s) {
  std::vector<Token> out;
  size_t i = 0;
  auto push = [&](T k, std::wstring v, size_t b, size_t e) { out.push_back(Token{k, std::move(v), b, e}); };
  auto adjacent = [&] { return !out.empty() && out.back().end == i; };
  while (i < s.size()) {
    wchar_t c = s[i];
    if (std::iswspace(c)) {
      ++i;
      continue;
    }
    size_t b = i;
    if (c == L'#' || s.compare(i, 2, L"<#") == 0) {
      i = skip_quoted(s, i);
      continue;
    }
    if (c == L'$') {
      ++i;
      std::wstring name;
      while (i < s.size() && (std::iswalnum(s[i]) || s[i] == L'_' || (s[i] == L':' && !name.empty()))) name += s[i++];
      if (name.empty()) throw StatementError(L"Variable reference is not valid.");
      push(T::var, name, b, i);
      continue;
    }
    if (c == L'\'' || c == L'"') {
      std::wstring v;
      size_t k = i + 1;
      for (; k < s.size(); ++k) {
        if (s[k] == c) {
          if (k + 1 < s.size() && s[k + 1] == c) {
            v += c;
            ++k;
            continue;
          }
          break;
        }
        if (c == L'"' && s[k] == L'`' && k + 1 < s.size()) {
          wchar_t x = s[++k];
          v += x == L'n' ? L'\n' : x == L't' ? L'\t' : x == L'r' ? L'\r' : x == L'0' ? L'\0' : x;
          continue;
        }
        v += s[k];
      }
      if (k >= s.size()) throw StatementError(std::wstring(L"The string is missing the terminator: ") + c + L".");
      out.push_back(Token{T::str, v, b, k + 1, c == L'"'});
      i = k + 1;
      continue;
    }
    if (c == L'[') {
      int d = 0;
      size_t k = i;
      for (; k < s.size(); ++k) {
        if (s[k] == L'[') ++d;
        if (s[k] == L']' && --d == 0) break;
      }
      if (k >= s.size()) throw StatementError(L"Missing ] at end of type token.");
      push(T::type, trim(s.substr(i + 1, k - i - 1)), b, k + 1);
      i = k + 1;
      continue;
    }
    if (c == L'@' && i + 1 < s.size() && s[i + 1] == L'(') {
      push(T::atparen, L"@(", b, i += 2);
      continue;
    }
    if (c == L'(') { push(T::lparen, L"(", b, ++i); continue; }
    if (c == L')') { push(T::rparen, L")", b, ++i); continue; }
    if (c == L'{') { push(T::lbrace, L"{", b, ++i); continue; }
    if (c == L'}') { push(T::rbrace, L"}", b, ++i); continue; }
    if (c == L'|') { push(T::pipe, L"|", b, ++i); continue; }
    if (c == L',') { push(T::comma, L",", b, ++i); continue; }
    if (c == L'=') { push(T::assign, L"=", b, ++i); continue; }
    if (c == L':' && i + 1 < s.size() && s[i + 1] == L':') {
      push(T::colon2, L"::", b, i += 2);
      continue;
    }
    if (c == L'.' && adjacent() &&
        (out.back().kind == T::var || out.back().kind == T::rparen || out.back().kind == T::type ||
         (out.back().kind == T::word && out.size() > 1 && out[out.size() - 2].kind == T::dot)) &&
        i + 1 < s.size() && (std::iswalpha(s[i + 1]) || s[i + 1] == L'_')) {
      push(T::dot, L".", b, ++i);
      size_t nb = i;
      std::wstring name;
      while (i < s.size() && (std::iswalnum(s[i]) || s[i] == L'_')) name += s[i++];
      push(T::word, name, nb, i);
      continue;
    }
    if (c == L'!') { push(T::op, L"-not", b, ++i); continue; }
    // Parameters and operators start with a dash; PowerShell takes the en dash, the em
    // dash and the horizontal bar for one.
    if (is_dash(c) && i + 1 < s.size() && std::iswalpha(s[i + 1])) {
      std::wstring name = L"-";
      ++i;
      while (i < s.size() && (std::iswalnum(s[i]) || s[i] == L'_')) name += s[i++];
      if (i < s.size() && s[i] == L':') ++i;
      push(kOperators.count(lower(name)) ? T::op : T::param, name, b, i);
      continue;
    }
    if (std::iswdigit(c) || (c == L'-' && i + 1 < s.size() && std::iswdigit(s[i + 1]))) {
      std::wstring n(1, c);
      ++i;
      while (i < s.size() && (std::iswalnum(s[i]) || s[i] == L'.')) n += s[i++];
      push(T::num, n, b, i);
      continue;
    }
    std::wstring w;
    while (i < s.size() && word_char(s[i])) w += s[i++];
    push(T::word, w, b, i);
  }
  out.push_back(Token{T::end, L"", s.size(), s.size()});
  return out;
}

}  // namespace kq::powershell
