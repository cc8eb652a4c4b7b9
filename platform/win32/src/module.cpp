#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "image_headers.h"
#include "internal.h"
#include "loader.h"
#include <psapi.h>
#include "kq/machine/processes.h"
#include "process.h"
#include "system_exports.h"
#include "virtual_memory.h"
#include "kq/machine/machine.h"
#include "kq/machine/paths.h"
#include "kq/machine/text.h"

namespace fs = std::filesystem;
namespace text = kq::text;
using namespace kq::win32;

// Modules are the process's ELF objects; a library's HMODULE is the handle dlopen gives
// for it, the executable's is its image base (image_headers.h).
namespace {

HMODULE main_module() { return executable_image(); }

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
                                   L"rpcrt4", L"gdi32", L"wintrust", L"netapi32", L"dnsapi", L"cfgmgr32",
                                   L"winsta"};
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
  // An object without a folder (the kernel's vdso) is the system's.
  std::wstring inside = dir.empty() ? std::wstring() : kq::machine::windows_path(fs::absolute(dir, ec).string());
  if (inside.empty()) inside = L"C:\\Windows\\System32";
  return inside + L"\\" + text::from_utf8(stem);
}

// Copies a module name out the way GetModuleFileNameW does: truncated with
// ERROR_INSUFFICIENT_BUFFER when it does not fit.
DWORD name_out(const std::wstring& name, LPWSTR buffer, DWORD size) {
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

// Windows path of the module that holds an address of this process; empty when none does.
std::wstring module_path_of(const void* address) {
  // A module handle (what dlopen answered) names its module, like an image base.
  if (address == main_module()) return image_path();
  link_map* lm = nullptr;
  if (dlinfo(host_module(main_module()), RTLD_DI_LINKMAP, &lm) == 0) {
    for (; lm; lm = lm->l_next)
      if (address == lm && lm->l_name && *lm->l_name) return windows_name_of(lm->l_name);
  }
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) return {};
  std::error_code ec;
  std::string file = info.dli_fname;
  if (file.empty() || fs::equivalent(file, self_exe(), ec)) return image_path();
  return windows_name_of(file);
}

// "name.dll" -> "libname.so" in a Windows folder, when that file exists.
std::string library_file(const std::wstring& folder, const std::wstring& stem) {
  std::string host = map_path(folder + L"\\lib" + stem + L".so");
  struct stat st;
  return !host.empty() && ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? host : std::string();
}

}  // namespace

HMODULE kq::win32::stand_in_module() { return system_module(); }
std::wstring kq::win32::windows_module_name(const std::string& host_path) { return windows_name_of(host_path); }

