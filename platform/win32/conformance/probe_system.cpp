// Conformance probe: registry values, files and waits.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "probe.h"

using probe::err;
using probe::line;
using probe::show;

namespace {

const WCHAR kKey[] = L"Software\\KqConformanceProbe";

// A string value's size in characters, and the bytes beyond whole characters.
std::string chars(DWORD bytes) {
  return std::to_string(bytes / sizeof(WCHAR)) + (bytes % sizeof(WCHAR) ? "+" + std::to_string(bytes % sizeof(WCHAR)) : "");
}

void set_string(HKEY key, const WCHAR* name, DWORD type, const std::wstring& data, DWORD char_count) {
  RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()), char_count * sizeof(WCHAR));
}

void query_string(HKEY key, const char* label, const WCHAR* name) {
  DWORD type = 0, size = 0;
  LSTATUS s = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  std::string text = "query " + std::to_string(s) + " type=" + std::to_string(type) + " size=" + chars(size);
  WCHAR buffer[32];
  for (WCHAR& c : buffer) c = L'#';
  DWORD got = sizeof buffer;
  s = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &got);
  text += " | read " + std::to_string(s) + " size=" + chars(got) + " " + show(buffer, std::min<int>(got / sizeof(WCHAR) + 1, 32));
  const DWORD flags[] = {RRF_RT_REG_SZ, RRF_RT_ANY, RRF_RT_ANY | RRF_NOEXPAND, RRF_RT_REG_MULTI_SZ, RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND};
  for (DWORD f : flags) {
    for (WCHAR& c : buffer) c = L'#';
    got = sizeof buffer;
    type = 0;
    s = RegGetValueW(key, nullptr, name, f, &type, buffer, &got);
    DWORD q = 0;
    LSTATUS qs = RegGetValueW(key, nullptr, name, f, nullptr, nullptr, &q);
    text += " | get" + std::to_string(f) + " " + std::to_string(s) + " type=" + std::to_string(type) + " size=" + chars(got) +
            " q=" + std::to_string(qs) + "/" + chars(q);
    // The data, and whether a terminator follows it (what else follows is not defined).
    int n = std::min<int>(got / sizeof(WCHAR), 31);
    if (s == ERROR_SUCCESS) text += " " + show(buffer, n) + (buffer[n] == 0 ? "+nul" : "");
  }
  line(label, "%s", text.c_str());
}

