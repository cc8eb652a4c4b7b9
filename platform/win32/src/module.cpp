#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "internal.h"
#include "kq/machine/machine.h"
#include "kq/machine/paths.h"
#include "kq/machine/text.h"

namespace fs = std::filesystem;
namespace text = kq::text;
using namespace kq::win32;

// Modules are the process's ELF objects; an HMODULE is the handle dlopen gives for it.
namespace {

HMODULE main_module() {
  static HMODULE h = reinterpret_cast<HMODULE>(dlopen(nullptr, RTLD_NOW));
  return h;
}

// The stand-in library answers for Windows's own DLLs, so GetProcAddress on
// "kernel32.dll" finds the functions this library implements.
HMODULE system_module() {
  static HMODULE h = [] {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&GetProcAddress), &info);
    return reinterpret_cast<HMODULE>(dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD));
  }();
  return h;
}

bool is_system_dll(std::wstring_view name) {
  static const wchar_t* names[] = {L"kernel32", L"kernelbase", L"ntdll", L"advapi32", L"user32", L"shell32",
                                   L"shlwapi", L"ole32", L"oleaut32", L"powrprof", L"wtsapi32", L"userenv",
                                   L"setupapi", L"version", L"psapi", L"iphlpapi", L"ws2_32", L"wlanapi",
                                   L"bthprops.cpl", L"winhttp", L"crypt32", L"bcrypt", L"dbghelp", L"secur32",
                                   L"rpcrt4", L"gdi32", L"wintrust", L"netapi32", L"dnsapi", L"cfgmgr32"};
  std::wstring n = text::lower(name);
  if (n.size() > 4 && n.compare(n.size() - 4, 4, L".dll") == 0) n.resize(n.size() - 4);
  if (auto slash = n.find_last_of(L"\\/"); slash != std::wstring::npos) n = n.substr(slash + 1);
  for (const wchar_t* s : names)
    if (n == s) return true;
  return false;
}

std::string self_exe() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

// Windows name of a loaded ELF object: libname.so inside drive_c is ...\name.dll.
std::wstring windows_name_of(const std::string& host) {
  fs::path p(host);
  std::string file = p.filename().string();
  std::string stem = file;
  if (stem.rfind("lib", 0) == 0 && stem.size() > 6 && stem.compare(stem.size() - 3, 3, ".so") == 0)
    stem = stem.substr(3, stem.size() - 6) + ".dll";
  std::error_code ec;
  fs::path dir = p.parent_path();
  std::wstring inside = kq::machine::windows_path(fs::absolute(dir, ec).string());
  if (inside.empty()) inside = L"C:\\Windows\\System32";
  return inside + L"\\" + text::from_utf8(stem);
}

}  // namespace

extern "C" {

HMODULE WINAPI GetModuleHandleW(LPCWSTR name) {
  if (!name) return main_module();
  if (is_system_dll(name)) return system_module();
  std::wstring n(name);
  auto slash = n.find_last_of(L"\\/");
  std::wstring base = slash == std::wstring::npos ? n : n.substr(slash + 1);
  std::wstring lower = text::lower(base);
  if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, L".dll") == 0) {
    std::string so = "lib" + text::to_utf8(base.substr(0, base.size() - 4)) + ".so";
    // Any already loaded object of that file name.
    struct Find {
      std::string so;
      std::string path;
    } f{so, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          auto* f = static_cast<Find*>(data);
          if (info->dlpi_name && fs::path(info->dlpi_name).filename() == f->so) {
            f->path = info->dlpi_name;
            return 1;
          }
          return 0;
        },
        &f);
    if (!f.path.empty()) {
      void* h = dlopen(f.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
      if (h) {
        dlclose(h);  // GetModuleHandleW does not add a reference
        return reinterpret_cast<HMODULE>(h);
      }
    }
  } else {
    const std::wstring& image = image_path();
    if (text::iequals(base, std::wstring_view(image).substr(image.find_last_of(L'\\') + 1))) return main_module();
  }
  return fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
}

HMODULE WINAPI GetModuleHandleA(LPCSTR name) {
  if (!name) return main_module();
  return GetModuleHandleW(text::from_utf8(name).c_str());
}

BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* out) {
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  *out = nullptr;
  if (!(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)) {
    HMODULE h = GetModuleHandleW(name);
    if (!h) return FALSE;
    *out = h;
    return TRUE;
  }
  Dl_info info{};
  if (!dladdr(reinterpret_cast<const void*>(name), &info) || !info.dli_fname) return fail(ERROR_MOD_NOT_FOUND);
  std::string file = info.dli_fname;
  std::error_code ec;
  if (file.empty() || fs::equivalent(file, self_exe(), ec)) {
    *out = main_module();
    return TRUE;
  }
  void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return fail(ERROR_MOD_NOT_FOUND);
  // dlopen added a reference; keep it unless the caller asked not to.
  if (flags & (GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) dlclose(h);
  *out = reinterpret_cast<HMODULE>(h);
  return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
  if (!module) return fail(ERROR_INVALID_HANDLE, static_cast<FARPROC>(nullptr));
  if (reinterpret_cast<uintptr_t>(name) < 0x10000) return fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
  dlerror();
  void* sym = dlsym(reinterpret_cast<void*>(module), name);
  if (!sym) return fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
  return reinterpret_cast<FARPROC>(sym);
}

BOOL WINAPI FreeLibrary(HMODULE module) {
  if (!module) return fail(ERROR_INVALID_HANDLE);
  if (module == main_module()) return TRUE;
  if (dlclose(reinterpret_cast<void*>(module)) != 0) return fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  std::wstring name;
  if (!module || module == main_module()) {
    name = image_path();
  } else {
    link_map* lm = nullptr;
    if (dlinfo(reinterpret_cast<void*>(module), RTLD_DI_LINKMAP, &lm) != 0 || !lm)
      return fail(ERROR_MOD_NOT_FOUND, DWORD(0));
    name = windows_name_of(lm->l_name ? lm->l_name : "");
  }
  if (size == 0 || !buffer) return fail(ERROR_INSUFFICIENT_BUFFER, DWORD(0));
  if (name.size() >= size) {
    name.copy(buffer, size - 1);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  name.copy(buffer, name.size());
  buffer[name.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(name.size());
}

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  std::wstring w(32768, L'\0');
  DWORD n = GetModuleFileNameW(module, w.data(), static_cast<DWORD>(w.size()));
  if (!n) return 0;
  std::string a = text::to_utf8(std::wstring_view(w.data(), n));
  if (size == 0 || !buffer) return fail(ERROR_INSUFFICIENT_BUFFER, DWORD(0));
  if (a.size() >= size) {
    std::memcpy(buffer, a.data(), size - 1);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, a.data(), a.size());
  buffer[a.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(a.size());
}

}  // extern "C"
