// Resources of the process's modules. The stand-in's binaries carry one resource, their
// version resource, as text in the ELF section ".kq_version"; the resource functions
// answer the same VS_VERSIONINFO block that GetFileVersionInfoW builds from it. Each
// module file's block is built on first use and kept for the life of the process, as a
// mapped image keeps its resources.
#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "image_headers.h"
#include "internal.h"
#include "version_block.h"

using namespace kq::win32;

namespace {

// What a module's resource section holds.
struct Resources {
  DWORD error = ERROR_SUCCESS;  // ERROR_RESOURCE_DATA_NOT_FOUND: no section; _TYPE_: empty
  std::string block;            // the version resource
};

// Host file of a module; the executable for a null module or the main program's handle.
std::string module_file(HMODULE module) {
  if (module) {
    link_map* lm = nullptr;
    if (dlinfo(host_module(module), RTLD_DI_LINKMAP, &lm) != 0 || !lm) return {};
    if (lm->l_name && *lm->l_name) return lm->l_name;
  }
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

bool is_blank(const std::string& text) {
  return text.find_first_not_of(std::string(" \t\r\n\0", 5)) == std::string::npos;
}

// The module's resources, or null with the last error when the module is unknown.
const Resources* resources_of(HMODULE module) {
  std::string file = module_file(module);
  if (file.empty()) return fail(ERROR_RESOURCE_DATA_NOT_FOUND, static_cast<const Resources*>(nullptr));
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<Resources>>* cache = new std::map<std::string, std::unique_ptr<Resources>>;
  std::lock_guard<std::mutex> hold(lock);
  auto& slot = (*cache)[file];
  if (!slot) {
    auto r = std::make_unique<Resources>();
    std::string section;
    if (!read_version_section(file, &section)) {
      if (GetLastError() != ERROR_RESOURCE_TYPE_NOT_FOUND) return nullptr;  // unreadable: ask again next time
      r->error = ERROR_RESOURCE_DATA_NOT_FOUND;
    } else if (is_blank(section)) {
      r->error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    } else if (!build_version_block(section, &r->block)) {
      r->error = ERROR_RESOURCE_DATA_NOT_FOUND;
    }
    slot = std::move(r);
  }
  if (slot->error != ERROR_SUCCESS) return fail(slot->error, static_cast<const Resources*>(nullptr));
  return slot.get();
}

bool is_id(LPCWSTR name, WORD id) { return IS_INTRESOURCE(name) && reinterpret_cast<ULONG_PTR>(name) == id; }

}  // namespace

extern "C" {

BOOL WINAPI EnumResourceTypesW(HMODULE module, ENUMRESTYPEPROCW callback, LONG_PTR param) {
  if (!callback) return fail(ERROR_INVALID_PARAMETER);
  if (!resources_of(module)) return FALSE;
  if (!callback(module, RT_VERSION, param)) return fail(ERROR_RESOURCE_ENUM_USER_STOP);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI EnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW callback, LONG_PTR param) {
  if (!callback || !type) return fail(ERROR_INVALID_PARAMETER);
  if (!resources_of(module)) return FALSE;
  if (!is_id(type, 16)) return fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
  if (!callback(module, type, MAKEINTRESOURCEW(VS_VERSION_INFO), param)) return fail(ERROR_RESOURCE_ENUM_USER_STOP);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HRSRC WINAPI FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  if (!name || !type) return fail(ERROR_INVALID_PARAMETER, static_cast<HRSRC>(nullptr));
  const Resources* r = resources_of(module);
  if (!r) return nullptr;
  if (!is_id(type, 16)) return fail(ERROR_RESOURCE_TYPE_NOT_FOUND, static_cast<HRSRC>(nullptr));
  if (!is_id(name, VS_VERSION_INFO)) return fail(ERROR_RESOURCE_NAME_NOT_FOUND, static_cast<HRSRC>(nullptr));
  SetLastError(ERROR_SUCCESS);
  return const_cast<Resources*>(r);
}

HGLOBAL WINAPI LoadResource(HMODULE, HRSRC resource) {
  if (!resource) return fail(ERROR_INVALID_HANDLE, static_cast<HGLOBAL>(nullptr));
  return const_cast<char*>(static_cast<Resources*>(resource)->block.data());
}

LPVOID WINAPI LockResource(HGLOBAL data) { return data; }

DWORD WINAPI SizeofResource(HMODULE, HRSRC resource) {
  if (!resource) return fail(ERROR_INVALID_HANDLE, DWORD(0));
  return static_cast<DWORD>(static_cast<Resources*>(resource)->block.size());
}

BOOL WINAPI FreeResource(HGLOBAL) { return FALSE; }

}  // extern "C"
