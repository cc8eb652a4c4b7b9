// Resources of the process's modules. The stand-in's binaries carry one resource, their
// version resource, as text in the ELF section ".kq_version"; the resource functions
// answer the same VS_VERSIONINFO block that GetFileVersionInfoW builds from it. Each
// module file's block is built on first use and kept for the life of the process, as a
// mapped image keeps its resources.
//
// A file loaded as data is a binary (its version resource, as above) or a resource file:
// a JSON object whose "strings" member maps string ids to texts, the string table that
// LoadStringW reads. Its resources live until FreeLibrary.
#include <dlfcn.h>
#include <json/reader.h>
#include <json/value.h>
#include <link.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "image_headers.h"
#include "internal.h"
#include "kq/machine/text.h"
#include "loader.h"
#include "version_block.h"

using namespace kq::win32;

namespace {

// What a module's resource section holds.
struct Resources {
  DWORD error = ERROR_SUCCESS;  // ERROR_RESOURCE_DATA_NOT_FOUND: no section; _TYPE_: empty
  std::string block;            // the version resource
  std::map<UINT, std::wstring> strings;  // the string table (resource files only)
};

// A file loaded as data, behind a tagged handle.
struct DataFile {
  Resources resources;
};

constexpr uintptr_t kDataTag = 3;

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

// Fills a binary's resources from its version section; false (last error set) when the
// file is unreadable.
bool read_binary(const std::string& file, Resources* r) {
  std::string section;
  if (!read_version_section(file, &section)) {
    if (GetLastError() != ERROR_RESOURCE_TYPE_NOT_FOUND) return false;
    r->error = ERROR_RESOURCE_DATA_NOT_FOUND;
  } else if (is_blank(section)) {
    r->error = ERROR_RESOURCE_TYPE_NOT_FOUND;
  } else if (!build_version_block(section, &r->block)) {
    r->error = ERROR_RESOURCE_DATA_NOT_FOUND;
  }
  return true;
}

// A resource file's string table; false for text that is not one.
bool read_string_table(const std::string& content, Resources* r) {
  Json::Value doc;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(content.data(), content.data() + content.size(), &doc, &errors) || !doc.isObject() ||
      !doc["strings"].isObject())
    return false;
  for (const auto& id : doc["strings"].getMemberNames()) {
    const Json::Value& text = doc["strings"][id];
    char* end = nullptr;
    const unsigned long number = std::strtoul(id.c_str(), &end, 10);
    if (id.empty() || *end || number > 0xFFFF || !text.isString()) return false;
    r->strings[static_cast<UINT>(number)] = kq::text::from_utf8(text.asString());
  }
  r->error = r->strings.empty() ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_SUCCESS;
  return true;
}

DataFile* data_file_of(HMODULE module) {
  const auto bits = reinterpret_cast<uintptr_t>(module);
  return bits & kDataTag ? reinterpret_cast<DataFile*>(bits & ~kDataTag) : nullptr;
}

// The module's resources, or null with the last error when the module is unknown.
const Resources* resources_of(HMODULE module) {
  if (DataFile* data = data_file_of(module)) {
    if (data->resources.error != ERROR_SUCCESS) return fail(data->resources.error, static_cast<const Resources*>(nullptr));
    return &data->resources;
  }
  std::string file = module_file(module);
  if (file.empty()) return fail(ERROR_RESOURCE_DATA_NOT_FOUND, static_cast<const Resources*>(nullptr));
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<Resources>>* cache = new std::map<std::string, std::unique_ptr<Resources>>;
  std::lock_guard<std::mutex> hold(lock);
  auto& slot = (*cache)[file];
  if (!slot) {
    auto r = std::make_unique<Resources>();
    if (!read_binary(file, r.get())) return nullptr;  // unreadable: ask again next time
    slot = std::move(r);
  }
  if (slot->error != ERROR_SUCCESS) return fail(slot->error, static_cast<const Resources*>(nullptr));
  return slot.get();
}

bool is_id(LPCWSTR name, WORD id) { return IS_INTRESOURCE(name) && reinterpret_cast<ULONG_PTR>(name) == id; }

}  // namespace

HMODULE kq::win32::load_data_file(const std::string& host_path, DWORD flags) {
  std::ifstream in(host_path, std::ios::binary);
  if (!in) return fail(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto data = std::make_unique<DataFile>();
  if (content.rfind("\x7f" "ELF", 0) == 0) {
    if (!read_binary(host_path, &data->resources)) return nullptr;
  } else if (!read_string_table(content, &data->resources)) {
    return fail(ERROR_BAD_EXE_FORMAT, static_cast<HMODULE>(nullptr));
  }
  // Windows marks a data file's handle with bit 0, an image resource's with bit 1.
  const uintptr_t tag = flags & LOAD_LIBRARY_AS_IMAGE_RESOURCE ? 2 : 1;
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<HMODULE>(reinterpret_cast<uintptr_t>(data.release()) | tag);
}

bool kq::win32::is_data_file(HMODULE module) { return data_file_of(module) != nullptr; }

void kq::win32::free_data_file(HMODULE module) { delete data_file_of(module); }

extern "C" {

BOOL WINAPI EnumResourceTypesW(HMODULE module, ENUMRESTYPEPROCW callback, LONG_PTR param) {
  if (!callback) return fail(ERROR_INVALID_PARAMETER);
  const Resources* r = resources_of(module);
  if (!r) return FALSE;
  if (r->block.empty()) return fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
  if (!callback(module, RT_VERSION, param)) return fail(ERROR_RESOURCE_ENUM_USER_STOP);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WINAPI EnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW callback, LONG_PTR param) {
  if (!callback || !type) return fail(ERROR_INVALID_PARAMETER);
  const Resources* r = resources_of(module);
  if (!r) return FALSE;
  if (!is_id(type, 16) || r->block.empty()) return fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
  if (!callback(module, type, MAKEINTRESOURCEW(VS_VERSION_INFO), param)) return fail(ERROR_RESOURCE_ENUM_USER_STOP);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HRSRC WINAPI FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  if (!name || !type) return fail(ERROR_INVALID_PARAMETER, static_cast<HRSRC>(nullptr));
  const Resources* r = resources_of(module);
  if (!r) return nullptr;
  if (!is_id(type, 16) || r->block.empty()) return fail(ERROR_RESOURCE_TYPE_NOT_FOUND, static_cast<HRSRC>(nullptr));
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

int WINAPI LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int size) {
  if (!buffer || size < 0) return fail(ERROR_INVALID_PARAMETER, 0);
  const Resources* r = resources_of(module);
  if (!r) return 0;
  if (r->strings.empty()) return fail(ERROR_RESOURCE_TYPE_NOT_FOUND, 0);
  auto found = r->strings.find(id);
  if (found == r->strings.end() || found->second.empty()) return fail(ERROR_RESOURCE_NAME_NOT_FOUND, 0);
  const std::wstring& text = found->second;
  SetLastError(ERROR_SUCCESS);
  if (size == 0) {
    // A pointer to the resource itself, which stays valid while the module is loaded.
    *reinterpret_cast<LPCWSTR*>(buffer) = text.c_str();
    return static_cast<int>(text.size());
  }
  const int n = static_cast<int>(std::min<size_t>(text.size(), static_cast<size_t>(size - 1)));
  text.copy(buffer, static_cast<size_t>(n));
  buffer[n] = 0;
  return n;
}

}  // extern "C"
