// Conformance probe: command lines, the C runtime's formatting, environment expansion,
// UTF-8/UTF-16 conversion, string comparison and case mapping, GUID texts and time
// conversions.
#include <windows.h>
#include <objbase.h>
#include <rpc.h>
#include <shellapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "probe.h"

using probe::line;
using probe::show;

namespace {

void command_lines() {
  const WCHAR* cases[] = {
      L"prog a b",
      L"prog  \t a\t\tb  ",
      L"\"C:\\Program Files\\x.exe\" arg",
      L"C:\\Program Files\\x.exe arg",
      L"C:\\dir\\\"quoted\"x.exe arg",
      L"prog \"a b\" c",
      L"prog a\\\\b c\\\\\\\\d",
      L"prog a\\\"b \"c\\\\\" d",
      L"prog a\\\\\\\"b",
      L"prog \"a\"\"b\" c",
      L"prog \"\" x \"\"",
      L"prog a\"b c\"d e",
      L"prog \"unterminated arg",
      L"prog \"a\"\"\"b\"",
      L"prog ab\"\"c",
      L"prog \\\\server\\share",
  };
  int n = 0;
  for (const WCHAR* c : cases) {
    int argc = -1;
    LPWSTR* argv = CommandLineToArgvW(c, &argc);
    std::string text = std::to_string(argc);
    for (int i = 0; argv && i < argc; ++i) text += " " + show(argv[i]);
    LocalFree(argv);
    std::string name = "cmdline." + std::to_string(n++);
    line(name.c_str(), "%s <- %s", text.c_str(), show(c).c_str());
  }
  int argc = -1;
  LPWSTR* argv = CommandLineToArgvW(L"", &argc);
  line("cmdline.empty", "%d %s", argc, argv ? "argv" : "null");
  LocalFree(argv);
}

template <typename... A>
void wide_format(const char* name, const WCHAR* format, A... args) {
  WCHAR buffer[64];
  for (WCHAR& c : buffer) c = L'#';
  int r = _snwprintf(buffer, 64, format, args...);
  line(name, "%d %s", r, r >= 0 ? show(buffer).c_str() : "-");
}

template <typename... A>
void narrow_format(const char* name, const char* format, A... args) {
  char buffer[64];
  int r = _snprintf(buffer, sizeof buffer, format, args...);
  if (r >= 0 && r < 64) buffer[r] = 0;
  line(name, "%d %s", r, r >= 0 ? probe::hex(buffer, static_cast<size_t>(r)).c_str() : "-");
}

void crt_formatting() {
  wide_format("crt.w.s_width", L"[%5s|%-5s|%.2s|%5.1s]", L"ab", L"ab", L"abc", L"xyz");
  wide_format("crt.w.hs", L"[%hs|%S|%ls|%ws]", "nar", "row", L"wi", L"de");
  wide_format("crt.w.c", L"[%c|%C|%hc|%lc|%3c]", L'w', 'n', 'h', L'l', L'x');
  wide_format("crt.w.null", L"[%s|%hs]", static_cast<const WCHAR*>(nullptr), static_cast<const char*>(nullptr));
  wide_format("crt.w.int", L"[%d|%5d|%-5d|%05d|%+d|% d|%u]", -12, 34, 56, 78, 9, 10, 4294967295u);
  wide_format("crt.w.hex", L"[%x|%X|%#x|%#o|%08X|%.3x]", 255, 255, 255, 8, 0xBEEFu, 5);
  wide_format("crt.w.i64", L"[%I64d|%I64u|%I64x|%lld]", -1234567890123ll, 18446744073709551615ull, 0xFEDCBA9876ull,
              42ll);
  wide_format("crt.w.long", L"[%ld|%lu|%lx|%hd|%hu]", -5l, 4000000000ul, 0xABCDul, 70000, 70000);
  wide_format("crt.w.float", L"[%.2f|%8.3f|%-8.1f|%f|%.0f]", 3.14159, -2.5, 1.26, 0.1, 2.7);
  wide_format("crt.w.percent", L"[%%]");
  wide_format("crt.w.star", L"[%*d|%-*d|%.*s]", 4, 7, 4, 7, 2, L"abcdef");
  wide_format("crt.w.nonbmp", L"[%s|%3s|%.1s]", probe::units({0xD83D, 0xDE00}).c_str(),
              probe::units({0xD83D, 0xDE00}).c_str(), probe::units({0xD83D, 0xDE00, 0x41}).c_str());

  narrow_format("crt.n.s", "[%5s|%-5s|%.2s]", "ab", "ab", "abc");
  narrow_format("crt.n.ls", "[%ls|%S|%ws|%hs]", L"wi", L"de", L"ws", "na");
  narrow_format("crt.n.null", "[%s|%ls]", static_cast<const char*>(nullptr), static_cast<const WCHAR*>(nullptr));
  narrow_format("crt.n.int", "[%d|%04d|%x|%I64d|%lu]", -3, 42, 0xABC, 9007199254740993ll, 4294967295ul);

  // Truncation and the counts that report it.
  {
    WCHAR b[8];
    for (WCHAR& c : b) c = L'#';
    int r = _snwprintf(b, 4, L"%s", L"abcdef");
    line("crt.w.trunc", "%d %s", r, show(b, 8).c_str());
    for (WCHAR& c : b) c = L'#';
    r = _snwprintf(b, 4, L"%s", L"abcd");
    line("crt.w.exact", "%d %s", r, show(b, 8).c_str());
    for (WCHAR& c : b) c = L'#';
    r = _snwprintf(b, 4, L"%s", L"abc");
    line("crt.w.fits", "%d %s", r, show(b, 8).c_str());
    for (WCHAR& c : b) c = L'#';
    r = _snwprintf_s(b, 4, _TRUNCATE, L"%s", L"abcdef");
    line("crt.w.s_truncate", "%d %s", r, show(b, 8).c_str());
    for (WCHAR& c : b) c = L'#';
    r = _snwprintf_s(b, 8, 3, L"%s", L"abcdef");
    line("crt.w.s_count", "%d %s", r, show(b, 8).c_str());
    line("crt.w.count", "%d %d", _scwprintf(L"%s-%d", L"abc", 12345), _scwprintf(L""));
    r = swprintf_s(b, 8, L"%s", L"abc");
    line("crt.w.swprintf_s", "%d %s", r, show(b).c_str());
  }
  {
    char b[8];
    for (char& c : b) c = '#';
    int r = _snprintf(b, 4, "%s", "abcdef");
    line("crt.n.trunc", "%d %s", r, probe::hex(b, 8).c_str());
    for (char& c : b) c = '#';
    r = _snprintf(b, 4, "%s", "abcd");
    line("crt.n.exact", "%d %s", r, probe::hex(b, 8).c_str());
    for (char& c : b) c = '#';
    r = _snprintf_s(b, 4, _TRUNCATE, "%s", "abcdef");
    line("crt.n.s_truncate", "%d %s", r, probe::hex(b, 8).c_str());
    line("crt.n.count", "%d", _scprintf("%s-%d", "abc", 12345));
  }
}

void environment() {
  SetEnvironmentVariableW(L"KQ_PROBE", L"val");
  SetEnvironmentVariableW(L"KQ_EMPTY", L"");
  SetEnvironmentVariableW(L"KQ_GONE", nullptr);
  const WCHAR* cases[] = {
      L"%KQ_PROBE%",       L"a%KQ_PROBE%b%KQ_PROBE%c", L"x%%KQ_PROBE%%y", L"%kq_probe%", L"%KQ_PROBE",
      L"%%",               L"%",                       L"100%",           L"%KQ_GONE%", L"%KQ_GONE%KQ_PROBE%",
      L"%KQ_EMPTY%|",      L"%%KQ_PROBE%",             L"% KQ_PROBE%",    L"",          L"%=C:%",
      L"%KQ_PROBE%%KQ_PROBE%",
  };
  int n = 0;
  for (const WCHAR* c : cases) {
    WCHAR buffer[128];
    DWORD r = ExpandEnvironmentStringsW(c, buffer, 128);
    std::string name = "env.expand." + std::to_string(n++);
    line(name.c_str(), "%u %s <- %s", static_cast<unsigned>(r), r ? show(buffer).c_str() : "-", show(c).c_str());
  }
  WCHAR small[4];
  DWORD r = ExpandEnvironmentStringsW(L"%KQ_PROBE%-long", small, 4);
  line("env.expand.small", "%u", static_cast<unsigned>(r));
  r = ExpandEnvironmentStringsW(L"%KQ_PROBE%", nullptr, 0);
  line("env.expand.query", "%u", static_cast<unsigned>(r));

  WCHAR b[8];
  SetLastError(0);
  r = GetEnvironmentVariableW(L"KQ_PROBE", b, 8);
  line("env.get.fits", "%u %s", static_cast<unsigned>(r), show(b).c_str());
  r = GetEnvironmentVariableW(L"KQ_PROBE", b, 3);
  line("env.get.small", "%u", static_cast<unsigned>(r));
  r = GetEnvironmentVariableW(L"KQ_PROBE", b, 4);
  line("env.get.exact", "%u", static_cast<unsigned>(r));
  SetLastError(0);
  r = GetEnvironmentVariableW(L"KQ_GONE", b, 8);
  line("env.get.missing", "%u %u", static_cast<unsigned>(r), probe::err());
  r = GetEnvironmentVariableW(L"kq_probe", b, 8);
  line("env.get.case", "%u", static_cast<unsigned>(r));
  SetLastError(0);
  BOOL ok = SetEnvironmentVariableW(L"A=B", L"x");
  line("env.set.equals", "%d %u", ok ? 1 : 0, ok ? 0 : probe::err());
}

void utf8_to_wide(const char* name, const char* bytes, int n, DWORD flags = 0) {
  WCHAR out[32];
  SetLastError(0);
  int r = MultiByteToWideChar(CP_UTF8, flags, bytes, n, out, 32);
  unsigned e = probe::err();
  int q = MultiByteToWideChar(CP_UTF8, flags, bytes, n, nullptr, 0);
  line(name, "%d %d %s err=%u", r, q, r > 0 ? show(out, r).c_str() : "-", r ? 0 : e);
}

void wide_to_utf8(const char* name, const std::wstring& text, DWORD flags = 0) {
  char out[32];
  SetLastError(0);
  int r = WideCharToMultiByte(CP_UTF8, flags, text.c_str(), static_cast<int>(text.size()), out, 32, nullptr, nullptr);
  unsigned e = probe::err();
  line(name, "%d %s err=%u", r, r > 0 ? probe::hex(out, static_cast<size_t>(r)).c_str() : "-", r ? 0 : e);
}

void conversions() {
  utf8_to_wide("conv.u8.ascii", "abc", -1);
  utf8_to_wide("conv.u8.bmp", "\xC3\xA9\xE2\x82\xAC", 5);
  utf8_to_wide("conv.u8.nonbmp", "a\xF0\x9F\x98\x80z", 6);
  utf8_to_wide("conv.u8.max", "\xF4\x8F\xBF\xBF", 4);
  utf8_to_wide("conv.u8.above_max", "\xF4\x90\x80\x80", 4);
  utf8_to_wide("conv.u8.truncated3", "\xE2\x82x", 3);
  utf8_to_wide("conv.u8.truncated4", "\xF0\x9F\x98x", 4);
  utf8_to_wide("conv.u8.truncated_end", "a\xF0\x9F", 3);
  utf8_to_wide("conv.u8.continuation", "\x80\x80x", 3);
  utf8_to_wide("conv.u8.surrogate", "\xED\xA0\x80x", 4);
  utf8_to_wide("conv.u8.surrogate_pair", "\xED\xA0\xBD\xED\xB8\x80", 6);
  utf8_to_wide("conv.u8.overlong", "\xC0\xAFx", 3);
  utf8_to_wide("conv.u8.overlong3", "\xE0\x80\xAFx", 4);
  utf8_to_wide("conv.u8.ff", "\xFFx\xFE", 3);
  utf8_to_wide("conv.u8.five", "\xF8\x88\x80\x80\x80x", 6);
  utf8_to_wide("conv.u8.strict_invalid", "a\x80", 2, MB_ERR_INVALID_CHARS);
  utf8_to_wide("conv.u8.strict_valid", "a\xF0\x9F\x98\x80", 5, MB_ERR_INVALID_CHARS);
  utf8_to_wide("conv.u8.strict_surrogate", "\xED\xA0\x80", 3, MB_ERR_INVALID_CHARS);
  utf8_to_wide("conv.u8.bad_flag", "a", 1, MB_PRECOMPOSED);
  {
    WCHAR out[2];
    SetLastError(0);
    int r = MultiByteToWideChar(CP_UTF8, 0, "a\xF0\x9F\x98\x80", 5, out, 2);
    line("conv.u8.small", "%d err=%u", r, probe::err());
    SetLastError(0);
    r = MultiByteToWideChar(CP_UTF8, 0, "abc", 0, out, 2);
    line("conv.u8.zero", "%d err=%u", r, probe::err());
  }
  wide_to_utf8("conv.w.nonbmp", probe::units({0x61, 0xD83D, 0xDE00, 0x7A}));
  wide_to_utf8("conv.w.lone_high", probe::units({0x61, 0xD83D, 0x7A}));
  wide_to_utf8("conv.w.lone_low", probe::units({0xDE00, 0x7A}));
  wide_to_utf8("conv.w.high_at_end", probe::units({0x61, 0xD83D}));
  wide_to_utf8("conv.w.reversed", probe::units({0xDE00, 0xD83D}));
  wide_to_utf8("conv.w.strict_lone", probe::units({0x61, 0xD83D}), WC_ERR_INVALID_CHARS);
  wide_to_utf8("conv.w.strict_pair", probe::units({0xD83D, 0xDE00}), WC_ERR_INVALID_CHARS);
  wide_to_utf8("conv.w.bmp", probe::units({0xE9, 0x20AC, 0xFFFF}));
  {
    char out[4];
    SetLastError(0);
    int r = WideCharToMultiByte(CP_UTF8, 0, L"\x20AC\x20AC", 2, out, 4, nullptr, nullptr);
    line("conv.w.small", "%d err=%u", r, probe::err());
    r = WideCharToMultiByte(CP_UTF8, 0, L"ab", -1, nullptr, 0, nullptr, nullptr);
    line("conv.w.query_terminated", "%d", r);
    SetLastError(0);
    BOOL used = TRUE;
    r = WideCharToMultiByte(CP_UTF8, 0, L"a", 1, out, 4, nullptr, &used);
    line("conv.w.used_default_utf8", "%d err=%u", r, probe::err());
  }
  {
    char out[8];
    BOOL used = FALSE;
    int r = WideCharToMultiByte(1252, 0, L"\x20AC\xE9\x3A9z", 4, out, 8, "?", &used);
    line("conv.1252.to", "%d %s used=%d", r, probe::hex(out, r > 0 ? r : 0).c_str(), used ? 1 : 0);
    WCHAR w[8];
    r = MultiByteToWideChar(1252, 0, "\x80\x81\xE9\x9F", 4, w, 8);
    line("conv.1252.from", "%d %s", r, show(w, r > 0 ? r : 0).c_str());
  }
}

const char* cstr(int r) { return r == CSTR_LESS_THAN ? "<" : r == CSTR_EQUAL ? "=" : r == CSTR_GREATER_THAN ? ">" : "fail"; }
const char* sign(int r) { return r < 0 ? "<" : r > 0 ? ">" : "="; }

void comparisons() {
  struct Pair {
    const WCHAR* a;
    const WCHAR* b;
  } pairs[] = {
      {L"a_", L"aB"},      {L"a", L"B"},         {L"A", L"a"},         {L"abc", L"ABD"},   {L"a-b", L"ab"},
      {L"co-op", L"coop"}, {L"coop", L"cop"},    {L"co-op", L"cop"},   {L"a'b", L"ab"},    {L"a b", L"ab"},
      {L"a1", L"aa"},      {L"a10", L"a9"},      {L"_a", L"a"},        {L"a.b", L"a_b"},   {L"\x00E9", L"e"},
      {L"\x00E9", L"f"},   {L"\x00E9", L"E"},    {L"\x00C9", L"e"},    {L"resume", L"r\x00E9sum\x00E9"},
      {L"\x00E4", L"az"},  {L"ss", L"\x00DF"},   {L"", L"a"},          {L"a", L"a\x00AD"}, {L"Task", L"TASK"},
      {L"abc", L"abcd"},   {L"a~", L"a+"},       {L"a@", L"a{"},       {L"1", L"a"},       {L"x.exe", L"X.EXE"},
      {L"\x03A3", L"\x03C3"},
  };
  int n = 0;
  for (const Pair& p : pairs) {
    std::string name = "cmp." + std::to_string(n++);
    line(name.c_str(), "lstrcmpi%s lstrcmp%s inv_ic%s inv%s ord%s ord_ic%s <- %s %s", sign(lstrcmpiW(p.a, p.b)),
         sign(lstrcmpW(p.a, p.b)), cstr(CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, p.a, -1, p.b, -1)),
         cstr(CompareStringW(LOCALE_INVARIANT, 0, p.a, -1, p.b, -1)), cstr(CompareStringOrdinal(p.a, -1, p.b, -1, FALSE)),
         cstr(CompareStringOrdinal(p.a, -1, p.b, -1, TRUE)), show(p.a).c_str(), show(p.b).c_str());
  }
  // The order of printable ASCII, one character each, under both comparisons.
  std::vector<std::wstring> chars;
  for (WCHAR c = 0x20; c < 0x7F; ++c) chars.push_back(std::wstring(1, c));
  auto order = [&](const char* name, auto less) {
    std::vector<std::wstring> sorted = chars;
    std::stable_sort(sorted.begin(), sorted.end(), less);
    std::wstring all;
    for (auto& s : sorted) all += s;
    line(name, "%s", show(all).c_str());
  };
  order("cmp.order.lstrcmpi", [](const std::wstring& a, const std::wstring& b) { return lstrcmpiW(a.c_str(), b.c_str()) < 0; });
  order("cmp.order.lstrcmp", [](const std::wstring& a, const std::wstring& b) { return lstrcmpW(a.c_str(), b.c_str()) < 0; });
  SetLastError(0);
  int r = CompareStringW(LOCALE_INVARIANT, 0, nullptr, -1, L"a", -1);
  line("cmp.null", "%d err=%u", r, probe::err());
  line("cmp.counted", "%s %s", cstr(CompareStringW(LOCALE_INVARIANT, 0, L"abX", 2, L"abY", 2)),
       cstr(CompareStringOrdinal(L"abX", 2, L"ab", -1, FALSE)));
}

