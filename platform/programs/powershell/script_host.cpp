// The interpreter: a script's parameters, its variables in dynamic scopes, its functions,
// statements, pipelines, commands and expressions, over the values and objects of
// script_objects.h and the statements and tokens of script_text.h.
#include "script_host.h"

#include <cstdio>
#include <cwctype>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include "kq/machine/text.h"
#include "script_objects.h"
#include "script_text.h"

namespace kq::powershell {

namespace {

// A user function as define_function records it: parameter names in declaration order and the raw
// body text, which call splits into statements again on each invocation.
struct Function {
  std::vector<std::wstring> params;
  std::wstring body;
};

// Interprets one script: run binds parameters and runs statements, each statement becomes a
// pipeline of commands, and commands evaluate expressions. Variables live in scopes_, a stack
// whose front is the script scope; call and run_file push a scope for a function or nested script
// and pop it again. Functions, added assemblies and loaded Windows types persist for the Host's
// lifetime, and result_ counts reported errors across all of them.
class Host {
 public:
  explicit Host(ScriptLoader loader) : loader_(std::move(loader)) {}

  // A leading param block, possibly after attributes, is bound from args and skipped; the
  // remaining statements run in order. Pipeline output is printed only after every statement has
  // finished, so a terminating error, which is reported and sets stopped, leaves earlier pipeline
  // output unprinted; Write-Host output is printed as it happens.
  RunResult run(const std::wstring& script, const std::vector<std::wstring>& args) {
    auto statements = split_statements(script);
    // The first scope pushed is the script scope, the one that script: and global: names resolve
    // to.
    scopes_.emplace_back();
    try {
      size_t first = 0;
      std::wstring params;
      if (!statements.empty() && is_param_block(statements[0])) {
        params = statements[0];
        first = 1;
      }
      bind_script_params(params, args);
      for (const auto& v : run_statements(statements, first)) print(v);
    } catch (const TerminatingError& e) {
      report(e.message);
      result_.stopped = true;
    }
    return result_;
  }

 private:
  // Example: "[CmdletBinding()] param($a)" skips the bracketed group and the spaces, reads "param"
  // and finds '(' next, so true; "parameter($a)" reads "parameter" and gives false.
  static bool is_param_block(const std::wstring& s) {
    size_t i = 0;
    // Attributes of the script ([CmdletBinding()]) may come first.
    while (i < s.size() && s[i] == L'[') {
      // Counting depth lets an attribute hold nested brackets before its closing ']'.
      int depth = 0;
      for (; i < s.size(); ++i) {
        if (s[i] == L'[') ++depth;
        if (s[i] == L']' && --depth == 0) break;
      }
      // Steps past the closing ']'; when no bracket closes, i lands one past the end and every
      // check below fails, so the result is false.
      ++i;
      while (i < s.size() && std::iswspace(s[i])) ++i;
    }
    std::wstring head;
    while (i < s.size() && std::iswalpha(s[i])) head += s[i++];
    while (i < s.size() && std::iswspace(s[i])) ++i;
    return ieq(head, L"param") && i < s.size() && s[i] == L'(';
  }

  // The '(' of a param block's keyword.
  static size_t param_open(const std::wstring& s) { return s.find(L'(', lower(s).find(L"param")); }

  // Every message reported counts in result_.errors, which main turns into exit code 1 for
  // -Command.
  void report(const std::wstring& message) {
    write_error(message);
    ++result_.errors;
  }

  // Each element of v goes on its own stdout line as UTF-8 text.
  static void print(const Value& v) {
    for (const auto& e : elements(v)) std::printf("%s\n", text::to_utf8(to_text(e)).c_str());
  }

  // Runs statements and returns their output (what was neither assigned nor discarded).
  std::vector<Value> run_statements(const std::vector<std::wstring>& statements, size_t first = 0) {
    std::vector<Value> out;
    // A StatementError ends only its own statement: it is reported and the next statement still
    // runs.
    for (size_t i = first; i < statements.size(); ++i) {
      try {
        for (auto& v : run_statement(statements[i])) out.push_back(std::move(v));
      } catch (const TerminatingError&) {
        // Terminating errors pass through untouched, ending the whole script in run or becoming
        // the caller's statement error in run_file.
        throw;
      } catch (const StatementError& e) {
        report(e.message);
      }
    }
    return out;
  }

  // --- variables (dynamic scopes: functions see their callers' variables)

  std::optional<Value> lookup(const std::wstring& name) const {
    // Names are case-insensitive. A script: or global: prefix, both seven characters, goes
    // straight to the script scope; otherwise the search runs from the innermost scope outward, so
    // a function sees its callers' variables. Example: $Script:Count looks up "count" in
    // scopes_.front().
    std::wstring n = lower(name);
    if (n.rfind(L"script:", 0) == 0 || n.rfind(L"global:", 0) == 0) {
      auto it = scopes_.front().find(n.substr(7));
      return it == scopes_.front().end() ? std::nullopt : std::optional<Value>(it->second);
    }
    for (auto s = scopes_.rbegin(); s != scopes_.rend(); ++s) {
      auto it = s->find(n);
      if (it != s->end()) return it->second;
    }
    return std::nullopt;
  }

