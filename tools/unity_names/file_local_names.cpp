// A scanner, not a parser: it follows braces and the declarations at namespace scope,
// which is all that the question "what does this file define for itself" needs, and
// skips every body it meets.
#include "file_local_names.h"

#include <cctype>
#include <vector>

namespace kq::unity {

namespace {

bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Identifiers, numbers, "::" and single punctuation; comments, preprocessor lines and
// literals are dropped (a literal leaves the token "\"" behind).
std::vector<std::string_view> tokens_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  const size_t n = s.size();
  bool line_start = true;
  while (i < n) {
    const char c = s[i];
    if (c == '\n') {
      line_start = true;
      ++i;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (line_start && c == '#') {
      // To the end of the line, continuations and comments inside included.
      while (i < n && s[i] != '\n') {
        if (s[i] == '\\' && i + 1 < n && s[i + 1] == '\n') ++i;
        else if (s.compare(i, 2, "/*") == 0) {
          size_t e = s.find("*/", i + 2);
          i = e == std::string_view::npos ? n : e + 1;
        }
        ++i;
      }
      continue;
    }
    line_start = false;
    if (s.compare(i, 2, "//") == 0) {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (s.compare(i, 2, "/*") == 0) {
      size_t e = s.find("*/", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
      continue;
    }
    if (c == 'R' && i + 1 < n && s[i + 1] == '"') {
      size_t open = s.find('(', i + 2);
      if (open != std::string_view::npos) {
        std::string close = ")" + std::string(s.substr(i + 2, open - i - 2)) + "\"";
        size_t e = s.find(close, open + 1);
        i = e == std::string_view::npos ? n : e + close.size();
        out.push_back("\"");
        continue;
      }
    }
    if (c == '"' || c == '\'') {
      ++i;
      while (i < n && s[i] != c) i += s[i] == '\\' ? 2 : 1;
      ++i;
      out.push_back("\"");
      continue;
    }
    if (ident_start(c)) {
      size_t b = i;
      while (i < n && ident_char(s[i])) ++i;
      // An encoding prefix (L"", u8"") belongs to its literal.
      if (i < n && (s[i] == '"' || s[i] == '\'')) continue;
      out.push_back(s.substr(b, i - b));
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t b = i;
      // Digit separators and exponents are part of the number.
      while (i < n && (ident_char(s[i]) || s[i] == '.' || s[i] == '\'' ||
                       ((s[i] == '+' || s[i] == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E' || s[i - 1] == 'p' || s[i - 1] == 'P'))))
        ++i;
      out.push_back(s.substr(b, i - b));
      continue;
    }
    if (s.compare(i, 2, "::") == 0) {
      out.push_back(s.substr(i, 2));
      i += 2;
      continue;
    }
    out.push_back(s.substr(i, 1));
    ++i;
  }
  return out;
}

bool is_ident(std::string_view t) { return !t.empty() && ident_start(t[0]); }

// An invocation of a macro, by the usual spelling: TEST_F(...), DEFINE_GUID(...).
bool macro_like(std::string_view t) {
  if (t.size() < 2) return false;
  for (char c : t)
    if (!(std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

bool keyword_before_paren(std::string_view t) {
  static const std::set<std::string_view> k = {
      "__attribute__", "__declspec", "alignas", "alignof", "decltype", "noexcept", "sizeof",
      "static_assert", "requires", "typeof", "__typeof__", "operator", "throw", "explicit"};
  return k.count(t) != 0;
}

struct Scope {
  bool namespace_like;  // file level, a namespace or a linkage block: declarations live here
  bool unnamed;         // an unnamed namespace
};

class Scanner {
 public:
  explicit Scanner(std::string_view source) : t_(tokens_of(source)) {}

  std::set<std::string> run() {
    scopes_.push_back({true, false});
    for (i_ = 0; i_ < t_.size(); ++i_) {
      std::string_view tok = t_[i_];
      if (!scopes_.back().namespace_like) continue;  // never reached: bodies are skipped
      if (tok == "{") {
        open_brace();
      } else if (tok == "}") {
        if (scopes_.size() > 1) scopes_.pop_back();
        decl_.clear();
      } else if (tok == ";") {
        end_declaration();
      } else {
        decl_.push_back(tok);
      }
    }
    return std::move(names_);
  }

 private:
  bool unnamed_now() const {
    for (const auto& s : scopes_)
      if (s.unnamed) return true;
    return false;
  }

  // Past `template <...>` prefixes and attributes.
  size_t start_of(const std::vector<std::string_view>& d) const {
    size_t k = 0;
    for (;;) {
      if (k < d.size() && d[k] == "template" && k + 1 < d.size() && d[k + 1] == "<") {
        int depth = 0;
        for (k += 1; k < d.size(); ++k) {
          if (d[k] == "<") ++depth;
          if (d[k] == ">" && --depth == 0) break;
        }
        ++k;
      } else if (k + 1 < d.size() && d[k] == "[" && d[k + 1] == "[") {
        while (k < d.size() && !(d[k] == "]" && k + 1 < d.size() && d[k + 1] == "]")) ++k;
        k += 2;
      } else {
        return k;
      }
    }
  }

  bool has(const std::vector<std::string_view>& d, size_t from, std::string_view what) const {
    for (size_t k = from; k < d.size(); ++k)
      if (d[k] == what) return true;
    return false;
  }

  // Where the declarator's parameter list opens: the first "(" at depth 0 that follows an
  // unqualified name; npos for a variable, a macro's invocation or anything else.
  size_t call_paren(const std::vector<std::string_view>& d, size_t from, bool* qualified, bool* macro) const {
    int angle = 0;
    for (size_t k = from; k < d.size(); ++k) {
      if (d[k] == "operator") {
        // An operator's parameters follow its symbol ("()" is one); no name to note.
        size_t p = k + 1;
        if (p + 1 < d.size() && d[p] == "(" && d[p + 1] == ")") p += 2;
        while (p < d.size() && d[p] != "(") ++p;
        *qualified = false;
        *macro = true;
        return p < d.size() ? p : std::string_view::npos;
      }
      if (d[k] == "<") ++angle;
      if (d[k] == ">" && angle > 0) --angle;
      if (d[k] == "=" && angle == 0) return std::string_view::npos;
      if (d[k] != "(" || angle != 0) continue;
      if (k == from || !is_ident(d[k - 1]) || keyword_before_paren(d[k - 1])) return std::string_view::npos;
      *qualified = k >= 2 && d[k - 2] == "::";
      *macro = macro_like(d[k - 1]);
      return k;
    }
    return std::string_view::npos;
  }

  void note(std::string_view name, bool local) {
    if (local && is_ident(name) && !macro_like(name)) names_.insert(std::string(name));
  }

  // From the specifiers before the declarator's name at d[name]: `static` at namespace
  // scope, and for a variable `const` or `constexpr` without `extern` or `inline`.
  bool internal_linkage(const std::vector<std::string_view>& d, size_t from, size_t name, bool function) const {
    if (unnamed_now()) return true;
    bool is_static = false, is_const = false;
    for (size_t k = from; k < name && k < d.size(); ++k) {
      if (d[k] == "extern" || d[k] == "inline") return false;
      is_static = is_static || d[k] == "static";
      is_const = is_const || d[k] == "const" || d[k] == "constexpr";
    }
    return is_static || (!function && is_const);
  }

  void open_brace() {
    std::vector<std::string_view>& d = decl_;
    size_t k = start_of(d);
    if (k < d.size() && d[k] == "inline") ++k;
    if (k < d.size() && d[k] == "namespace") {
      scopes_.push_back({true, k + 1 == d.size()});
      d.clear();
      return;
    }
    if (k + 1 < d.size() && d[k] == "extern" && d[k + 1] == "\"" && k + 2 == d.size()) {
      scopes_.push_back({true, false});
      d.clear();
      return;
    }
    bool qualified = false, macro = false;
    size_t paren = call_paren(d, k, &qualified, &macro);
    bool type = false;
    // A type's body, unless one came already: then this is its declarator's initialiser.
    for (size_t j = k; j < d.size() && paren == std::string_view::npos && !has(d, k, "}"); ++j) {
      if (d[j] == "class" || d[j] == "struct" || d[j] == "union" || d[j] == "enum") {
        // The type's name: the last identifier before a base clause or the body.
        std::string_view name;
        for (size_t m = j + 1; m < d.size() && d[m] != ":"; ++m)
          if (is_ident(d[m]) && d[m] != "final" && d[m] != "class" && d[m] != "struct") name = d[m];
        if (unnamed_now()) note(name, true);
        type = true;
        break;
      }
    }
    if (paren != std::string_view::npos && !has(d, k, "=")) {
      // A function's body, or a brace inside a constructor's member initialisers.
      if (!body_follows(d, paren)) {
        skip_block();
        d.push_back("}");
        return;
      }
      if (!qualified && !macro) note(d[paren - 1], internal_linkage(d, k, paren - 1, true));
      skip_block();
      d.clear();
      return;
    }
    // A type's body or a braced initialiser: the declaration goes on to its ";".
    skip_block();
    if (!type) d.push_back("{}");
    else d.push_back("}");
  }

  // In `X::X() : a_(1), b_{2} {`, only the last brace is the body.
  bool body_follows(const std::vector<std::string_view>& d, size_t paren) const {
    int depth = 0;
    size_t k = paren;
    for (; k < d.size(); ++k) {
      if (d[k] == "(") ++depth;
      if (d[k] == ")" && --depth == 0) break;
    }
    bool inits = false;
    for (size_t j = k + 1; j < d.size(); ++j)
      if (d[j] == ":") inits = true;
    if (!inits) return true;
    std::string_view last = d.back();
    return last == ")" || last == "}";
  }

  void skip_block() {
    int depth = 0;
    for (; i_ < t_.size(); ++i_) {
      if (t_[i_] == "{") ++depth;
      if (t_[i_] == "}" && --depth == 0) return;
    }
  }

  void end_declaration() {
    std::vector<std::string_view> d;
    d.swap(decl_);
    size_t k = start_of(d);
    if (k >= d.size()) return;
    if (d[k] == "using" || d[k] == "typedef" || d[k] == "namespace" || d[k] == "friend" || d[k] == "static_assert")
      return;  // aliases may repeat; the compiler rejects two that differ
    const size_t specifiers = k;
    for (size_t j = k; j < d.size(); ++j)
      if (d[j] == "}") k = j + 1;  // past a type's body: its declarators follow, if any
    if (k >= d.size()) return;
    if (d[k] == "class" || d[k] == "struct" || d[k] == "union" || d[k] == "enum") return;  // a forward declaration
    bool qualified = false, macro = false;
    if (call_paren(d, k, &qualified, &macro) != std::string_view::npos) return;  // a prototype or a macro
    // A variable: the last name before its initialiser or the end.
    size_t name = d.size();
    int angle = 0;
    for (size_t j = k; j < d.size(); ++j) {
      if (d[j] == "<") ++angle;
      if (d[j] == ">" && angle > 0) --angle;
      if (angle == 0 && (d[j] == "=" || d[j] == "{}" || d[j] == "[" || d[j] == "(" || d[j] == ",")) break;
      if (angle == 0 && is_ident(d[j]) && (j == 0 || d[j - 1] != "::") && (j + 1 >= d.size() || d[j + 1] != "::")) name = j;
    }
    if (name < d.size()) note(d[name], internal_linkage(d, specifiers, name, false));
  }

  std::vector<std::string_view> t_;
  size_t i_ = 0;
  std::vector<Scope> scopes_;
  std::vector<std::string_view> decl_;
  std::set<std::string> names_;
};

}  // namespace

std::set<std::string> file_local_names(std::string_view source) { return Scanner(source).run(); }

}  // namespace kq::unity
