#include "kq/machine/paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <vector>

#include "kq/machine/machine.h"
#include "kq/machine/text.h"

namespace kq::machine {

namespace {

bool is_sep(wchar_t c) { return c == L'\\' || c == L'/'; }

bool starts_with_drive(std::wstring_view p) {
  return p.size() >= 2 && p[1] == L':' && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z'));
}

// Windows drops trailing dots and spaces of a path component.
std::wstring_view trim_component(std::wstring_view c) {
  if (c == L"." || c == L"..") return c;
  while (!c.empty() && (c.back() == L'.' || c.back() == L' ')) c.remove_suffix(1);
  return c;
}

}  // namespace

std::wstring normalize_windows_path(std::wstring_view path, std::wstring_view cwd) {
  std::wstring p(path);
  for (auto& ch : p)
    if (ch == L'/') ch = L'\\';
  if (p.rfind(L"\\\\?\\", 0) == 0) p.erase(0, 4);
  if (p.rfind(L"\\??\\", 0) == 0) p.erase(0, 4);
  if (p.empty() || p.rfind(L"\\\\", 0) == 0) return {};  // devices, UNC shares

  std::wstring full;
  if (starts_with_drive(p)) {
    if (text::upper(p[0]) != L'C') return {};
    if (p.size() >= 3 && is_sep(p[2])) full = p;
    else full = std::wstring(cwd) + L"\\" + p.substr(2);
  } else if (is_sep(p[0])) {
    full = L"C:" + p;
  } else {
    full = std::wstring(cwd) + L"\\" + p;
  }
  if (!starts_with_drive(full) || text::upper(full[0]) != L'C') return {};

  std::vector<std::wstring_view> parts;
  std::wstring_view rest(full);
  rest.remove_prefix(2);
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find(L'\\', i);
    if (j == std::wstring_view::npos) j = rest.size();
    std::wstring_view comp = trim_component(rest.substr(i, j - i));
    if (comp == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!comp.empty() && comp != L".") {
      parts.push_back(comp);
    }
    i = j + 1;
  }
  std::wstring out = L"C:\\";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += L'\\';
    out += parts[k];
  }
  return out;
}

std::string host_path(std::wstring_view windows_path) {
  std::wstring norm = normalize_windows_path(windows_path);
  if (norm.size() < 3) return {};
  std::string base = root() + "/drive_c";
  if (norm.size() == 3) return base;
  std::string rest = text::to_utf8(norm.substr(3));
  for (auto& ch : rest)
    if (ch == '\\') ch = '/';
  std::string direct = base + "/" + rest;
  struct stat st;
  if (lstat(direct.c_str(), &st) == 0) return direct;

  // Walk component by component, matching existing names without case.
  std::string cur = base;
  size_t i = 0;
  bool missing = false;
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string::npos) j = rest.size();
    std::string comp = rest.substr(i, j - i);
    std::string exact = cur + "/" + comp;
    if (missing || lstat(exact.c_str(), &st) == 0) {
      cur = exact;
    } else {
      std::wstring want = text::from_utf8(comp);
      std::string found;
      if (DIR* d = opendir(cur.c_str())) {
        while (dirent* e = readdir(d)) {
          if (text::iequals(text::from_utf8(e->d_name), want)) {
            found = e->d_name;
            break;
          }
        }
        closedir(d);
      }
      if (found.empty()) {
        missing = true;
        cur = exact;
      } else {
        cur += "/" + found;
      }
    }
    i = j + 1;
  }
  return cur;
}

std::wstring windows_path(const std::string& host) {
  std::string base = root() + "/drive_c";
  if (host.rfind(base, 0) != 0) return {};
  std::string rest = host.substr(base.size());
  if (!rest.empty() && rest[0] != '/') return {};
  std::wstring w = L"C:\\" + text::from_utf8(rest.empty() ? rest : rest.substr(1));
  for (auto& ch : w)
    if (ch == L'/') ch = L'\\';
  return w;
}

}  // namespace kq::machine