  // Unprefixed assignment writes only the innermost scope, so a function assigning $x creates a
  // local that hides the caller's $x and disappears when the function's scope is popped.
  void assign(const std::wstring& name, Value v) {
    std::wstring n = lower(name);
    if (n.rfind(L"script:", 0) == 0 || n.rfind(L"global:", 0) == 0) scopes_.front()[n.substr(7)] = std::move(v);
    else scopes_.back()[n] = std::move(v);
  }

  // --- script parameters

  struct Param {
    std::wstring name;
    bool mandatory = false;
    // Allowed values from ValidateSet; empty means any value binds.
    std::vector<std::wstring> set;
    // The default's text when it is a single string, word or number; other defaults leave it
    // unset.
    std::optional<std::wstring> fallback;
  };

  // Splits on commas outside brackets, parentheses and braces, copying quoted text whole. Example:
  // "[int]$a, $b = (1,2)" gives "[int]$a" and " $b = (1,2)"; pieces are not trimmed, and only a
  // blank final piece is dropped.
  static std::vector<std::wstring> split_top(const std::wstring& inner) {
    std::vector<std::wstring> parts;
    std::wstring cur;
    int depth = 0;
    for (size_t i = 0; i < inner.size();) {
      size_t after = skip_quoted(inner, i);
      if (after != i) {
        cur.append(inner, i, after - i);
        i = after;
        continue;
      }
      wchar_t c = inner[i++];
      if (c == L'(' || c == L'[' || c == L'{') ++depth;
      if (c == L')' || c == L']' || c == L'}') --depth;
      if (c == L',' && depth == 0) {
        parts.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!trim(cur).empty()) parts.push_back(cur);
    return parts;
  }

  // open must index a '('; quoted text is skipped so parentheses inside strings do not count.
  // Example: s = "param($a, $b)", open = 5 gives "$a, $b". A missing ')' is terminating.
  static std::wstring paren_contents(const std::wstring& s, size_t open) {
    int depth = 0;
    for (size_t i = open; i < s.size();) {
      size_t after = skip_quoted(s, i);
      if (after != i) {
        i = after;
        continue;
      }
      if (s[i] == L'(') ++depth;
      if (s[i] == L')' && --depth == 0) return s.substr(open + 1, i - open - 1);
      ++i;
    }
    throw TerminatingError(L"Missing ')' in function parameter list.");
  }

  static Param parse_param(const std::wstring& decl) {
    Param p;
    // The variable follows the attributes and the type, outside their brackets.
    size_t dollar = std::wstring::npos;
    int depth = 0;
    for (size_t i = 0; i < decl.size();) {
      size_t after = skip_quoted(decl, i);
      if (after != i) {
        i = after;
        continue;
      }
      if (decl[i] == L'[' || decl[i] == L'(') ++depth;
      if (decl[i] == L']' || decl[i] == L')') --depth;
      // The first '$' at depth zero starts the name, so a '$' inside an attribute's or a type's
      // brackets is passed over.
      if (decl[i] == L'$' && depth == 0) {
        dollar = i;
        break;
      }
      ++i;
    }
    if (dollar == std::wstring::npos) throw TerminatingError(L"Missing variable name in parameter declaration.");
    std::wstring attrs = decl.substr(0, dollar);
    size_t i = dollar + 1;
    while (i < decl.size() && (std::iswalnum(decl[i]) || decl[i] == L'_')) p.name += decl[i++];
    std::wstring rest = trim(decl.substr(i));
    if (!rest.empty() && rest[0] == L'=') {
      // Only the first token after '=' is kept, so "= 'x'" gives x while "= (Get-Date)" gives no
      // fallback.
      auto toks = lex(trim(rest.substr(1)));
      if (toks[0].kind == T::str || toks[0].kind == T::word || toks[0].kind == T::num) p.fallback = toks[0].value;
    }
    std::wstring la = lower(attrs);
    // Searches all attribute text: "Mandatory" alone or "Mandatory=$true" gives true; only "=
    // $false" after it gives false. Example: "[Parameter(Mandatory=$true)]" leaves "=$true)]",
    // whose text after '=' does not start with $false.
    if (size_t at = la.find(L"mandatory"); at != std::wstring::npos) {
      std::wstring after = trim(la.substr(at + 9));
      p.mandatory = after.empty() || after[0] != L'=' || trim(after.substr(1)).rfind(L"$false", 0) != 0;
    }
    if (size_t at = la.find(L"validateset"); at != std::wstring::npos) {
      // Strings and bare words inside the parentheses become the set; other tokens, such as
      // commas, are left out.
      size_t open = attrs.find(L'(', at);
      if (open != std::wstring::npos)
        for (const auto& t : lex(paren_contents(attrs, open)))
          if (t.kind == T::str || t.kind == T::word) p.set.push_back(t.value);
    }
    return p;
  }

  // Named arguments bind first, then positional ones fill the unbound parameters in declaration
  // order; unbound optional parameters get their fallback or an empty value. Example: params (A,
  // B, C) and args "x -c z y" bind C to "z", then A to "x" and B to "y". Every failure here is
  // terminating.
  void bind_script_params(const std::wstring& block, const std::vector<std::wstring>& args) {
    std::vector<Param> params;
    if (!block.empty())
      for (const auto& d : split_top(paren_contents(block, param_open(block)))) params.push_back(parse_param(d));
    std::vector<bool> bound(params.size(), false);
    std::vector<std::wstring> positional;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::wstring& a = args[i];
      // A leading is_dash character followed by a letter names a parameter; "-5" stays positional.
      if (a.size() > 1 && is_dash(a[0]) && std::iswalpha(a[1])) {
        std::wstring name = a.substr(1), value;
        if (auto colon = name.find(L':'); colon != std::wstring::npos) {
          value = name.substr(colon + 1);
          name.resize(colon);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          throw TerminatingError(L"Missing an argument for parameter '" + name + L"'. Specify a parameter of type "
                                 L"'System.String' and try again.");
        }
        // The given name may abbreviate; when several parameters start with it, the last declared
        // one wins.
        size_t match = params.size();
        for (size_t k = 0; k < params.size(); ++k)
          if (lower(params[k].name).rfind(lower(name), 0) == 0) match = k;
        if (match == params.size())
          throw TerminatingError(L"A parameter cannot be found that matches parameter name '" + name + L"'.");
        bind(params[match], value);
        bound[match] = true;
      } else {
        positional.push_back(a);
      }
    }
    size_t next = 0;
    for (const auto& p : positional) {
      while (next < params.size() && bound[next]) ++next;
      if (next == params.size())
        throw TerminatingError(L"A positional parameter cannot be found that accepts argument '" + p + L"'.");
      bind(params[next], p);
      bound[next++] = true;
    }
    // Missing mandatory parameters are collected and reported together, after the optional ones
    // have been assigned.
    std::wstring missing;
    for (size_t k = 0; k < params.size(); ++k) {
      if (bound[k]) continue;
      if (params[k].mandatory) missing += (missing.empty() ? L"" : L", ") + params[k].name;
      else assign(params[k].name, params[k].fallback ? Value::text_of(*params[k].fallback) : Value{});
    }
    if (!missing.empty())
      throw TerminatingError(L"Cannot process command because of one or more missing mandatory parameters: " +
                             missing + L".");
  }