extern "C" {

HMODULE WINAPI LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags) {
  if (!name || !*name || file) return fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
  const bool as_data = flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE |
                                LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (is_system_dll(name) && !as_data) {
    if (!system_library_present(name)) return fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
    // Windows's own libraries are this one; the reference is counted like any other.
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&GetProcAddress), &info);
    return reinterpret_cast<HMODULE>(dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD));
  }
  std::wstring n(name);
  // A name without extension is a DLL; a trailing dot means "no extension".
  auto slash = n.find_last_of(L"\\/");
  std::wstring base = slash == std::wstring::npos ? n : n.substr(slash + 1);
  std::wstring stem = base;
  if (!stem.empty() && stem.back() == L'.') stem.pop_back();
  else if (auto dot = stem.rfind(L'.'); dot != std::wstring::npos) stem.resize(dot);
  std::vector<std::wstring> folders;
  if (slash != std::wstring::npos) {
    folders.push_back(full_path(n.substr(0, slash + 1)));
  } else {
    // The program's folder, then the system folder (SysWOW64 for a 32-bit process).
    const std::wstring& image = image_path();
    folders.push_back(image.substr(0, image.find_last_of(L'\\')));
    folders.push_back(L"C:\\Windows\\System32");
  }
  if (as_data) {
    // The file of that very name; a name without extension is a DLL.
    const std::wstring file_name = base.find(L'.') == std::wstring::npos ? base + L".dll" : base;
    for (const auto& folder : folders) {
      std::string host = map_path(folder + L"\\" + file_name);
      struct stat st;
      if (!host.empty() && ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return load_data_file(host, flags);
    }
    return fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
  }
  for (const auto& folder : folders) {
    std::string host = library_file(folder, stem);
    if (host.empty()) continue;
    dlerror();
    void* h;
    {
      LoaderLockScope loading;  // the library's constructors run under the loader lock
      h = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (h) {
      SetLastError(ERROR_SUCCESS);
      return reinterpret_cast<HMODULE>(h);
    }
    const char* why = dlerror();
    std::fprintf(stderr, "LoadLibraryExW: %s\n", why ? why : "dlopen failed");
    // A file that is no library, or one whose own libraries are missing.
    bool format = why && (std::strstr(why, "invalid ELF header") || std::strstr(why, "file too short"));
    return fail(format ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
  }
  return fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
}

HMODULE WINAPI LoadLibraryW(LPCWSTR name) { return LoadLibraryExW(name, nullptr, 0); }

HMODULE WINAPI LoadLibraryA(LPCSTR name) {
  if (!name) return fail(ERROR_INVALID_PARAMETER, static_cast<HMODULE>(nullptr));
  return LoadLibraryExW(text::from_utf8(name).c_str(), nullptr, 0);
}

DWORD WINAPI K32GetMappedFileNameW(HANDLE process, LPVOID address, LPWSTR buffer, DWORD size) {
  auto p = process_from_handle(process, PROCESS_QUERY_INFORMATION);
  if (!p) return 0;
  if (!p->is_self()) return fail(ERROR_ACCESS_DENIED, DWORD(0));
  std::wstring path = module_path_of(address);
  if (path.empty()) return fail(ERROR_INVALID_ADDRESS, DWORD(0));
  return name_out(nt_device_path(path), buffer, size);
}

DWORD WINAPI K32GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR buffer, DWORD size) {
  auto p = process_from_handle(process, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!p) return 0;
  if (p->is_self()) return GetModuleFileNameW(module, buffer, size);
  if (module) return fail(ERROR_ACCESS_DENIED, DWORD(0));
  try {
    auto row = kq::machine::find_process(kq::machine::db(), p->pid(), p->start());
    if (!row) return fail(ERROR_INVALID_PARAMETER, DWORD(0));
    return name_out(row->image, buffer, size);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "K32GetModuleFileNameExW exception: %s\n", e.what());
    return fail(ERROR_GEN_FAILURE, DWORD(0));
  }
}

DWORD WINAPI K32GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR buffer, DWORD size) {
  std::wstring full(32768, L'\0');
  DWORD n = K32GetModuleFileNameExW(process, module, full.data(), static_cast<DWORD>(full.size()));
  if (!n) return 0;
  full.resize(n);
  return name_out(full.substr(full.find_last_of(L'\\') + 1), buffer, size);
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR name) {
  if (!name) return main_module();
  if (is_system_dll(name))
    return system_library_present(name) ? system_module() : fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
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
  if (is_data_file(module)) return fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
  if (reinterpret_cast<uintptr_t>(name) < 0x10000) return fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
  dlerror();
  void* sym = dlsym(host_module(module), name);
  if (!sym) return fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
  if (module == system_module()) {
    // Windows's libraries export what the image's Windows has, and only the stand-in's
    // own functions (not those of the libraries it links).
    Dl_info own{}, found{};
    dladdr(reinterpret_cast<void*>(&GetProcAddress), &own);
    if (!dladdr(sym, &found) || found.dli_fbase != own.dli_fbase || !system_export_present(name))
      return fail(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
    if (std::strcmp(name, "SetUnhandledExceptionFilter") == 0)
      return reinterpret_cast<FARPROC>(unhandled_filter_entry());
    if (std::strcmp(name, "IsDebuggerPresent") == 0) return reinterpret_cast<FARPROC>(debugger_present_entry());
  }
  return reinterpret_cast<FARPROC>(sym);
}

BOOL WINAPI FreeLibrary(HMODULE module) {
  if (!module) return fail(ERROR_INVALID_HANDLE);
  if (module == main_module()) return TRUE;
  if (is_data_file(module)) {
    free_data_file(module);
    return TRUE;
  }
  LoaderLockScope unloading;
  if (dlclose(reinterpret_cast<void*>(module)) != 0) return fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  std::wstring name;
  if (!module || module == main_module()) {
    name = image_path();
  } else if (is_data_file(module)) {
    return fail(ERROR_MOD_NOT_FOUND, DWORD(0));
  } else {
    link_map* lm = nullptr;
    if (dlinfo(reinterpret_cast<void*>(module), RTLD_DI_LINKMAP, &lm) != 0 || !lm)
      return fail(ERROR_MOD_NOT_FOUND, DWORD(0));
    name = windows_name_of(lm->l_name ? lm->l_name : "");
  }
  return name_out(name, buffer, size);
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
