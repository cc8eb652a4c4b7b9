#include <map>
#include <mutex>

#include "internal.h"
#include "kq/machine/text.h"

namespace text = kq::text;
using kq::win32::fail;

namespace {

struct ClassRecord {
  WNDCLASSEXW wc;
  std::wstring name;
  ATOM atom;
};

struct Classes {
  std::mutex mu;
  std::map<std::pair<HINSTANCE, std::wstring>, ClassRecord> map;  // key: module, upper-cased name
  ATOM next = 0xC000;
};

Classes& classes() {
  static Classes* c = new Classes;
  return *c;
}

}  // namespace

extern "C" {

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* wc) {
  if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpszClassName) return fail(ERROR_INVALID_PARAMETER, ATOM(0));
  auto& c = classes();
  std::lock_guard lock(c.mu);
  // A class registered without an instance belongs to the executable, as on Windows.
  HINSTANCE instance = wc->hInstance ? wc->hInstance : GetModuleHandleW(nullptr);
  auto key = std::make_pair(instance, text::upper(wc->lpszClassName));
  if (c.map.count(key)) return fail(ERROR_CLASS_ALREADY_EXISTS, ATOM(0));
  ClassRecord rec{*wc, wc->lpszClassName, c.next++};
  auto& stored = c.map.emplace(key, std::move(rec)).first->second;
  stored.wc.lpszClassName = stored.name.c_str();
  stored.wc.lpszMenuName = nullptr;
  stored.wc.hInstance = instance;
  return stored.atom;
}

BOOL WINAPI GetClassInfoExW(HINSTANCE instance, LPCWSTR name, LPWNDCLASSEXW out) {
  if (!name || !out) return fail(ERROR_INVALID_PARAMETER);
  auto& c = classes();
  std::lock_guard lock(c.mu);
  auto it = c.map.find(std::make_pair(instance, text::upper(name)));
  if (it == c.map.end()) return fail(ERROR_CLASS_DOES_NOT_EXIST);
  *out = it->second.wc;
  out->cbSize = sizeof(WNDCLASSEXW);
  return it->second.atom;
}

BOOL WINAPI UnregisterClassW(LPCWSTR name, HINSTANCE instance) {
  if (!name) return fail(ERROR_INVALID_PARAMETER);
  auto& c = classes();
  std::lock_guard lock(c.mu);
  if (!c.map.erase(std::make_pair(instance, text::upper(name)))) return fail(ERROR_CLASS_DOES_NOT_EXIST);
  return TRUE;
}

}  // extern "C"
