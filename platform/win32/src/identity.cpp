#include <cstdlib>

#include "internal.h"
#include "kq/machine/machine.h"
#include "kq/machine/paths.h"
#include "kq/machine/processes.h"
#include "kq/machine/text.h"

namespace kq::win32 {

namespace {

thread_local bool t_fs_redirection_disabled = false;

}  // namespace

const Identity& identity() {
  static const Identity id = [] {
    const machine::ProcessInfo& self = machine::self_process();
    Identity i;
    i.user_sid = self.user_sid;
    i.session = self.session;
    // A 32-bit program on a 32-bit Windows runs natively: no WOW64 layer.
    i.wow64 = self.wow64 && machine::meta_json("image.os").get("arch", "amd64").asString() != "x86";
    i.elevated = self.elevated;
    try {
      auto& s = machine::db().prepare("SELECT admin FROM users WHERE sid=?1");
      s.bind(1, text::to_utf8(i.user_sid));
      i.admin = s.step() ? s.int64(0) != 0 : false;
      s.reset();
    } catch (const std::exception&) {
      i.admin = false;
    }
    // An administrator's unelevated process has the group for deny only.
    i.admin = i.admin && (i.elevated || i.user_sid == L"S-1-5-18");
    return i;
  }();
  return id;
}

const std::wstring& image_path() { return machine::self_image_path(); }

bool fs_redirection_enabled() { return identity().wow64 && !t_fs_redirection_disabled; }

std::wstring full_path(std::wstring_view windows_path) {
  const std::wstring cwd = current_directory();
  return machine::normalize_windows_path(windows_path, cwd.empty() ? std::wstring_view(L"C:\\") : cwd);
}

std::string map_path(std::wstring_view windows_path) {
  std::wstring p = full_path(windows_path);
  if (p.empty()) return {};
  static const std::wstring sys32 = L"C:\\WINDOWS\\SYSTEM32";
  static const std::wstring sysnative = L"C:\\WINDOWS\\SYSNATIVE";
  std::wstring up = text::upper(p);
  auto under = [&](const std::wstring& dir) {
    return up.rfind(dir, 0) == 0 && (up.size() == dir.size() || up[dir.size()] == L'\\');
  };
  if (identity().wow64) {
    if (under(sysnative)) {
      p = L"C:\\Windows\\System32" + p.substr(sysnative.size());
    } else if (!t_fs_redirection_disabled && under(sys32)) {
      // Folders that stay shared between the two views.
      static const wchar_t* shared[] = {L"\\CATROOT", L"\\CATROOT2", L"\\DRIVERSTORE", L"\\DRIVERS\\ETC",
                                        L"\\LOGFILES", L"\\SPOOL"};
      bool keep = false;
      for (const wchar_t* s : shared) {
        std::wstring dir = sys32 + s;
        if (under(dir)) keep = true;
      }
      if (!keep) p = L"C:\\Windows\\SysWOW64" + p.substr(sys32.size());
    }
  }
  return machine::host_path(p);
}

}  // namespace kq::win32

using namespace kq::win32;

extern "C" {

BOOL WINAPI IsWow64Process(HANDLE process, PBOOL wow64) {
  if (!wow64) return fail(ERROR_INVALID_PARAMETER);
  if (process != reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1))) return fail(ERROR_INVALID_HANDLE);
  *wow64 = identity().wow64 ? TRUE : FALSE;
  return TRUE;
}

BOOL WINAPI Wow64DisableWow64FsRedirection(PVOID* old) {
  if (!identity().wow64) return fail(ERROR_INVALID_FUNCTION);
  if (old) *old = reinterpret_cast<PVOID>(static_cast<uintptr_t>(t_fs_redirection_disabled));
  t_fs_redirection_disabled = true;
  return TRUE;
}

BOOL WINAPI Wow64RevertWow64FsRedirection(PVOID old) {
  if (!identity().wow64) return fail(ERROR_INVALID_FUNCTION);
  t_fs_redirection_disabled = reinterpret_cast<uintptr_t>(old) != 0;
  return TRUE;
}

BOOLEAN WINAPI Wow64EnableWow64FsRedirection(BOOLEAN enable) {
  if (!identity().wow64) return FALSE;
  t_fs_redirection_disabled = !enable;
  return TRUE;
}

}  // extern "C"
