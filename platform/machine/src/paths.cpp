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

bool all_periods(std::wstring_view segment) { return segment.find_first_not_of(L'.') == std::wstring_view::npos; }

// Where the part that ".." cannot climb out of ends: "C:\" (or "C:" of a path relative to
// that drive's current folder), "\\server\share", "\\.\" or "\\?\"; 0 for a path
// rooted on the current drive or relative to the current folder.
size_t root_length(std::wstring_view p) {
  if (p.size() >= 4 && is_sep(p[0]) && is_sep(p[1]) && (p[2] == L'.' || p[2] == L'?') && is_sep(p[3])) return 4;
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    size_t server_end = p.find_first_of(L"\\/", 2);
    if (server_end == std::wstring_view::npos) return p.size();
    size_t share_end = p.find_first_of(L"\\/", server_end + 1);
    return share_end == std::wstring_view::npos ? p.size() : share_end;
  }
  if (starts_with_drive(p)) return p.size() >= 3 && is_sep(p[2]) ? 3 : 2;
  return 0;
}

}  // namespace

std::wstring full_path_name(std::wstring_view path, std::wstring_view cwd) {
  if (path.empty()) return {};
  std::wstring p(path);
  for (auto& ch : p)
    if (ch == L'/') ch = L'\\';
  // Relative forms take the current folder: a rooted path its root, a path relative to
  // the current folder's drive that folder, one relative to another drive that drive's root.
  size_t root = root_length(p);
  if (root == 0 && p[0] == L'\\') {
    p = std::wstring(cwd.substr(0, root_length(cwd))) + p;
  } else if (root == 0) {
    p = std::wstring(cwd) + L"\\" + p;
  } else if (root == 2) {
    const bool same_drive = cwd.size() >= 2 && text::upper(cwd[0]) == text::upper(p[0]) && cwd[1] == L':';
    const std::wstring base = same_drive ? std::wstring(cwd) : p.substr(0, 2) + L"\\";
    p = p.size() > 2 ? base + L"\\" + p.substr(2) : base;
  }
  root = root_length(p);
  if (root == 0) return {};

  // Segments: runs of separators are one, "." goes, ".." takes the segment before it (never
  // the root). A segment other than the last loses one trailing period, unless it is all
  // periods ("..." is a name); the last loses every trailing period and space, unless a
  // separator follows it.
  std::wstring_view rest(p);
  rest.remove_prefix(root);
  const bool ends_with_separator = !rest.empty() && rest.back() == L'\\';
  std::vector<std::wstring_view> kept;
  bool trailing = ends_with_separator;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find(L'\\', i);
    if (j == std::wstring_view::npos) j = rest.size();
    std::wstring_view segment = rest.substr(i, j - i);
    const bool last = j == rest.size();
    i = j + 1;
    if (segment.empty() || segment == L".") continue;
    if (segment == L"..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    if (last) {
      while (!segment.empty() && (segment.back() == L'.' || segment.back() == L' ')) segment.remove_suffix(1);
      if (segment.empty()) {
        trailing = true;
        continue;
      }
    } else if (segment.back() == L'.' && !all_periods(segment)) {
      segment.remove_suffix(1);
    }
    kept.push_back(segment);
  }
  std::wstring out = p.substr(0, root);
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k || out.back() != L'\\') out += L'\\';
    out += kept[k];
  }
  if (trailing && out.back() != L'\\') out += L'\\';
  return out;
}

std::wstring normalize_windows_path(std::wstring_view path, std::wstring_view cwd) {
  std::wstring p(path);
  for (auto& ch : p)
    if (ch == L'/') ch = L'\\';
  if (p.rfind(L"\\\\?\\", 0) == 0) p.erase(0, 4);
  if (p.rfind(L"\\??\\", 0) == 0) p.erase(0, 4);
  if (p.empty() || p.rfind(L"\\\\", 0) == 0) return {};  // devices, UNC shares
  std::wstring full = full_path_name(p, cwd);
  if (!starts_with_drive(full) || text::upper(full[0]) != L'C') return {};
  full[0] = L'C';
  if (full.size() > 3 && full.back() == L'\\') full.pop_back();
  return full;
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