  // The set check ignores case; on success the value is stored as text in the current scope.
  void bind(const Param& p, const std::wstring& value) {
    if (!p.set.empty()) {
      bool ok = false;
      std::wstring all;
      for (const auto& s : p.set) {
        ok = ok || ieq(s, value);
        all += (all.empty() ? L"" : L",") + s;
      }
      if (!ok)
        throw TerminatingError(L"Cannot validate argument on parameter '" + p.name + L"'. The argument \"" + value +
                               L"\" does not belong to the set \"" + all +
                               L"\" specified by the ValidateSet attribute. Supply an argument that is in the set and "
                               L"then try the command again.");
    }
    assign(p.name, Value::text_of(value));
  }

  // --- statements

  std::vector<Value> run_statement(const std::wstring& s) {
    // Dispatch on the first token: an empty statement outputs nothing, and function, filter, if
    // and exit are keywords only as the first word.
    auto toks = lex(s);
    const Token& t = toks[0];
    if (t.kind == T::end) return {};
    // A param block anywhere but a script's first statement is an error here.
    if (t.kind == T::word && is_param_block(s)) throw StatementError(L"param is only allowed at the start of a script.");
    if (t.kind == T::word && (ieq(t.value, L"function") || ieq(t.value, L"filter"))) {
      define_function(s, toks);
      return {};
    }
    if (t.kind == T::word && ieq(t.value, L"if")) return run_if(s, toks);
    if (t.kind == T::word && ieq(t.value, L"exit")) throw StatementError(L"exit is not supported by this machine's PowerShell.");
    size_t pos = 0;
    // Only "$name = ..." is an assignment; the pipeline's value is stored whole, without being
    // flattened, and nothing is output.
    if (t.kind == T::var && toks[1].kind == T::assign) {
      pos = 2;
      assign(t.value, pipeline(toks, pos, toks.size() - 1));
      return {};
    }
    // Otherwise the pipeline's value is flattened into elements, which become the statement's
    // output.
    return elements(pipeline(toks, pos, toks.size() - 1));
  }

  // Function and filter are handled alike. The body is the source text between the first '{' and
  // its matching '}', cut by token offsets. Parameters can come from "function f($a) {...}", from
  // a param block opening the body, or both, in that order; the param block is then removed from
  // the body. Defining the same name again, in any case, replaces the function.
  void define_function(const std::wstring& s, const std::vector<Token>& toks) {
    if (toks[1].kind != T::word) throw StatementError(L"Missing name after function keyword.");
    size_t brace = 2;
    while (toks[brace].kind != T::lbrace && toks[brace].kind != T::end) ++brace;
    if (toks[brace].kind != T::lbrace) throw StatementError(L"Missing function body in function declaration.");
    size_t close = matching(toks, brace);
    Function f;
    f.body = s.substr(toks[brace].end, toks[close].begin - toks[brace].end);
    auto params_of = [&](const std::wstring& list) {
      for (const auto& d : split_top(list)) f.params.push_back(parse_param(d).name);
    };
    if (toks[2].kind == T::lparen) params_of(paren_contents(s, toks[2].begin));
    auto body = split_statements(f.body);
    if (!body.empty() && is_param_block(body[0])) {
      params_of(paren_contents(body[0], param_open(body[0])));
      f.body = f.body.substr(f.body.find(body[0]) + body[0].size());
    }
    functions_[lower(toks[1].value)] = std::move(f);
  }