void registry() {
  RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
  HKEY key = nullptr;
  DWORD disposition = 0;
  LSTATUS s = RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition);
  line("reg.create", "%d %u", static_cast<int>(s), static_cast<unsigned>(disposition));
  if (s != ERROR_SUCCESS) return;
  SetEnvironmentVariableW(L"KQ_PROBE", L"val");
  set_string(key, L"sz", REG_SZ, L"abc", 4);
  set_string(key, L"sz_bare", REG_SZ, L"abcX", 3);
  set_string(key, L"sz_forgot", REG_SZ, L"abc", 3);
  set_string(key, L"sz_double", REG_SZ, std::wstring(L"ab\0\0", 4), 4);
  set_string(key, L"sz_empty", REG_SZ, L"", 0);
  set_string(key, L"sz_nul", REG_SZ, L"", 1);
  set_string(key, L"expand", REG_EXPAND_SZ, L"<%KQ_PROBE%>", 13);
  set_string(key, L"expand_bare", REG_EXPAND_SZ, L"<%KQ_PROBE%>X", 12);
  set_string(key, L"multi", REG_MULTI_SZ, std::wstring(L"a\0bc\0\0", 6), 6);
  set_string(key, L"multi_single", REG_MULTI_SZ, std::wstring(L"a\0bc\0", 5), 5);
  set_string(key, L"multi_bare", REG_MULTI_SZ, std::wstring(L"a\0bcX", 5), 4);
  set_string(key, L"nonbmp", REG_SZ, probe::units({0xD83D, 0xDE00, 0}), 3);
  const WCHAR* strings[] = {L"sz",     L"sz_bare", L"sz_forgot",     L"sz_double", L"sz_empty",     L"sz_nul", L"expand",
                            L"expand_bare", L"multi", L"multi_single", L"multi_bare", L"nonbmp"};
  for (const WCHAR* name : strings) {
    char label[64];
    std::snprintf(label, sizeof label, "reg.string.%ls", name);
    query_string(key, label, name);
  }

  DWORD d = 0x12345678;
  RegSetValueExW(key, L"dword", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), 4);
  RegSetValueExW(key, L"dword_short", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), 3);
  unsigned long long q = 0x1122334455667788ull;
  RegSetValueExW(key, L"qword", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&q), 8);
  RegSetValueExW(key, L"binary", 0, REG_BINARY, reinterpret_cast<const BYTE*>("\x01\x02\x03"), 3);
  RegSetValueExW(key, L"none", 0, REG_NONE, nullptr, 0);
  const WCHAR* numbers[] = {L"dword", L"dword_short", L"qword", L"binary", L"none", L"missing"};
  const DWORD number_flags[] = {RRF_RT_REG_DWORD, RRF_RT_DWORD, RRF_RT_QWORD, RRF_RT_REG_BINARY, RRF_RT_ANY, RRF_RT_REG_NONE};
  for (const WCHAR* name : numbers) {
    std::string text;
    for (DWORD f : number_flags) {
      unsigned char buffer[16];
      std::fill(std::begin(buffer), std::end(buffer), 0xEE);
      DWORD type = 0, got = 4;
      s = RegGetValueW(key, nullptr, name, f, &type, buffer, &got);
      text += " | " + std::to_string(f) + ":" + std::to_string(s) + " type=" + std::to_string(type) + " size=" +
              std::to_string(got) + " " + probe::hex(buffer, s == ERROR_SUCCESS ? got : 0);
    }
    char label[64];
    std::snprintf(label, sizeof label, "reg.number.%ls", name);
    line(label, "%s", text.c_str());
  }
  {
    WCHAR exact[3];
    DWORD size = sizeof exact;
    s = RegGetValueW(key, nullptr, L"sz_bare", RRF_RT_REG_SZ, nullptr, exact, &size);
    line("reg.get_bare_exact", "%d size=%s", static_cast<int>(s), chars(size).c_str());
  }
  {
    DWORD type = 0, size = 2;
    unsigned char small[2];
    s = RegQueryValueExW(key, L"dword", nullptr, &type, small, &size);
    line("reg.more_data", "%d size=%u", static_cast<int>(s), static_cast<unsigned>(size));
    s = RegQueryValueExW(key, L"dword", nullptr, &type, small, nullptr);
    line("reg.null_size", "%d", static_cast<int>(s));
  }
  // Enumeration order of subkeys and of values.
  const WCHAR* names[] = {L"b", L"A", L"c", L"_x", L"Zz", L"a_", L"aB", L"\x00E4", L"1"};
  for (const WCHAR* n : names) {
    std::wstring name = n;
    HKEY sub = nullptr;
    RegCreateKeyExW(key, name.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr);
    RegCloseKey(sub);
    RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), 4);
  }
  HKEY sub = nullptr;
  s = RegCreateKeyExW(key, L"B", 0, nullptr, 0, KEY_READ, nullptr, &sub, &disposition);
  line("reg.create_existing_case", "%d %u", static_cast<int>(s), static_cast<unsigned>(disposition));
  RegCloseKey(sub);
  std::string keys, values;
  for (DWORD i = 0;; ++i) {
    WCHAR name[32];
    DWORD n = 32;
    if (RegEnumKeyExW(key, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    keys += " " + show(name);
  }
  for (DWORD i = 0;; ++i) {
    WCHAR name[32];
    DWORD n = 32;
    if (RegEnumValueW(key, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    values += " " + show(name);
  }
  line("reg.enum.keys", "%s", keys.c_str());
  line("reg.enum.values", "%s", values.c_str());
  {
    // Names that do not fit, in a key of one value and one subkey.
    HKEY one = nullptr;
    RegCreateKeyExW(key, L"one\\abc", 0, nullptr, 0, KEY_READ, nullptr, &one, nullptr);
    RegCloseKey(one);
    RegCreateKeyExW(key, L"one", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &one, nullptr);
    RegSetValueExW(one, L"xyz", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), 4);
    // Three characters fill a buffer of 3 (no room for the terminator) and fit one of 4;
    // nothing may be written past the buffer either way.
    const auto past_intact = [](const WCHAR* buffer, DWORD room) {
      for (DWORD i = room; i < 8; ++i)
        if (buffer[i] != 0x2603) return 0;
      return 1;
    };
    for (DWORD room : {3u, 4u}) {
      WCHAR name[8], other[8];
      std::fill(name, name + 8, static_cast<WCHAR>(0x2603));
      std::fill(other, other + 8, static_cast<WCHAR>(0x2603));
      DWORD n = room;
      s = RegEnumValueW(one, 0, name, &n, nullptr, nullptr, nullptr, nullptr);
      DWORD m = room;
      LSTATUS t = RegEnumKeyExW(one, 0, other, &m, nullptr, nullptr, nullptr, nullptr);
      std::string label = "reg.enum.room" + std::to_string(room);
      line(label.c_str(), "value %d n=%u intact=%d key %d n=%u intact=%d", static_cast<int>(s), static_cast<unsigned>(n),
           past_intact(name, room), static_cast<int>(t), static_cast<unsigned>(m), past_intact(other, room));
    }
    RegCloseKey(one);
    RegDeleteTreeW(key, L"one");
    DWORD subkeys = 0, max_key = 0, count = 0, max_name = 0, max_data = 0;
    s = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &max_key, nullptr, &count, &max_name, &max_data,
                         nullptr, nullptr);
    line("reg.info", "%d keys=%u max_key=%u values=%u max_name=%u max_data=%s", static_cast<int>(s),
         static_cast<unsigned>(subkeys), static_cast<unsigned>(max_key), static_cast<unsigned>(count),
         static_cast<unsigned>(max_name), chars(max_data).c_str());
  }
  s = RegDeleteValueW(key, L"missing");
  line("reg.delete_missing", "%d", static_cast<int>(s));
  s = RegDeleteKeyW(key, L"nope");
  line("reg.delete_missing_key", "%d", static_cast<int>(s));
  RegCloseKey(key);
}


std::wstring g_dir;

std::wstring at(const WCHAR* name) { return g_dir + L"\\" + name; }

void touch(const WCHAR* name) {
  HANDLE h = CreateFileW(at(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(h, "data", 4, &written, nullptr);
  CloseHandle(h);
}

void open_case(const char* label, const WCHAR* name, DWORD access, DWORD share, DWORD disposition) {
  SetLastError(0xDEAD);
  HANDLE h = CreateFileW(at(name).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  unsigned e = err();
  DWORD size = h != INVALID_HANDLE_VALUE ? GetFileSize(h, nullptr) : 0;
  line(label, "%s err=%u size=%u", h != INVALID_HANDLE_VALUE ? "ok" : "fail", e, static_cast<unsigned>(size));
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

void files() {
  WCHAR temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  g_dir = std::wstring(temp) + L"kq-conformance-" + std::to_wstring(GetCurrentProcessId());
  BOOL ok = CreateDirectoryW(g_dir.c_str(), nullptr);
  line("file.mkdir", "%d", ok ? 1 : 0);
  ok = CreateDirectoryW(g_dir.c_str(), nullptr);
  line("file.mkdir_again", "%d err=%u", ok ? 1 : 0, err());

  open_case("file.open_missing", L"f", GENERIC_READ, 0, OPEN_EXISTING);
  open_case("file.open_missing_dir", L"nodir\\f", GENERIC_READ, 0, OPEN_EXISTING);
  open_case("file.create_new", L"f", GENERIC_WRITE, 0, CREATE_NEW);
  open_case("file.create_new_again", L"f", GENERIC_WRITE, 0, CREATE_NEW);
  touch(L"f");
  open_case("file.open_always_existing", L"f", GENERIC_READ, 0, OPEN_ALWAYS);
  open_case("file.open_always_new", L"g", GENERIC_READ, 0, OPEN_ALWAYS);
  open_case("file.create_always_existing", L"f", GENERIC_WRITE, 0, CREATE_ALWAYS);
  touch(L"f");
  open_case("file.truncate_read_only", L"f", GENERIC_READ, 0, TRUNCATE_EXISTING);
  open_case("file.truncate", L"f", GENERIC_WRITE, 0, TRUNCATE_EXISTING);
  open_case("file.truncate_missing", L"h", GENERIC_WRITE, 0, TRUNCATE_EXISTING);
  open_case("file.bad_disposition", L"f", GENERIC_READ, 0, 0);
  open_case("file.trailing_dot", L"f.", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  open_case("file.upper_case", L"F", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  open_case("file.directory", L"", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);

  // Share modes.
  touch(L"s");
  HANDLE first = CreateFileW(at(L"s").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  open_case("file.share.read_read", L"s", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  open_case("file.share.write_denied", L"s", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
  open_case("file.share.read_no_share", L"s", GENERIC_READ, 0, OPEN_EXISTING);
  open_case("file.share.attributes_only", L"s", FILE_READ_ATTRIBUTES, 0, OPEN_EXISTING);
  SetLastError(0);
  ok = DeleteFileW(at(L"s").c_str());
  line("file.share.delete_open", "%d err=%u", ok ? 1 : 0, err());
  CloseHandle(first);
  first = CreateFileW(at(L"s").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  ok = MoveFileExW(at(L"s").c_str(), at(L"s2").c_str(), 0);
  line("file.share.move_shared_delete", "%d err=%u", ok ? 1 : 0, ok ? 0 : err());
  CloseHandle(first);

  // Moves.
  touch(L"m1");
  touch(L"m2");
  SetLastError(0);
  ok = MoveFileExW(at(L"m1").c_str(), at(L"m2").c_str(), 0);
  line("file.move.onto_existing", "%d err=%u", ok ? 1 : 0, err());
  ok = MoveFileExW(at(L"m1").c_str(), at(L"m2").c_str(), MOVEFILE_REPLACE_EXISTING);
  line("file.move.replace", "%d attr_m1=%08X", ok ? 1 : 0, static_cast<unsigned>(GetFileAttributesW(at(L"m1").c_str())));
  SetLastError(0);
  ok = MoveFileExW(at(L"missing").c_str(), at(L"m3").c_str(), 0);
  line("file.move.missing", "%d err=%u", ok ? 1 : 0, err());
  CreateDirectoryW(at(L"d").c_str(), nullptr);
  SetLastError(0);
  ok = MoveFileExW(at(L"m2").c_str(), at(L"d").c_str(), MOVEFILE_REPLACE_EXISTING);
  line("file.move.onto_directory", "%d err=%u", ok ? 1 : 0, err());
  ok = MoveFileExW(at(L"d").c_str(), at(L"d2").c_str(), 0);
  line("file.move.directory", "%d", ok ? 1 : 0);
  ok = MoveFileExW(at(L"m2").c_str(), at(L"M2").c_str(), 0);
  line("file.move.case_only", "%d", ok ? 1 : 0);
  SetLastError(0);
  ok = MoveFileExW(at(L"M2").c_str(), nullptr, 0);
  line("file.move.null_target", "%d err=%u", ok ? 1 : 0, err());

  // Wildcards.
  const WCHAR* names[] = {L"a.txt", L"b.TXT", L"abc", L"abc.d", L"x.y.z", L"noext", L"a.txtx", L".hidden"};
  for (const WCHAR* n : names) touch(n);
  CreateDirectoryW(at(L"w").c_str(), nullptr);
  std::wstring saved = g_dir;
  g_dir = at(L"w");
  for (const WCHAR* n : names) touch(n);
  const WCHAR* patterns[] = {L"*.txt", L"a*", L"?bc", L"*.", L"*", L"a?c.*", L"*.*", L"ABC", L"*.t?t", L"x.*", L"*c", L"none*"};
  for (const WCHAR* p : patterns) {
    WIN32_FIND_DATAW data;
    SetLastError(0);
    HANDLE f = FindFirstFileW(at(p).c_str(), &data);
    std::vector<std::string> found;
    unsigned e = err();
    if (f != INVALID_HANDLE_VALUE) {
      do found.push_back(show(data.cFileName)); while (FindNextFileW(f, &data));
      e = err();
      FindClose(f);
    }
    std::sort(found.begin(), found.end());
    std::string text;
    for (auto& n : found) text += " " + n;
    char label[64];
    std::snprintf(label, sizeof label, "file.find.%ls", p);
    line(label, "err=%u%s", e, text.c_str());
  }
  g_dir = saved;
  // A name that ends in a separator finds nothing, be it a folder's or a file's.
  for (const WCHAR* p : {L"w\\", L"w\\abc\\", L"w/", L"w"}) {
    WIN32_FIND_DATAW data;
    SetLastError(0);
    HANDLE f = FindFirstFileW(at(p).c_str(), &data);
    char label[64];
    std::snprintf(label, sizeof label, "file.find_named.%s", show(p).c_str());
    line(label, "%s err=%u %s", f != INVALID_HANDLE_VALUE ? "found" : "none", err(),
         f != INVALID_HANDLE_VALUE ? show(data.cFileName).c_str() : "-");
    if (f != INVALID_HANDLE_VALUE) FindClose(f);
  }

  // Full path names.
  // Trimming: only the last segment loses its trailing spaces and periods; any other loses
  // one period. Shares keep their root, "\\\\?\\" its prefix; another drive is text too.
  const WCHAR* paths[] = {L"C:\\a\\..\\b\\.\\c", L"C:\\a\\b\\..\\..\\..\\x", L"C:/a/b", L"C:\\a\\b\\",
                          L"C:\\a\\b. .",          L"C:\\a\\b.\\c", L"C:\\a\\\\b",        L"C:\\",
                          L"C:\\a\\.",             L"C:\\a\\..",     L"C:\\a\\...\\b",  L"C:\\a\\b  \\c",
                          L"C:\\a\\b .\\c",       L"C:\\a\\b..\\c", L"C:\\a\\b  \\",   L"C:\\a\\...",
                          L"\\\\?\\C:\\a\\..\\b. ", L"\\\\srv\\share\\..\\x", L"\\\\srv\\share\\a\\..\\..\\x",
                          L"//srv/share/x/",       L"D:\\x\\..\\y"};
  for (const WCHAR* p : paths) {
    WCHAR out[MAX_PATH];
    WCHAR* part = nullptr;
    DWORD n = GetFullPathNameW(p, MAX_PATH, out, &part);
    DWORD need = GetFullPathNameW(p, 3, out + 200, nullptr);
    char label[96];
    std::snprintf(label, sizeof label, "file.full.%s", show(p).c_str());
    line(label, "%u %s part=%d need=%u", static_cast<unsigned>(n), show(out).c_str(), part ? static_cast<int>(part - out) : -1,
         static_cast<unsigned>(need));
  }

  // Attributes.
  line("file.attr.file", "%08X", static_cast<unsigned>(GetFileAttributesW(at(L"f").c_str())));
  line("file.attr.dir", "%08X", static_cast<unsigned>(GetFileAttributesW(at(L"w").c_str())));
  SetLastError(0);
  DWORD a = GetFileAttributesW(at(L"missing").c_str());
  line("file.attr.missing", "%08X err=%u", static_cast<unsigned>(a), err());
  SetLastError(0);
  a = GetFileAttributesW(at(L"nodir\\x").c_str());
  line("file.attr.missing_dir", "%08X err=%u", static_cast<unsigned>(a), err());
  ok = SetFileAttributesW(at(L"f").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  line("file.attr.set", "%d %08X", ok ? 1 : 0, static_cast<unsigned>(GetFileAttributesW(at(L"f").c_str())));
  SetLastError(0);
  ok = DeleteFileW(at(L"f").c_str());
  line("file.attr.delete_readonly", "%d err=%u", ok ? 1 : 0, err());
  open_case("file.attr.write_readonly", L"f", GENERIC_WRITE, 0, OPEN_EXISTING);
  ok = SetFileAttributesW(at(L"f").c_str(), FILE_ATTRIBUTE_NORMAL);
  line("file.attr.normal", "%d %08X", ok ? 1 : 0, static_cast<unsigned>(GetFileAttributesW(at(L"f").c_str())));
  SetLastError(0);
  ok = RemoveDirectoryW(at(L"w").c_str());
  line("file.rmdir_not_empty", "%d err=%u", ok ? 1 : 0, err());
  SetLastError(0);
  ok = DeleteFileW(at(L"w").c_str());
  line("file.delete_directory", "%d err=%u", ok ? 1 : 0, err());
  SetLastError(0);
  ok = RemoveDirectoryW(at(L"f").c_str());
  line("file.rmdir_file", "%d err=%u", ok ? 1 : 0, err());

  // A name outside the Basic Multilingual Plane, found again by its own units.
  std::wstring odd = probe::units({0x78, 0xD83D, 0xDE00});
  HANDLE h = CreateFileW(at(odd.c_str()).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  line("file.nonbmp.create", "%d", h != INVALID_HANDLE_VALUE ? 1 : 0);
  CloseHandle(h);
  WIN32_FIND_DATAW data;
  HANDLE f = FindFirstFileW(at(L"x*").c_str(), &data);
  std::vector<std::string> found;
  if (f != INVALID_HANDLE_VALUE) {
    do found.push_back(show(data.cFileName)); while (FindNextFileW(f, &data));
    FindClose(f);
  }
  std::sort(found.begin(), found.end());
  std::string listed;
  for (auto& n : found) listed += " " + n;
  line("file.nonbmp.find", "%s", listed.c_str());
  line("file.nonbmp.attr", "%08X", static_cast<unsigned>(GetFileAttributesW(at(odd.c_str()).c_str())));
  line("file.nonbmp.find_one", "%08X", static_cast<unsigned>(GetFileAttributesW(at(L"x?").c_str())));
}

void cleanup(const std::wstring& dir) {
  WIN32_FIND_DATAW data;
  HANDLE f = FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (f != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = dir + L"\\" + name;
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) cleanup(path);
      else DeleteFileW(path.c_str());
    } while (FindNextFileW(f, &data));
    FindClose(f);
  }
  RemoveDirectoryW(dir.c_str());
}

DWORD WINAPI take_and_leave(LPVOID mutex) {
  WaitForSingleObject(static_cast<HANDLE>(mutex), INFINITE);
  return 0;
}

void waits() {
  HANDLE e[3];
  for (HANDLE& h : e) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  line("wait.none", "%u", static_cast<unsigned>(WaitForMultipleObjects(3, e, FALSE, 0)));
  SetEvent(e[2]);
  SetEvent(e[1]);
  line("wait.any_lowest", "%u", static_cast<unsigned>(WaitForMultipleObjects(3, e, FALSE, 0)));
  line("wait.all_not_yet", "%u", static_cast<unsigned>(WaitForMultipleObjects(3, e, TRUE, 0)));
  SetEvent(e[0]);
  line("wait.all", "%u", static_cast<unsigned>(WaitForMultipleObjects(3, e, TRUE, 0)));
  SetLastError(0);
  DWORD r = WaitForMultipleObjects(0, e, FALSE, 0);
  line("wait.zero_count", "%08X err=%u", static_cast<unsigned>(r), err());
  HANDLE twice[2] = {e[0], e[0]};
  SetLastError(0);
  r = WaitForMultipleObjects(2, twice, TRUE, 0);
  line("wait.all_duplicate", "%08X err=%u", static_cast<unsigned>(r), err());
  r = WaitForMultipleObjects(2, twice, FALSE, 0);
  line("wait.any_duplicate", "%08X", static_cast<unsigned>(r));
  SetLastError(0);
  r = WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, e, FALSE, 0);
  line("wait.too_many", "%08X err=%u", static_cast<unsigned>(r), err());
  HANDLE auto_event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  r = WaitForSingleObject(auto_event, 0);
  line("wait.auto_reset", "%u %u", static_cast<unsigned>(r), static_cast<unsigned>(WaitForSingleObject(auto_event, 0)));

  // A mutex whose owner thread ends without releasing it is abandoned.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, take_and_leave, mutex, 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  HANDLE pair[2] = {e[0], mutex};
  ResetEvent(e[0]);
  line("wait.abandoned_multiple", "%08X", static_cast<unsigned>(WaitForMultipleObjects(2, pair, FALSE, 0)));
  line("wait.owned_again", "%08X", static_cast<unsigned>(WaitForSingleObject(mutex, 0)));
  BOOL released = ReleaseMutex(mutex);
  line("wait.release", "%d %d", released ? 1 : 0, ReleaseMutex(mutex) ? 1 : 0);
  SetLastError(0);
  BOOL ok = ReleaseMutex(mutex);
  line("wait.release_unowned", "%d err=%u", ok ? 1 : 0, err());
  HANDLE mutex2 = CreateMutexW(nullptr, FALSE, nullptr);
  thread = CreateThread(nullptr, 0, take_and_leave, mutex2, 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  line("wait.abandoned_single", "%08X", static_cast<unsigned>(WaitForSingleObject(mutex2, 0)));
  ReleaseMutex(mutex2);

  std::wstring name = L"KqConformanceMutex" + std::to_wstring(GetCurrentProcessId());
  HANDLE named = CreateMutexW(nullptr, TRUE, name.c_str());
  SetLastError(0);
  HANDLE again = CreateMutexW(nullptr, FALSE, name.c_str());
  line("wait.named_exists", "%d err=%u", again ? 1 : 0, err());
  SetLastError(0);
  HANDLE event_same_name = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  line("wait.named_other_type", "%d err=%u", event_same_name ? 1 : 0, err());
  for (HANDLE h : {again, named, mutex, mutex2, auto_event, e[0], e[1], e[2]}) CloseHandle(h);
}

}  // namespace

int main() {
  registry();
  files();
  cleanup(g_dir);
  waits();
  return 0;
}
