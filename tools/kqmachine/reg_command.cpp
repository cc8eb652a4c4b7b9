// "kqmachine reg": reg.exe's add, query and delete over the machine's registry.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "kq/machine/text.h"

namespace kqmachine {

namespace {

namespace text = kq::text;

// One registry hive. parse_key matches either name case-insensitively, and key is the predefined
// handle that every open and create call starts from.
struct Root {
  const wchar_t* short_name;
  const wchar_t* long_name;
  HKEY key;
};

// parse_key searches this table in order. A KeyName's root points into it, so that pointer stays
// valid for the whole run.
const Root kRoots[] = {{L"HKLM", L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                       {L"HKCU", L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                       {L"HKCR", L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                       {L"HKU", L"HKEY_USERS", HKEY_USERS},
                       {L"HKCC", L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG}};

// A parsed key path. root stays null until parse_key succeeds, and display() dereferences it, so
// call display() only after a successful parse. sub never ends with a backslash.
struct KeyName {
  const Root* root = nullptr;
  std::wstring sub;
  // Gives the full hive name, plus a backslash and sub when sub is non-empty. For example, root
  // HKLM with sub "Software\X" gives "HKEY_LOCAL_MACHINE\Software\X".
  std::wstring display() const { return sub.empty() ? root->long_name : std::wstring(root->long_name) + L"\\" + sub; }
};

// head is the text before the first backslash, or the whole string when there is none. Example:
// "hkcu\Software\\" gives head "hkcu", which matches HKCU, and sub becomes "Software" once the
// trailing backslashes are trimmed. When no hive matches, it returns false and leaves k unchanged.
bool parse_key(const std::wstring& s, KeyName* k) {
  std::wstring head = s.substr(0, s.find(L'\\'));
  for (const Root& r : kRoots)
    if (text::iequals(head, r.short_name) || text::iequals(head, r.long_name)) {
      k->root = &r;
      // With no backslash, head is all of s and sub stays empty. Otherwise the separator is
      // skipped.
      k->sub = head.size() < s.size() ? s.substr(head.size() + 1) : L"";
      while (!k->sub.empty() && k->sub.back() == L'\\') k->sub.pop_back();
      return true;
    }
  return false;
}

// Converts to UTF-8 before writing, so non-ASCII key and value names pass through stdout's byte
// stream.
void out(const std::wstring& s) { std::fputs(text::to_utf8(s).c_str(), stdout); }

// Returns 1 so that callers can return its result directly as the exit status.
int error(const char* message) {
  std::fprintf(stderr, "ERROR: %s\n", message);
  return 1;
}

// Maps the two common registry statuses to reg-style messages and prints any other status by its
// number. Every path returns 1.
int win32_error(LSTATUS r) {
  switch (r) {
    case ERROR_FILE_NOT_FOUND: return error("The system was unable to find the specified registry key or value.");
    case ERROR_ACCESS_DENIED: return error("Access is denied.");
    default: {
      std::fprintf(stderr, "ERROR: The operation failed (%ld).\n", static_cast<long>(r));
      return 1;
    }
  }
}

// Only an answer that starts with y or Y counts as yes. An empty line or end of input counts as
// no.
bool confirm(const std::wstring& question) {
  out(question + L" (Yes/No)? ");
  // The prompt has no newline, so it must be flushed before getline blocks.
  std::fflush(stdout);
  std::string answer;
  std::getline(std::cin, answer);
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// Any type not listed here, including REG_NONE itself, is named REG_NONE.
const wchar_t* type_name(DWORD t) {
  switch (t) {
    case REG_SZ: return L"REG_SZ";
    case REG_EXPAND_SZ: return L"REG_EXPAND_SZ";
    case REG_BINARY: return L"REG_BINARY";
    case REG_DWORD: return L"REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return L"REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return L"REG_LINK";
    case REG_MULTI_SZ: return L"REG_MULTI_SZ";
    case REG_QWORD: return L"REG_QWORD";
    default: return L"REG_NONE";
  }
}

// Renders a value's raw bytes the way query prints them. The size comes from the registry, so it
// may be odd or shorter than the type suggests.
std::wstring format_data(DWORD type, const std::vector<BYTE>& data) {
  wchar_t buf[32];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_LINK: {
      // The integer division drops an odd trailing byte. The string is cut at the first NUL so the
      // stored terminator is not printed.
      std::wstring s(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
      return s.substr(0, s.find(L'\0'));
    }
    // Trailing NULs, which end the list, are removed first. Each remaining NUL separator is then
    // printed as the two characters \0, so "a NUL b NUL NUL" prints as a\0b. This is the same
    // notation encode accepts.
    case REG_MULTI_SZ: {
      std::wstring s(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
      while (!s.empty() && s.back() == L'\0') s.pop_back();
      std::wstring r;
      for (wchar_t c : s) r += c ? std::wstring(1, c) : L"\\0";
      return r;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN: {
      DWORD v = 0;
      // At most 4 bytes are copied into a zeroed value, so short data fills only the low bytes.
      // Empty data prints 0x0.
      std::memcpy(&v, data.data(), std::min<size_t>(4, data.size()));
      // Big-endian data is stored byte-reversed, and swapping it back restores the number. Stored
      // bytes 00 00 00 01 print as 0x1.
      if (type == REG_DWORD_BIG_ENDIAN) v = __builtin_bswap32(v);
      swprintf_s(buf, 32, L"0x%x", v);
      return buf;
    }
    case REG_QWORD: {
      ULONGLONG v = 0;
      std::memcpy(&v, data.data(), std::min<size_t>(8, data.size()));
      swprintf_s(buf, 32, L"0x%I64x", v);
      return buf;
    }
    // Every other type prints as uppercase hex pairs with no separator, so bytes 0A FF give 0AFF.
    // Empty data gives an empty string.
    default: {
      std::wstring r;
      for (BYTE b : data) {
        swprintf_s(buf, 32, L"%02X", b);
        r += buf;
      }
      return r;
    }
  }
}

// Prints the name, or (Default) for the unnamed value, then the type name and the data, separated
// by four spaces.
void print_value(const std::wstring& name, DWORD type, const std::vector<BYTE>& data) {
  out(L"    " + (name.empty() ? std::wstring(L"(Default)") : name) + L"    " + type_name(type) + L"    " +
      format_data(type, data) + L"\n");
}

struct Options {
  KeyName key;
  // Separates /ve, which means has_value with an empty name, from the case where no value switch
  // was given at all.
  bool has_value = false;
  std::wstring value;  // empty with /ve
  bool all_values = false;
  bool force = false;
  bool recurse = false;
  // Used when /t is absent. parse_options stores it uppercased, so encode can compare exactly.
  std::wstring type = L"REG_SZ";
  std::wstring data;
  bool has_data = false;
  // Used only for REG_MULTI_SZ and only when has_separator is set. Otherwise encode splits on \0.
  wchar_t separator = L'\0';
  bool has_separator = false;
  // Either 0 or one WOW64 flag. It is ORed into every access mask in add, query and delete.
  REGSAM view = 0;
};

// args[0] is the subcommand and args[1] the key. Switches are compared after uppercasing, but
// their values are kept verbatim. An unknown switch or a missing value returns false. A later
// switch overrides an earlier one, so "/v a /ve" ends with the empty name.
bool parse_options(const Args& args, Options* o) {
  if (args.size() < 2 || !parse_key(args[1], &o->key)) return false;
  for (size_t i = 2; i < args.size(); ++i) {
    std::wstring a = text::upper(args[i]);
    // Takes the next argument as this switch's value and advances i so the loop skips it. Returns
    // false when the switch is the last argument.
    auto next = [&](std::wstring* into) {
      if (i + 1 >= args.size()) return false;
      *into = args[++i];
      return true;
    };
    if (a == L"/V") {
      o->has_value = true;
      if (!next(&o->value)) return false;
    } else if (a == L"/VE") {
      o->has_value = true;
      o->value.clear();
    } else if (a == L"/VA") {
      o->all_values = true;
    } else if (a == L"/F") {
      o->force = true;
    } else if (a == L"/S" && args[0] == L"query") {
      o->recurse = true;
    } else if (a == L"/S") {
      std::wstring sep;
      // The separator must be exactly one character: "/s ;" is accepted, "/s ;;" is rejected.
      if (!next(&sep) || sep.size() != 1) return false;
      o->separator = sep[0];
      o->has_separator = true;
    } else if (a == L"/T") {
      if (!next(&o->type)) return false;
      o->type = text::upper(o->type);
    } else if (a == L"/D") {
      o->has_data = true;
      if (!next(&o->data)) return false;
    } else if (a == L"/REG:32") {
      o->view = KEY_WOW64_32KEY;
    } else if (a == L"/REG:64") {
      o->view = KEY_WOW64_64KEY;
    } else {
      return false;
    }
  }
  return true;
}

// Turns o.type and o.data into a registry type and bytes. It returns false for an unknown type, a
// malformed number, a DWORD above 32 bits, or bad hex. The binary branch appends, so bytes must
// start empty.
bool encode(const Options& o, DWORD* type, std::vector<BYTE>* bytes) {
  auto put_wide = [&](const std::wstring& s) {
    // Copies the UTF-16 units including the terminating NUL, so "ab" becomes 6 bytes.
    bytes->assign(reinterpret_cast<const BYTE*>(s.c_str()), reinterpret_cast<const BYTE*>(s.c_str() + s.size() + 1));
  };
  const std::wstring& t = o.type;
  if (t == L"REG_SZ" || t == L"REG_EXPAND_SZ") {
    *type = t == L"REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
    put_wide(o.data);
  } else if (t == L"REG_MULTI_SZ") {
    *type = REG_MULTI_SZ;
    std::wstring all;
    if (o.has_separator) {
      // Each separator character becomes NUL, so with /s ; the data "a;b" becomes a NUL b.
      for (wchar_t c : o.data) all += c == o.separator ? L'\0' : c;
    } else {
      for (size_t i = 0; i < o.data.size(); ++i) {
        // Only a backslash followed by 0 splits the string. Any other backslash is kept as data.
        if (o.data[i] == L'\\' && i + 1 < o.data.size() && o.data[i + 1] == L'0') {
          all += L'\0';
          ++i;
        } else {
          all += o.data[i];
        }
      }
    }
    // Together with put_wide's terminator, the list ends in two NULs: "a\0b" is stored as a NUL b
    // NUL NUL.
    all += L'\0';
    put_wide(all);
  } else if (t == L"REG_DWORD" || t == L"REG_DWORD_LITTLE_ENDIAN" || t == L"REG_DWORD_BIG_ENDIAN" || t == L"REG_QWORD") {
    wchar_t* end = nullptr;
    // An empty /d stores 0.
    std::wstring d = o.data.empty() ? L"0" : o.data;
    // Parsed as base 16 only with a 0x or 0X prefix, otherwise as decimal: "0x10" gives 16 and
    // "10" gives 10.
    unsigned long long v = std::wcstoull(d.c_str(), &end, d.rfind(L"0x", 0) == 0 || d.rfind(L"0X", 0) == 0 ? 16 : 10);
    // Any unparsed character rejects the value. For example, "12a" in decimal stops at a.
    if (end && *end) return false;
    if (t == L"REG_QWORD") {
      *type = REG_QWORD;
      bytes->resize(8);
      std::memcpy(bytes->data(), &v, 8);
    } else {
      // DWORD types reject values wider than 32 bits instead of truncating them.
      if (v > 0xFFFFFFFFull) return false;
      DWORD dv = static_cast<DWORD>(v);
      *type = t == L"REG_DWORD_BIG_ENDIAN" ? REG_DWORD_BIG_ENDIAN : REG_DWORD;
      // Byte-swapped here so that format_data's swap prints the number that was given.
      if (*type == REG_DWORD_BIG_ENDIAN) dv = __builtin_bswap32(dv);
      bytes->resize(4);
      std::memcpy(bytes->data(), &dv, 4);
    }
  } else if (t == L"REG_BINARY" || t == L"REG_NONE") {
    *type = t == L"REG_BINARY" ? REG_BINARY : REG_NONE;
    // Hex data must have an even length. Each pair is parsed on its own, so "0AFF" gives 0A FF,
    // and a pair such as "G1" is rejected because parsing stops at G.
    if (o.data.size() % 2) return false;
    for (size_t i = 0; i < o.data.size(); i += 2) {
      wchar_t pair[3] = {o.data[i], o.data[i + 1], 0};
      wchar_t* end = nullptr;
      unsigned long b = std::wcstoul(pair, &end, 16);
      if (end && *end) return false;
      bytes->push_back(static_cast<BYTE>(b));
    }
  } else {
    return false;
  }
  return true;
}

// Creates the key, or opens it if it exists. A value is written only when /v, /ve or /d was given;
// otherwise the command just ensures the key exists. Declining the overwrite prompt returns 0 with
// a cancel message.
int add(const Options& o) {
  HKEY k;
  LSTATUS r = RegCreateKeyExW(o.key.root->key, o.key.sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | o.view, nullptr, &k,
                              nullptr);
  // Any nonzero LSTATUS is a failure, since ERROR_SUCCESS is 0.
  if (r) return win32_error(r);
  int rc = 0;
  if (o.has_value || o.has_data) {
    DWORD type;
    std::vector<BYTE> bytes;
    if (!encode(o, &type, &bytes)) {
      RegCloseKey(k);
      return error("Invalid syntax.\nType \"REG ADD /?\" for usage.");
    }
    // /d without /v or /ve writes the unnamed default value.
    std::wstring name = o.has_value ? o.value : L"";
    // The query with all-null outputs only tests whether the value exists; /f skips this check and
    // the prompt.
    if (!o.force && RegQueryValueExW(k, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
        !confirm(L"Value " + (name.empty() ? std::wstring(L"(Default)") : name) + L" exists, overwrite")) {
      RegCloseKey(k);
      out(L"The operation was cancelled by the user.\n");
      return 0;
    }
    r = RegSetValueExW(k, name.c_str(), 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
    if (r) rc = win32_error(r);
  }
  RegCloseKey(k);
  // The success message appears only when the write succeeded or no value was written.
  if (rc == 0) out(L"The operation completed successfully.\n");
  return rc;
}

// With /v or /ve and no /s, prints only that value. Otherwise it prints every value, then either
// the subkey names or, with /s, each subkey's contents in turn. found is set whenever a key or
// value heading is printed.
int query_key(HKEY parent, const std::wstring& sub, const std::wstring& display, const Options& o, bool* found) {
  HKEY k;
  LSTATUS r = RegOpenKeyExW(parent, sub.c_str(), 0, KEY_READ | o.view, &k);
  if (r) return win32_error(r);
  // Two calls: the first passes no buffer and learns the size, the second reads into a buffer of
  // that size.
  auto read_value = [&](const std::wstring& name, DWORD* type, std::vector<BYTE>* data) {
    DWORD size = 0;
    LSTATUS q = RegQueryValueExW(k, name.c_str(), nullptr, type, nullptr, &size);
    if (q) return q;
    data->resize(size);
    return RegQueryValueExW(k, name.c_str(), nullptr, type, data->data(), &size);
  };
  if (o.has_value && !o.recurse) {
    DWORD type;
    std::vector<BYTE> data;
    r = read_value(o.value, &type, &data);
    if (r == ERROR_SUCCESS) {
      *found = true;
      out(L"\n" + display + L"\n");
      print_value(o.value, type, data);
      out(L"\n");
    }
    RegCloseKey(k);
    return r == ERROR_SUCCESS ? 0 : win32_error(r);
  }
  out(L"\n" + display + L"\n");
  *found = true;
  // Both enumeration loops share this buffer. cch is reset before every call because the API
  // overwrites it with the returned length.
  wchar_t name[16384];
  for (DWORD i = 0;; ++i) {
    DWORD cch = 16384, type = 0, size = 0;
    // The first call only learns the data size for index i. The loop ends at the first failure,
    // which is normally the end of the values.
    if (RegEnumValueW(k, i, name, &cch, nullptr, &type, nullptr, &size)) break;
    std::vector<BYTE> data(size);
    cch = 16384;
    RegEnumValueW(k, i, name, &cch, nullptr, &type, data.data(), &size);
    print_value(name, type, data);
  }
  std::vector<std::wstring> subs;
  for (DWORD i = 0;; ++i) {
    DWORD cch = 16384;
    if (RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr)) break;
    // cch now holds the name's length without its NUL.
    subs.emplace_back(name, cch);
  }
  // Closed before recursing, so open handles do not pile up with depth.
  RegCloseKey(k);
  if (o.recurse) {
    // Each child is reopened from the same parent handle using the accumulated path. With sub "A"
    // and child "B", it opens "A\B" and displays it with \B appended. Return codes from children
    // are not checked.
    for (auto& s : subs) query_key(parent, sub.empty() ? s : sub + L"\\" + s, display + L"\\" + s, o, found);
  } else {
    out(L"\n");
    for (auto& s : subs) out(display + L"\\" + s + L"\n");
  }
  return 0;
}

int query(const Options& o) {
  bool found = false;
  int rc = query_key(o.key.root->key, o.key.sub, o.key.display(), o, &found);
  if (rc == 0 && o.recurse) out(L"\nEnd of search: 1 match(es) found.\n");
  return rc;
}

// Value mode (/v, /ve, /va) opens the key and deletes values from it. Key mode deletes the key and
// everything below it through its parent.
int remove(const Options& o) {
  if (o.has_value || o.all_values) {
    HKEY k;
    LSTATUS r = RegOpenKeyExW(o.key.root->key, o.key.sub.c_str(), 0, KEY_ALL_ACCESS | o.view, &k);
    if (r) return win32_error(r);
    if (!o.force && !confirm(o.all_values ? L"Delete all values under the registry key " + o.key.display()
                                          : L"Delete the registry value " + (o.value.empty() ? L"(Default)" : o.value))) {
      RegCloseKey(k);
      out(L"The operation was cancelled by the user.\n");
      return 0;
    }
    if (o.all_values) {
      wchar_t name[16384];
      DWORD cch = 16384;
      // Index 0 is read every time because each delete shifts the remaining values down. cch is
      // reset because each call overwrites it.
      while (RegEnumValueW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
        RegDeleteValueW(k, name);
        cch = 16384;
      }
    } else {
      r = RegDeleteValueW(k, o.value.c_str());
    }
    RegCloseKey(k);
    if (r) return win32_error(r);
  } else {
    // An empty sub would name the hive itself, so it is refused.
    if (o.key.sub.empty()) return error("Invalid key name.");
    HKEY probe;
    // Checking that the key exists first makes a missing key report an error before any question
    // is asked.
    LSTATUS r = RegOpenKeyExW(o.key.root->key, o.key.sub.c_str(), 0, KEY_READ | o.view, &probe);
    if (r) return win32_error(r);
    RegCloseKey(probe);
    if (!o.force && !confirm(L"Permanently delete the registry key " + o.key.display())) {
      out(L"The operation was cancelled by the user.\n");
      return 0;
    }
    // Splits at the last backslash: "A\B\C" gives parent "A\B" and leaf "C"; "C" alone gives an
    // empty parent (the hive itself) and leaf "C".
    auto slash = o.key.sub.rfind(L'\\');
    std::wstring parent = slash == std::wstring::npos ? L"" : o.key.sub.substr(0, slash);
    std::wstring leaf = slash == std::wstring::npos ? o.key.sub : o.key.sub.substr(slash + 1);
    HKEY p;
    r = RegOpenKeyExW(o.key.root->key, parent.c_str(), 0, KEY_ALL_ACCESS | o.view, &p);
    if (r) return win32_error(r);
    r = RegDeleteTreeW(p, leaf.c_str());
    RegCloseKey(p);
    if (r) return win32_error(r);
  }
  out(L"The operation completed successfully.\n");
  return 0;
}

}  // namespace

// Subcommands are matched exactly, in lowercase. When parsing fails, "Invalid key name" is
// reported if args[1] itself does not parse, and "Invalid syntax" otherwise.
int reg_command(const Args& args) {
  Options o;
  if (args.empty()) return error("Invalid syntax.");
  if (!parse_options(args, &o)) {
    if (args.size() >= 2 && !parse_key(args[1], &o.key)) return error("Invalid key name.");
    return error("Invalid syntax.");
  }
  if (args[0] == L"add") return add(o);
  if (args[0] == L"query") return query(o);
  if (args[0] == L"delete") return remove(o);
  return error("Invalid syntax.");
}

}  // namespace kqmachine