  // Walks if, elseif and else clauses left to right; the first clause whose condition is truthy,
  // or an else, runs its block and returns its output. Any token other than else or elseif after a
  // block is an error.
  std::vector<Value> run_if(const std::wstring& s, const std::vector<Token>& toks) {
    size_t pos = 1;
    for (bool first = true;; first = false) {
      bool has_condition = true;
      if (!first) {
        if (toks[pos].kind == T::end) return {};
        if (toks[pos].kind != T::word) throw StatementError(L"Unexpected token after if block.");
        if (ieq(toks[pos].value, L"else")) has_condition = false;
        else if (!ieq(toks[pos].value, L"elseif")) throw StatementError(L"Unexpected token '" + toks[pos].value + L"'.");
        ++pos;
      }
      bool take = true;
      if (has_condition) {
        if (toks[pos].kind != T::lparen) throw StatementError(L"Missing '(' after 'if' in if statement.");
        size_t close = matching(toks, pos);
        size_t p = pos + 1;
        // The condition is a pipeline between the parentheses, judged by truthy.
        take = truthy(pipeline(toks, p, close));
        pos = close + 1;
      }
      if (toks[pos].kind != T::lbrace) throw StatementError(L"Missing statement block after if ( condition ).");
      size_t close = matching(toks, pos);
      if (take) return run_statements(split_statements(s.substr(toks[pos].end, toks[close].begin - toks[pos].end)));
      pos = close + 1;
      if (!has_condition) return {};
    }
  }

  // Returns the index of the token closing the one at open. '(' and '@(' both open a level closed
  // by ')'; braces count only braces. Example: tokens "( @( 1 ) )" reach depth 2 and return to
  // zero at index 4. Unclosed is a StatementError.
  static size_t matching(const std::vector<Token>& toks, size_t open) {
    bool paren = toks[open].kind == T::lparen || toks[open].kind == T::atparen;
    int depth = 0;
    for (size_t i = open; i < toks.size(); ++i) {
      T k = toks[i].kind;
      if (paren ? (k == T::lparen || k == T::atparen) : k == T::lbrace) ++depth;
      if ((paren ? k == T::rparen : k == T::rbrace) && --depth == 0) return i;
    }
    throw StatementError(paren ? L"Missing closing ')' in expression." : L"Missing closing '}' in statement block.");
  }

  // --- pipelines

  Value pipeline(const std::vector<Token>& toks, size_t& pos, size_t end) {
    // The first command gets no input; each '|' passes the previous command's whole value as the
    // next one's input.
    Value input = command(toks, pos, end, nullptr);
    while (pos < end && toks[pos].kind == T::pipe) {
      ++pos;
      input = command(toks, pos, end, &input);
    }
    // Tokens left before end mean something did not parse as a command or argument.
    if (pos < end) throw StatementError(L"Unexpected token '" + toks[pos].value + L"' in expression or statement.");
    return input;
  }

  // Finds the first pipe outside parentheses and braces, so a pipe inside a Where-Object block or
  // a subexpression does not split the outer pipeline.
  static size_t segment_end(const std::vector<Token>& toks, size_t pos, size_t end) {
    int depth = 0;
    for (size_t i = pos; i < end; ++i) {
      T k = toks[i].kind;
      if (k == T::lparen || k == T::atparen || k == T::lbrace) ++depth;
      if (k == T::rparen || k == T::rbrace) --depth;
      if (k == T::pipe && depth == 0) return i;
    }
    return end;
  }

  Value command(const std::vector<Token>& toks, size_t& pos, size_t end, const Value* input) {
    size_t seg = segment_end(toks, pos, end);
    // A trailing pipe, or two pipes in a row, leaves an empty segment.
    if (pos >= seg) throw StatementError(L"An empty pipe element is not allowed.");
    const Token& t = toks[pos];
    // A segment not starting with a word is an expression, which may only open a pipeline.
    if (t.kind != T::word) {
      if (input) throw StatementError(L"Expressions are only allowed as the first element of a pipeline.");
      Value v = expression(toks, pos, seg);
      if (pos != seg) throw StatementError(L"Unexpected token '" + toks[pos].value + L"' in expression or statement.");
      return v;
    }
    std::wstring name = lower(t.value);
    // as_written keeps the original spelling for error messages and script paths, while name is
    // lowercased for matching.
    std::wstring as_written = t.value;
    ++pos;
    // The call operator (and dot-sourcing) take the command's name from an expression.
    if ((name == L"&" || name == L".") && pos < seg) {
      as_written = to_text(argument(toks, pos, seg));
      name = lower(as_written);
    }
    // Out-Null drops its input and skips its own arguments without evaluating them.
    if (name == L"out-null") {
      pos = seg;
      return Value{};
    }
    if (name == L"?" || name == L"where-object" || name == L"where") return where(toks, pos, seg, input);
    std::vector<std::pair<std::wstring, Value>> args;
    while (pos < seg) {
      if (toks[pos].kind == T::param) {
        std::wstring pname = lower(toks[pos].value.substr(1));
        ++pos;
        // A parameter followed by a non-parameter token takes it as its value, otherwise it is a
        // switch set to true. Example: "-Force -Name x" gives force = true and name = "x"; "-Force
        // x" gives force = "x".
        Value v = pos < seg && toks[pos].kind != T::param ? argument(toks, pos, seg) : Value::boolean_of(true);
        args.emplace_back(pname, v);
      } else {
        args.emplace_back(L"", argument(toks, pos, seg));
      }
    }
    return call(name, as_written, args);
  }