void case_mapping() {
  WCHAR s[] = L"abc\x00E9\x00FF\x00DF\x0131i\x03C3\x0444z";
  CharUpperW(s);
  line("case.upper", "%s", show(s).c_str());
  WCHAR t[] = L"ABC\x00C9\x0178\x0130I\x03A3\x0424Z";
  CharLowerW(t);
  line("case.lower", "%s", show(t).c_str());
  line("case.upper_char", "%04X %04X %04X", static_cast<unsigned>(reinterpret_cast<UINT_PTR>(CharUpperW(reinterpret_cast<LPWSTR>(UINT_PTR(L'q'))))),
       static_cast<unsigned>(reinterpret_cast<UINT_PTR>(CharUpperW(reinterpret_cast<LPWSTR>(UINT_PTR(0xE9))))),
       static_cast<unsigned>(reinterpret_cast<UINT_PTR>(CharLowerW(reinterpret_cast<LPWSTR>(UINT_PTR(L'Q'))))));
  std::wstring deseret = probe::units({0xD801, 0xDC28, 0x61});
  CharUpperBuffW(&deseret[0], static_cast<DWORD>(deseret.size()));
  line("case.upper_nonbmp", "%s", show(deseret).c_str());
  WCHAR out[16];
  int r = LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, L"ab\x00E9", -1, out, 16);
  line("case.lcmap_upper", "%d %s", r, show(out).c_str());
  r = LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, L"AB\x00C9", 3, out, 16);
  line("case.lcmap_lower", "%d %s", r, show(out, r).c_str());
  r = LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, L"abc", -1, nullptr, 0);
  line("case.lcmap_query", "%d", r);
  SetLastError(0);
  r = LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, L"abcdef", -1, out, 3);
  line("case.lcmap_small", "%d err=%u", r, probe::err());
  SetLastError(0);
  r = LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE | LCMAP_LOWERCASE, L"abc", -1, out, 16);
  line("case.lcmap_both", "%d err=%u", r, probe::err());
}

