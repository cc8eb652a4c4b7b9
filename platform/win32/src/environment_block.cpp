// Environment blocks of users: CreateEnvironmentBlock and the machine's environment
// that every process of the machine starts from.
#include <userenv.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "environment_block.h"
#include "kq/machine/hive.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"
#include "security.h"

namespace machine = kq::machine;
namespace text = kq::text;

namespace kq::win32 {

namespace {

using Vars = std::vector<std::pair<std::wstring, std::wstring>>;

// Matches the name without regard to case, so a later source overrides an earlier one. The entry
// keeps its first spelling and its first position, so the list stays in order of first definition.
void put(Vars& vars, const std::wstring& name, const std::wstring& value) {
  for (auto& [n, v] : vars)
    if (text::iequals(n, name)) {
      v = value;
      return;
    }
  vars.emplace_back(name, value);
}

// %NAME% from the variables so far.
std::wstring expand(const Vars& vars, std::wstring_view s) {
  // The lookup only sees variables already put. A REG_EXPAND_SZ value that names a variable read
  // later, even from the same key, keeps its %NAME% text.
  return expand_variables(s, [&](std::wstring_view name, std::wstring* value) {
    for (auto& [n, v] : vars)
      if (text::iequals(n, name)) {
        *value = v;
        return true;
      }
    return false;
  });
}

// A key that cannot be opened leaves the variables unchanged. Values are put in the order values()
// returns them.
void load_key(Vars& vars, machine::Connection& c, const machine::hive::Key& root, const std::wstring& sub) {
  auto key = machine::hive::open(c, root, sub);
  if (!key) return;
  for (auto& v : machine::hive::values(c, key->id)) {
    std::wstring val = machine::hive::decode_string(v.data);
    // String data can carry a terminating NUL, or more after it. Everything from the first NUL on
    // is cut, so it never becomes part of the value.
    if (auto z = val.find(L'\0'); z != std::wstring::npos) val.resize(z);
    put(vars, v.name, v.type == REG_EXPAND_SZ ? expand(vars, val) : val);
  }
}

}  // namespace

// Scans for pairs of %. For example, with A=1, "%A%\x" gives "1\x". "50%" has no second %, so the
// rest is copied as it is. In "a%%b" the name between the pair is empty, so "%%" is copied and
// scanning resumes at "b".
std::wstring expand_variables(std::wstring_view s,
                              const std::function<bool(std::wstring_view, std::wstring*)>& lookup) {
  std::wstring out;
  size_t i = 0;
  while (i < s.size()) {
    size_t a = s.find(L'%', i);
    // When there is no first %, b is npos as well, and the tail is copied in one step.
    size_t b = a == std::wstring_view::npos ? a : s.find(L'%', a + 1);
    if (b == std::wstring_view::npos) {
      out += s.substr(i);
      break;
    }
    out += s.substr(i, a - i);
    std::wstring v;
    if (b > a + 1 && lookup(s.substr(a + 1, b - a - 1), &v)) out += v;
    else out += s.substr(a, b - a + 1);
    i = b + 1;
  }
  return out;
}

// Sources are put from weakest to strongest: image variables, COMPUTERNAME, user and profile
// values, the system registry key, then the user's keys. Any later source overrides a name set
// before it.
Vars machine_environment(const std::wstring& user_sid) {
  Vars vars;
  Json::Value image_env = machine::meta_json("image.environment");
  auto& c = machine::db();
  machine::Transaction t(c, false);
  for (const auto& name : image_env["process"].getMemberNames())
    put(vars, text::from_utf8(name), text::from_utf8(image_env["process"][name].asString()));
  put(vars, L"COMPUTERNAME", text::from_utf8(machine::meta("computer_name", "KQ-LAPTOP")));
  std::wstring profile;
  if (!user_sid.empty()) {
    auto& s = c.prepare("SELECT profile, name FROM users WHERE sid=?1");
    s.bind(1, text::to_utf8(user_sid));
    if (s.step()) {
      profile = text::from_utf8(s.text(0));
      put(vars, L"USERNAME", text::from_utf8(s.text(1)));
    }
    // Resets the statement so it can be stepped again the next time it is used.
    s.reset();
  }
  // The profile stays empty without a user or without a matching row, so no profile folders are
  // set.
  if (!profile.empty()) {
    put(vars, L"USERPROFILE", profile);
    put(vars, L"APPDATA", profile + L"\\AppData\\Roaming");
    put(vars, L"LOCALAPPDATA", profile + L"\\AppData\\Local");
  }
  load_key(vars, c, machine::hive::root(machine::hive::kMachineRoot),
           L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment");
  if (!user_sid.empty()) {
    auto users = machine::hive::root(machine::hive::kUsersRoot);
    load_key(vars, c, users, user_sid + L"\\Environment");
    load_key(vars, c, users, user_sid + L"\\Volatile Environment");
  }
  return vars;
}

}  // namespace kq::win32

using namespace kq::win32;

extern "C" {

// With a null token no SID is found, so only the system variables are added. With inherit set, the
// calling process's variables come first, and the machine's values then override them.
BOOL WINAPI CreateEnvironmentBlock(LPVOID* out, HANDLE token, BOOL inherit) {
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  *out = nullptr;
  try {
    std::wstring sid;
    if (token) {
      auto t = token_from_handle(token, TOKEN_QUERY);
      if (!t) return FALSE;
      sid = t->user_sid();
    }
    Vars vars;
    if (inherit) {
      LPWCH mine = GetEnvironmentStringsW();
      for (const wchar_t* p = mine; p && *p; p += wcslen(p) + 1) {
        // Entries of drives' current folders ("=C:=C:\...") have no name of their own.
        const wchar_t* eq = *p == L'=' ? wcschr(p + 1, L'=') : wcschr(p, L'=');
        if (eq) put(vars, std::wstring(p, eq), eq + 1);
      }
      FreeEnvironmentStringsW(mine);
    }
    for (auto& [n, v] : machine_environment(sid)) put(vars, n, v);
    // Sorts by name, ignoring case.
    std::stable_sort(vars.begin(), vars.end(),
                     [](const auto& a, const auto& b) { return text::icompare(a.first, b.first) < 0; });
    std::wstring block;
    // Every entry ends with its own NUL, and the block ends with one more. For example, A=1 gives
    // "A=1\0\0".
    for (auto& [n, v] : vars) block += n + L"=" + v + L'\0';
    block += L'\0';
    // An empty list still gets two NULs: an empty string, then the terminator.
    if (vars.empty()) block += L'\0';
    // The block is allocated from the process heap, which is the heap DestroyEnvironmentBlock
    // frees it to.
    auto* mem = static_cast<WCHAR*>(HeapAlloc(GetProcessHeap(), 0, block.size() * sizeof(WCHAR)));
    if (!mem) return fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(mem, block.data(), block.size() * sizeof(WCHAR));
    *out = mem;
    return TRUE;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "CreateEnvironmentBlock exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE);
  }
}

BOOL WINAPI DestroyEnvironmentBlock(LPVOID block) {
  if (!block) return fail(ERROR_INVALID_PARAMETER);
  return HeapFree(GetProcessHeap(), 0, block);
}

}  // extern "C"