  // A command argument: a bare word is a string.
  Value argument(const std::vector<Token>& toks, size_t& pos, size_t end) {
    // Arguments go only as far as postfix, so an operator after an argument is not joined to it.
    if (toks[pos].kind == T::word) return Value::text_of(toks[pos++].value);
    return postfix(toks, pos, end);
  }

  // Returns the first argument that is positional or whose name is a prefix of name, as text;
  // empty when none. Example for "assemblyname": -Assembly X matches and gives "X"; a positional
  // argument before it would win instead.
  static std::wstring named_or_first(const std::vector<std::pair<std::wstring, Value>>& args, const wchar_t* name) {
    for (const auto& [n, v] : args)
      if (n.empty() || std::wstring(name).rfind(n, 0) == 0) return to_text(v);
    return {};
  }

  // Built-ins are tried in order: Add-Type, Write-Host and Write-Output, the three service
  // commands, .ps1 script paths, then user functions; anything else is not recognized.
  Value call(const std::wstring& name, const std::wstring& as_written,
             const std::vector<std::pair<std::wstring, Value>>& args) {
    if (name == L"add-type") {
      std::wstring assembly = named_or_first(args, L"assemblyname");
      if (assembly.empty()) throw StatementError(L"Add-Type : compiling type definitions is not supported here.");
      // Any name starting with "system", case-insensitive, is accepted; the lowercased name is
      // recorded for check_type.
      if (!ieq(assembly, L"System.Runtime.WindowsRuntime") && lower(assembly).rfind(L"system", 0) != 0)
        throw StatementError(L"Add-Type : Cannot add type. The assembly '" + assembly + L"' could not be found.");
      assemblies_.insert(lower(assembly));
      return Value{};
    }
    // Only positional arguments are written; named ones are ignored. Write-Output returns them as
    // the command's value, Write-Host prints them at once and returns nothing.
    if (name == L"write-host" || name == L"write-output") {
      std::vector<Value> out;
      for (const auto& [n, v] : args)
        if (n.empty()) out.push_back(v);
      if (name == L"write-output") return collect(std::move(out));
      for (const auto& v : out) print(v);
      return Value{};
    }
    if (name == L"get-service" || name == L"start-service" || name == L"stop-service") {
      std::wstring svc = named_or_first(args, L"name");
      if (svc.empty()) throw StatementError(as_written + L" : a service name is required.");
      bool found = false;
      // service_status is called here only to learn through found whether the service exists.
      service_status(svc, &found);
      if (!found) throw StatementError(as_written + L" : Cannot find any service with service name '" + svc + L"'.");
      if (name == L"get-service") {
        Value v;
        // Get-Service returns a service value carrying the name as given.
        v.kind = Value::service;
        v.s = svc;
        return v;
      }
      // true for Start-Service, false for Stop-Service.
      switch_service(svc, name == L"start-service", as_written);
      return Value{};
    }
    // name is lowercased, so "Run.PS1" also counts as a script path; as_written keeps the spelling
    // for the loader.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, L".ps1") == 0) return run_file(as_written, args);
    auto f = functions_.find(name);
    if (f == functions_.end())
      throw StatementError(L"The term '" + as_written +
                           L"' is not recognized as the name of a cmdlet, function, script file, or operable program. "
                           L"Check the spelling of the name, or if a path was included, verify that the path is "
                           L"correct and try again.");
    // The function is copied so the call runs the body as it was when called. Named arguments go
    // to every parameter that starts with the given name; positional ones fill parameters in
    // order, and extra ones are dropped.
    Function fn = f->second;
    scopes_.emplace_back();
    size_t k = 0;
    for (const auto& [n, v] : args) {
      if (!n.empty()) {
        for (const auto& p : fn.params)
          if (lower(p).rfind(n, 0) == 0) scopes_.back()[lower(p)] = v;
        continue;
      }
      if (k < fn.params.size()) scopes_.back()[lower(fn.params[k++])] = v;
    }
    // emplace keeps values set by named arguments and gives the rest an empty value, so a
    // parameter never reads a caller's variable of the same name.
    for (; k < fn.params.size(); ++k) scopes_.back().emplace(lower(fn.params[k]), Value{});
    std::vector<Value> out;
    // The scope is popped on every exit path, keeping the scope stack matched with the calls in
    // progress; statement errors in the body were already reported by run_statements.
    try {
      out = run_statements(split_statements(fn.body));
    } catch (...) {
      scopes_.pop_back();
      throw;
    }
    scopes_.pop_back();
    return collect(std::move(out));
  }