void guids() {
  GUID g = {0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  WCHAR text[40];
  int r = StringFromGUID2(g, text, 40);
  line("guid.string", "%d %s", r, show(text).c_str());
  r = StringFromGUID2(g, text, 39);
  line("guid.string_exact", "%d", r);
  r = StringFromGUID2(g, text, 38);
  line("guid.string_small", "%d", r);
  const WCHAR* clsids[] = {
      L"{0123ABCD-4567-89EF-0123-456789ABCDEF}", L"{0123abcd-4567-89ef-0123-456789abcdef}",
      L"0123ABCD-4567-89EF-0123-456789ABCDEF",   L"{0123ABCD-4567-89EF-0123-456789ABCDEF",
      L"{0123ABCD-4567-89EF-0123-456789ABCDEG}", L"{0123ABCD-4567-89EF-0123-456789ABCDEF}x",
      L"",
  };
  int n = 0;
  for (const WCHAR* c : clsids) {
    CLSID out = {};
    HRESULT hr = CLSIDFromString(c, &out);
    std::string name = "guid.clsid." + std::to_string(n++);
    // What a failed parse leaves in the output is not defined.
    line(name.c_str(), "%08X %08X <- %s", static_cast<unsigned>(hr), hr == S_OK ? static_cast<unsigned>(out.Data1) : 0u,
         show(c).c_str());
  }
  RPC_WSTR s = nullptr;
  RPC_STATUS st = UuidToStringW(&g, &s);
  line("guid.uuid_text", "%d %s", static_cast<int>(st), show(reinterpret_cast<WCHAR*>(s)).c_str());
  RpcStringFreeW(&s);
  const WCHAR* uuids[] = {
      L"0123abcd-4567-89ef-0123-456789abcdef", L"0123ABCD-4567-89EF-0123-456789ABCDEF",
      L"{0123abcd-4567-89ef-0123-456789abcdef}", L"0123abcd-4567-89ef-0123-456789abcde", L"",
  };
  n = 0;
  for (const WCHAR* c : uuids) {
    UUID out = {};
    st = UuidFromStringW(reinterpret_cast<RPC_WSTR>(const_cast<WCHAR*>(c)), &out);
    std::string name = "guid.uuid." + std::to_string(n++);
    line(name.c_str(), "%d %08X <- %s", static_cast<int>(st), st == RPC_S_OK ? static_cast<unsigned>(out.Data1) : 0u,
         show(c).c_str());
  }
  UUID nil = {1, 2, 3, {4}};
  st = UuidFromStringW(nullptr, &nil);
  line("guid.uuid.null", "%d %08X", static_cast<int>(st), static_cast<unsigned>(nil.Data1));
}

std::string show(const SYSTEMTIME& t) {
  char b[64];
  std::snprintf(b, sizeof b, "%04u-%02u-%02u(%u) %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wDayOfWeek,
                t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return b;
}

FILETIME filetime(unsigned long long v) {
  FILETIME f;
  f.dwLowDateTime = static_cast<DWORD>(v);
  f.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return f;
}

unsigned long long value(const FILETIME& f) { return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

void times() {
  const unsigned long long values[] = {0ull, 1ull, 116444736000000000ull, 132537600009999999ull,
                                       0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull};
  int n = 0;
  for (unsigned long long v : values) {
    FILETIME f = filetime(v);
    SYSTEMTIME t = {};
    SetLastError(0);
    BOOL ok = FileTimeToSystemTime(&f, &t);
    std::string name = "time.ft2st." + std::to_string(n++);
    line(name.c_str(), "%d %s err=%u", ok ? 1 : 0, ok ? show(t).c_str() : "-", ok ? 0 : probe::err());
  }
  struct {
    WORD y, mo, dow, d, h, mi, s, ms;
  } inputs[] = {{1601, 1, 0, 1, 0, 0, 0, 0}, {2024, 2, 3, 29, 23, 59, 59, 999}, {2023, 2, 0, 29, 0, 0, 0, 0},
                {2023, 13, 0, 1, 0, 0, 0, 0}, {2023, 1, 0, 1, 24, 0, 0, 0},  {2023, 1, 0, 1, 0, 0, 0, 1000},
                {1600, 12, 0, 31, 0, 0, 0, 0}, {30827, 12, 0, 31, 23, 59, 59, 999},
                {2023, 1, 9, 1, 0, 0, 0, 0},   {2023, 0, 0, 1, 0, 0, 0, 0}};
  n = 0;
  for (auto& i : inputs) {
    SYSTEMTIME t = {i.y, i.mo, i.dow, i.d, i.h, i.mi, i.s, i.ms};
    FILETIME f = {};
    SetLastError(0);
    BOOL ok = SystemTimeToFileTime(&t, &f);
    std::string name = "time.st2ft." + std::to_string(n++);
    line(name.c_str(), "%d %llu err=%u", ok ? 1 : 0, ok ? value(f) : 0ull, ok ? 0 : probe::err());
  }
  // Local time in a zone given outright: UTC-8 with daylight time from the second Sunday
  // of March to the first Sunday of November.
  TIME_ZONE_INFORMATION zone = {};
  zone.Bias = 480;
  zone.DaylightBias = -60;
  zone.StandardDate = {0, 11, 0, 1, 2, 0, 0, 0};
  zone.DaylightDate = {0, 3, 0, 2, 2, 0, 0, 0};
  const SYSTEMTIME utc[] = {{2023, 1, 0, 15, 12, 0, 0, 0},  {2023, 7, 0, 15, 12, 0, 0, 0},
                            {2023, 3, 0, 12, 9, 59, 59, 0}, {2023, 3, 0, 12, 10, 0, 0, 0},
                            {2023, 11, 0, 5, 8, 59, 59, 0}, {2023, 11, 0, 5, 9, 0, 0, 0}};
  n = 0;
  for (const SYSTEMTIME& u : utc) {
    SYSTEMTIME local = {};
    BOOL ok = SystemTimeToTzSpecificLocalTime(&zone, &u, &local);
    SYSTEMTIME back = {};
    BOOL ok2 = TzSpecificLocalTimeToSystemTime(&zone, &local, &back);
    std::string name = "time.zone." + std::to_string(n++);
    line(name.c_str(), "%d %s %d %s", ok ? 1 : 0, show(local).c_str(), ok2 ? 1 : 0, show(back).c_str());
  }
  // The machine's zone is UTC on both sides.
  FILETIME f = filetime(132537600009999999ull), local = {};
  BOOL ok = FileTimeToLocalFileTime(&f, &local);
  line("time.local", "%d %llu", ok ? 1 : 0, value(local));
}

}  // namespace

int main() {
  command_lines();
  crt_formatting();
  environment();
  conversions();
  comparisons();
  case_mapping();
  guids();
  times();
  return 0;
}