  // A script invoked by another: its own scope and parameters; its binding errors are
  // the caller's statement errors.
  Value run_file(const std::wstring& path, const std::vector<std::pair<std::wstring, Value>>& args) {
    // loader_ reads the script, which with main's load_script includes the execution-policy check;
    // any runtime_error it throws, or an empty loader_, becomes a statement error in the caller.
    std::wstring script;
    try {
      script = loader_ ? loader_(path) : throw std::runtime_error("no scripts");
    } catch (const std::runtime_error& e) {
      throw StatementError(text::from_utf8(e.what()));
    }
    // Arguments are turned back into words for bind_script_params: a named one becomes "-name" and
    // its value, and a switch set to true becomes "-name" alone. Example: -Count 3 x gives
    // "-count", "3", "x".
    std::vector<std::wstring> words;
    for (const auto& [n, v] : args) {
      if (!n.empty()) words.push_back(L"-" + n);
      if (!n.empty() && v.kind == Value::boolean && v.b) continue;
      words.push_back(to_text(v));
    }
    auto statements = split_statements(script);
    scopes_.emplace_back();
    std::vector<Value> out;
    try {
      size_t first = 0;
      std::wstring params;
      if (!statements.empty() && is_param_block(statements[0])) {
        params = statements[0];
        first = 1;
      }
      bind_script_params(params, words);
      out = run_statements(statements, first);
    } catch (const TerminatingError& e) {
      scopes_.pop_back();
      throw StatementError(e.message);
    }
    scopes_.pop_back();
    return collect(std::move(out));
  }

  // Where-Object { condition with $_ } or Where-Object Property -op value.
  Value where(const std::vector<Token>& toks, size_t& pos, size_t end, const Value* input) {
    if (!input) throw StatementError(L"Where-Object needs pipeline input.");
    std::vector<Value> kept;
    if (pos < end && toks[pos].kind == T::lbrace) {
      size_t close = matching(toks, pos);
      for (const auto& e : elements(*input)) {
        scopes_.back()[L"_"] = e;
        size_t p = pos + 1;
        Value r = pipeline(toks, p, close);
        if (truthy(r)) kept.push_back(e);
      }
      scopes_.back().erase(L"_");
      pos = close + 1;
    } else {
      // The short form needs at least a property word, an operator and one more token.
      if (end - pos < 3 || toks[pos].kind != T::word || toks[pos + 1].kind != T::op)
        throw StatementError(L"Where-Object : the filter is not one this machine's PowerShell understands.");
      std::wstring prop = toks[pos].value, op = lower(toks[pos + 1].value);
      pos += 2;
      Value want = argument(toks, pos, end);
      for (const auto& e : elements(*input))
        if (compare(member(e, prop), op, want).b) kept.push_back(e);
    }
    return collect(std::move(kept));
  }

  // --- expressions

  static bool logical(const Token& t) {
    // Only operator tokens spelled -and or -or, in any case, count.
    std::wstring op = lower(t.value);
    return t.kind == T::op && (op == L"-and" || op == L"-or");
  }

  // -and and -or bind after the comparisons (and, as in PowerShell, with one another
  // from left to right).
  Value expression(const std::vector<Token>& toks, size_t& pos, size_t end) {
    // Both sides are evaluated before truthy combines them, so the right side runs even when the
    // left already decides the result.
    Value left = comparison(toks, pos, end);
    while (pos < end && logical(toks[pos])) {
      std::wstring op = lower(toks[pos++].value);
      Value right = comparison(toks, pos, end);
      left = Value::boolean_of(op == L"-and" ? truthy(left) && truthy(right) : truthy(left) || truthy(right));
    }
    return left;
  }

  Value comparison(const std::vector<Token>& toks, size_t& pos, size_t end) {
    Value left = unary(toks, pos, end);
    // Comparisons chain from left to right, each result becoming the next left operand; -not is
    // left for unary.
    while (pos < end && toks[pos].kind == T::op && !logical(toks[pos]) && lower(toks[pos].value) != L"-not") {
      std::wstring op = lower(toks[pos++].value);
      left = compare(left, op, unary(toks, pos, end));
    }
    return left;
  }

  Value unary(const std::vector<Token>& toks, size_t& pos, size_t end) {
    // -not applies to one unary operand, recursively, so "-not $a -eq $b" compares the negated $a
    // with $b and "-not -not $x" works.
    if (pos < end && toks[pos].kind == T::op && lower(toks[pos].value) == L"-not") {
      ++pos;
      return Value::boolean_of(!truthy(unary(toks, pos, end)));
    }
    return postfix(toks, pos, end);
  }

  static Value compare(const Value& a, const std::wstring& op, const Value& b) {
    // The result is one boolean telling whether any element matched, not the matching elements.
    if (a.kind == Value::array) {  // an array on the left filters
      std::vector<Value> kept;
      for (const auto& e : a.items)
        if (compare(e, op, b).b) kept.push_back(e);
      return Value::boolean_of(!kept.empty());
    }
    // If either side is a number, both become doubles; text that wcstod cannot read becomes 0.
    // Example: "10" -gt 9 compares 10 with 9 and gives true. Operators not handled here, such as
    // -like, fall through to the text comparison.
    if (a.kind == Value::number || b.kind == Value::number) {
      double x = a.kind == Value::number ? a.n : std::wcstod(to_text(a).c_str(), nullptr);
      double y = b.kind == Value::number ? b.n : std::wcstod(to_text(b).c_str(), nullptr);
      if (op == L"-eq" || op == L"-ieq" || op == L"-ceq") return Value::boolean_of(x == y);
      if (op == L"-ne" || op == L"-ine" || op == L"-cne") return Value::boolean_of(x != y);
      if (op == L"-gt") return Value::boolean_of(x > y);
      if (op == L"-lt") return Value::boolean_of(x < y);
      if (op == L"-ge") return Value::boolean_of(x >= y);
      if (op == L"-le") return Value::boolean_of(x <= y);
    }
    // Text comparison: -eq and -ne ignore case, the -c forms do not, and -like and -notlike
    // lowercase both sides. Any other operator, such as -gt on two strings, is an error.
    std::wstring x = to_text(a), y = to_text(b);
    if (op == L"-eq" || op == L"-ieq") return Value::boolean_of(ieq(x, y));
    if (op == L"-ceq") return Value::boolean_of(x == y);
    if (op == L"-ne" || op == L"-ine") return Value::boolean_of(!ieq(x, y));
    if (op == L"-cne") return Value::boolean_of(x != y);
    if (op == L"-like") return Value::boolean_of(text::wildcard_match(lower(y), lower(x)));
    if (op == L"-notlike") return Value::boolean_of(!text::wildcard_match(lower(y), lower(x)));
    throw StatementError(L"The operator '" + op + L"' is not supported for these values.");
  }

  // Applies member access, method calls, static calls and indexes left to right. A '(' counts as a
  // method call only when it touches the name, and an index only when the bracket touches the
  // value: $a[0] indexes, $a [0] does not.
  Value postfix(const std::vector<Token>& toks, size_t& pos, size_t end) {
    Value v = primary(toks, pos, end);
    for (;;) {
      if (pos + 1 < end && toks[pos].kind == T::dot && toks[pos + 1].kind == T::word) {
        std::wstring name = toks[pos + 1].value;
        pos += 2;
        if (pos < end && toks[pos].kind == T::lparen && toks[pos].begin == toks[pos - 1].end) {
          auto args = call_args(toks, pos, end);
          v = method(v, name, args);
        } else {
          v = member(v, name);
        }
        continue;
      }
      if (pos + 1 < end && toks[pos].kind == T::colon2 && toks[pos + 1].kind == T::word) {
        std::wstring name = toks[pos + 1].value;
        pos += 2;
        // Only ::Name(...) calls are supported on a type; ::Name without parentheses is an error.
        if (pos >= end || toks[pos].kind != T::lparen) throw StatementError(L"Static properties are not supported here.");
        v = static_method(v, name, call_args(toks, pos, end));
        continue;
      }
      if (pos < end && toks[pos].kind == T::type && toks[pos].begin == toks[pos - 1].end) {
        v = index(v, toks[pos].value);
        ++pos;
        continue;
      }
      return v;
    }
  }

  // Parses comma-separated expressions between the '(' at pos and its match, then leaves pos just
  // past ')'. Example: "(1, 'a')" gives two arguments; "()" gives none.
  std::vector<Value> call_args(const std::vector<Token>& toks, size_t& pos, size_t end) {
    size_t close = matching(toks, pos);
    if (close >= end) throw StatementError(L"Missing closing ')' in method call.");
    std::vector<Value> args;
    size_t p = pos + 1;
    while (p < close) {
      args.push_back(expression(toks, p, close));
      if (p < close && toks[p].kind == T::comma) ++p;
      else if (p < close) throw StatementError(L"Missing ')' in method call.");
    }
    pos = close + 1;
    return args;
  }

  // Only a decimal integer is accepted. A value that is not an array counts as one item, and a
  // negative index counts from the end: -1 on three items is index 2. Out of range gives an empty
  // value rather than an error.
  Value index(const Value& v, const std::wstring& at) {
    wchar_t* stop = nullptr;
    long i = std::wcstol(at.c_str(), &stop, 10);
    if (at.empty() || *stop) throw StatementError(L"Array index expression is not valid: [" + at + L"].");
    auto items = elements(v);
    if (v.kind != Value::array) items = {v};
    if (i < 0) i += static_cast<long>(items.size());
    if (i < 0 || static_cast<size_t>(i) >= items.size()) return Value{};
    return items[static_cast<size_t>(i)];
  }

  // Reserved names $true, $false and $null are checked first; an unknown variable reads as empty.
  // Parentheses hold a whole pipeline, and @( ) always yields an array, wrapping a single value;
  // empty plain parentheses give an empty value.
  Value primary(const std::vector<Token>& toks, size_t& pos, size_t end) {
    if (pos >= end) throw StatementError(L"You must provide a value expression following this operator.");
    const Token& t = toks[pos++];
    switch (t.kind) {
      case T::var: {
        std::wstring n = lower(t.value);
        if (n == L"true") return Value::boolean_of(true);
        if (n == L"false") return Value::boolean_of(false);
        if (n == L"null") return Value{};
        return lookup(n).value_or(Value{});
      }
      // Only expandable strings have their $name references replaced.
      case T::str: return Value::text_of(t.expandable ? expand(t.value) : t.value);
      case T::num: return Value::number_of(std::wcstod(t.value.c_str(), nullptr));
      case T::type: return type_literal(t.value);
      case T::lparen:
      case T::atparen: {
        size_t close = matching(toks, pos - 1);
        size_t p = pos;
        Value v = p < close ? pipeline(toks, p, close) : Value{};
        pos = close + 1;
        if (t.kind == T::atparen && v.kind != Value::array) {
          Value a;
          a.kind = Value::array;
          a.items = elements(v);
          return a;
        }
        return v;
      }
      case T::word: return Value::text_of(t.value);
      default: throw StatementError(L"Unexpected token '" + t.value + L"' in expression or statement.");
    }
  }

  // Replaces each $name made of letters, digits and underscores with the variable's text; an
  // unknown variable yields nothing. Example: with $user = "Ann", "Hi $user!" becomes "Hi Ann!". A
  // '$' not followed by a letter or underscore, as in "$(", stays as it is.
  std::wstring expand(const std::wstring& s) {
    std::wstring out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == L'$' && i + 1 < s.size() && (std::iswalpha(s[i + 1]) || s[i + 1] == L'_')) {
        std::wstring name;
        size_t j = i + 1;
        while (j < s.size() && (std::iswalnum(s[j]) || s[j] == L'_')) name += s[j++];
        if (auto v = lookup(name)) out += to_text(*v);
        i = j - 1;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  // [Name] or [Name,Assembly,ContentType=WindowsRuntime], which loads a Windows Runtime
  // type; generic arguments are checked too.
  Value type_literal(const std::wstring& literal) {
    // Splits at the first comma outside generic brackets. Example:
    // "Windows.X,Windows.X,ContentType=WindowsRuntime" gives name "Windows.X" and a load request.
    std::wstring name = literal, qualifiers;
    int depth = 0;
    for (size_t i = 0; i < literal.size(); ++i) {
      if (literal[i] == L'[') ++depth;
      if (literal[i] == L']') --depth;
      if (literal[i] == L',' && depth == 0) {
        name = trim(literal.substr(0, i));
        qualifiers = lower(literal.substr(i + 1));
        break;
      }
    }
    check_type(name, qualifiers.find(L"contenttype=windowsruntime") != std::wstring::npos);
    return Value::type_of(name);
  }

  // Generic arguments are checked first, without loading. A type under "windows." must be listed
  // in kRadioTypes and, unless this literal loads it, must have been loaded earlier in this Host;
  // loading records it. A load request for any other type fails, and kExtensions also needs a
  // prior Add-Type of System.Runtime.WindowsRuntime. Other names pass unchecked.
  void check_type(const std::wstring& name, bool load) {
    std::wstring base = trim(name.substr(0, name.find(L'[')));
    if (auto open = name.find(L'['); open != std::wstring::npos) {
      size_t close = name.rfind(L']');
      std::wstring inner = trim(name.substr(open + 1, close == std::wstring::npos ? std::wstring::npos : close - open - 1));
      // Double brackets around a generic argument, as in "Foo[[A]]", are unwrapped to "A" before
      // splitting.
      if (!inner.empty() && inner.front() == L'[' && inner.back() == L']') inner = inner.substr(1, inner.size() - 2);
      for (const auto& arg : split_top(inner)) check_type(trim(arg), false);
    }
    std::wstring l = lower(base);
    if (l.rfind(L"windows.", 0) == 0) {
      bool known = false;
      for (const wchar_t* t : kRadioTypes) known = known || ieq(t, base);
      if (!known || (!load && !winrt_loaded_.count(l))) throw StatementError(L"Unable to find type [" + name + L"].");
      winrt_loaded_.insert(l);
      return;
    }
    if (load) throw StatementError(L"Unable to find type [" + name + L"].");
    if (ieq(base, kExtensions) && !assemblies_.count(L"system.runtime.windowsruntime"))
      throw StatementError(L"Unable to find type [" + name + L"].");
  }

  // May be empty; run_file then treats every nested script as unloadable.
  ScriptLoader loader_;
  // Shared by the whole run, so errors reported inside functions and nested scripts count too.
  RunResult result_;
  // Front is the script scope; each active function call or nested script adds one map. Keys are
  // lowercase.
  std::vector<std::map<std::wstring, Value>> scopes_;
  // Keyed by lowercase name; a later definition replaces an earlier one.
  std::map<std::wstring, Function> functions_;
  // Lowercase names passed to Add-Type.
  std::set<std::wstring> assemblies_;
  // Lowercase names of Windows types loaded so far, which later literals may use without a
  // ContentType qualifier.
  std::set<std::wstring> winrt_loaded_;
};

}  // namespace

// Each message goes to stderr as UTF-8 on its own line and is flushed at once.
void write_error(const std::wstring& message) {
  std::fprintf(stderr, "%s\n", text::to_utf8(message).c_str());
  std::fflush(stderr);
}

// A fresh Host per call, so no variables or functions carry over between runs; loader serves
// nested .ps1 calls.
RunResult run_script(const std::wstring& script, const std::vector<std::wstring>& args, ScriptLoader loader) {
  Host host(std::move(loader));
  return host.run(script, args);
}

}  // namespace kq::powershell

