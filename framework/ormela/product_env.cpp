/*
 * Finds the running product's identity from the "ProductId" string in the version resource of the
 * module holding this code. From the id's prefix it derives brand, vendor and the PrennaEnabled
 * flag, using fixed tables. It then builds registry keys and folders from that identity. The
 * environment and the keys are function-local statics built on their first call, and a throw
 * during that build leaves them to be tried again on the next call. Every failure to resolve an
 * identity, key or folder throws rather than returning a default.
 */
#include "ormela/product_env.h"

#include <shlobj.h>
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "exceptions/exceptions.h"
#include "utils/files.h"
#include "utils/registry.h"
#include "utils/string_conv.h"

namespace tyk::product_env {

namespace {

using tyk::exceptions::error;
using tyk::exceptions::fatal;

constexpr unsigned kCode = 192;

struct brand_row {
  std::wstring_view prefix;  // the product id's text before its first "-"
  int32_t brand;
  std::wstring_view vendor;
  std::wstring_view display_word;  // "<display word>PersistentStorage" holds PrennaEnabled
};

// The match is exact against the text before the first dash. For example, pellam-vpn gives prefix
// pellam, vendor PELLAM and storage key PELLAMPersistentStorage.
constexpr brand_row kBrands[] = {
    {L"zentu", zentu, L"Zentu Software", L"Zentu"},
    {L"pellam", pellam, L"PELLAM", L"PELLAM"},
    {L"orlend", orlend, L"Orlend", L"Orlend"},
    {L"quorrel", quorrel, L"Quorrel", L"Quorrel"},
};

struct subkey_row {
  std::wstring_view product_id;
  bool installer_service;  // "SYSTEM\Software\..." instead of "SOFTWARE\..."
  std::wstring_view vendor_folder;
  std::wstring_view product_folder;
};

// Example: zentu-prenna gives SYSTEM\Software\Zentu Software\Prenna, and orlend-vpn gives
// SOFTWARE\Orlend\RUX Pro VPN. An id not listed here throws.
constexpr subkey_row kSubkeys[] = {
    {L"zentu-av", false, L"Zentu Software", L"Zentu"},
    {L"pellam-av", false, L"PELLAM", L"Bastide"},
    {L"zentu-vpn", false, L"Zentu Software", L"Tunnelmark"},
    {L"pellam-vpn", false, L"PELLAM", L"Veilgate"},
    {L"orlend-vpn", false, L"Orlend", L"RUX Pro VPN"},
    {L"zentu-kq", false, L"Zentu Software", L"Kilnquest"},
    {L"pellam-kq", false, L"PELLAM", L"Kilnquest"},
    {L"zentu-rvl", false, L"Zentu Software", L"Revlane"},
    {L"pellam-rvl", false, L"PELLAM", L"Revlane"},
    {L"zentu-lkw", false, L"Zentu Software", L"Leakwatch"},
    {L"pellam-lkw", false, L"PELLAM", L"Leakwatch"},
    {L"zentu-pml", false, L"Zentu Software", L"Patchmill"},
    {L"pellam-pml", false, L"PELLAM", L"Patchmill"},
    {L"zentu-prenna", true, L"Zentu Software", L"Prenna"},
    {L"pellam-prenna", true, L"PELLAM", L"Prenna"},
    {L"orlend-prenna", true, L"Orlend", L"Prenna"},
};

struct legacy_row {
  std::wstring_view suffix;
  int32_t number;
};

// Matched against the end of the id, in this order. For example, pellam-kq gives 10, and an id
// ending in -prenna matches no row.
constexpr legacy_row kLegacyNumbers[] = {
    {L"-av", 0}, {L"-vpn", 2}, {L"-rvl", 5}, {L"-lkw", 11}, {L"-kq", 10}, {L"-pml", 13},
};

// One node of a VS_VERSIONINFO block: three words, the key, then (each on a 4-byte
// boundary) the value and the children. The key's offset is the structure's own, so
// the walk follows the block's character size.
struct version_node_header {
  WORD length;
  WORD value_length;  // characters for a text value (type 1), else bytes
  WORD type;
  WCHAR key[1];
};

struct version_node {
  std::wstring_view key;
  const BYTE* value = nullptr;
  size_t value_bytes = 0;
  const BYTE* children = nullptr;
  const BYTE* end = nullptr;
};

size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

// The node at `p` with `room` bytes left in its parent; false when it does not fit.
bool read_node(const BYTE* p, size_t room, version_node* n) {
  // This is 6: the three WORDs come before the key.
  constexpr size_t key_at = offsetof(version_node_header, key);
  version_node_header h;
  if (room < key_at + sizeof(WCHAR)) return false;
  // Only the three words are copied, so the header is read without assuming its alignment.
  std::memcpy(&h, p, key_at);
  if (h.length < key_at + sizeof(WCHAR) || h.length > room) return false;
  const auto* key = reinterpret_cast<const WCHAR*>(p + key_at);
  size_t max_chars = (h.length - key_at) / sizeof(WCHAR), len = 0;
  while (len < max_chars && key[len]) ++len;
  if (len == max_chars) return false;
  // Worked example: the key ProductId has 9 characters and takes (9+1)*2 = 20 bytes after offset
  // 6. That ends at 26, so the value starts at 28. A text value of 5 characters is 10 bytes and
  // ends at 38, so the children would start at 40, capped at length.
  size_t value_at = align4(key_at + (len + 1) * sizeof(WCHAR));
  size_t value_bytes = h.type == 1 ? h.value_length * sizeof(WCHAR) : h.value_length;
  if (value_at > h.length || value_bytes > h.length - value_at) return false;
  n->key = std::wstring_view(key, len);
  n->value = p + value_at;
  n->value_bytes = value_bytes;
  // The cap keeps children at or before end when padding would run past a short node.
  n->children = p + std::min<size_t>(align4(value_at + value_bytes), h.length);
  n->end = p + h.length;
  return true;
}

// Calls `visit` for every child of `parent` until it answers true; true when one did.
template <class Visit>
bool for_each_child(const version_node& parent, Visit visit) {
  version_node child;
  // Each step advances by the child's length (end - p) rounded up to 4 bytes, which lands on the
  // next sibling.
  for (const BYTE* p = parent.children; p < parent.end; p += align4(child.end - p)) {
    // A malformed child stops the walk, and no visit result is reported.
    if (!read_node(p, static_cast<size_t>(parent.end - p), &child)) return false;
    if (visit(child)) return true;
    // This stops the walk without computing a position past the parent when the child fills the
    // rest of the parent.
    if (child.end >= parent.end) break;
  }
  return false;
}

bool same_key(std::wstring_view key, const wchar_t* name) {
  return nocase::compare(key.data(), name, key.size()) == 0;
}

// The first "ProductId" string of any string table of the block; empty when none.
std::wstring find_product_id(const BYTE* block, size_t size) {
  version_node root;
  if (!read_node(block, size, &root)) return {};
  std::wstring id;
  // Walks the root, then StringFileInfo, then each string table, then each string. The inner
  // result is returned up the chain, so the first ProductId found stops every level.
  for_each_child(root, [&](const version_node& info) {
    if (!same_key(info.key, L"StringFileInfo")) return false;
    for_each_child(info, [&](const version_node& table) {
      return for_each_child(table, [&](const version_node& string) {
        if (!same_key(string.key, L"ProductId")) return false;
        const auto* text = reinterpret_cast<const WCHAR*>(string.value);
        // The value is read up to its first NUL or its byte size, whichever comes first, so a
        // value without a terminator stays in bounds.
        size_t chars = string.value_bytes / sizeof(WCHAR), len = 0;
        while (len < chars && text[len]) ++len;
        id.assign(text, len);
        return true;
      });
    });
    return true;  // only the first StringFileInfo is entered
  });
  return id;
}

BOOL CALLBACK note_type(HMODULE, LPWSTR type, LONG_PTR found) {
  // Only integer resource types are collected; named types are skipped, and TRUE keeps the
  // enumeration going.
  if (IS_INTRESOURCE(type)) reinterpret_cast<std::vector<WORD>*>(found)->push_back(LOWORD(reinterpret_cast<ULONG_PTR>(type)));
  return TRUE;
}

BOOL CALLBACK first_name(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) {
  auto* names = reinterpret_cast<std::vector<std::wstring>*>(out);
  // An integer id travels as "#<id>", the form FindResourceW also accepts for it.
  names->push_back(IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(name)) : name);
  // FALSE stops after the first name. EnumResourceNamesW then reports failure, which is why its
  // result is ignored and only the vector is checked.
  return FALSE;
}

// The version resource of the module holding this code (the executable that links it).
std::wstring get_product_id_from_resources() {
  HMODULE module = nullptr;
  // Finds the module containing this function, whether an executable or a DLL. The unchanged
  // reference count means nothing has to be released.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&get_product_id_from_resources), &module))
    module = nullptr;  // the executable
  std::vector<WORD> types;
  if (!EnumResourceTypesW(module, note_type, reinterpret_cast<LONG_PTR>(&types))) {
    DWORD code = GetLastError();
    if (code == ERROR_RESOURCE_DATA_NOT_FOUND) throw error("There is no resource section in module");
    if (code == ERROR_RESOURCE_TYPE_NOT_FOUND) throw error("Resource section is empty");
  }
  // 16 is RT_VERSION's integer id; the collected types are scanned from the last one back.
  for (auto type = types.rbegin(); type != types.rend(); ++type) {
    if (*type != 16) continue;
    std::vector<std::wstring> names;
    EnumResourceNamesW(module, RT_VERSION, first_name, reinterpret_cast<LONG_PTR>(&names));
    if (names.empty()) continue;
    const std::wstring& name = names.front();
    // Turns "#<id>" back into an integer resource id for FindResourceW.
    LPCWSTR id = name[0] == L'#' ? MAKEINTRESOURCEW(_wtoi(name.c_str() + 1)) : name.c_str();
    HRSRC found = FindResourceW(module, id, RT_VERSION);
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (!data) continue;
    std::wstring product_id = find_product_id(static_cast<const BYTE*>(data), SizeofResource(module, found));
    if (!product_id.empty()) return product_id;
  }
  throw error("Unable to determine product identifier from resources!");
}

product_environment make_product_environment() {
  product_environment env;
  env.product_id = get_product_id_from_resources();
  size_t dash = env.product_id.find(L'-');
  const brand_row* row = nullptr;
  if (dash != std::wstring::npos) {
    std::wstring_view prefix = std::wstring_view(env.product_id).substr(0, dash);
    for (const auto& r : kBrands)
      if (r.prefix == prefix) row = &r;
  }
  // Also thrown for an id with no dash, or with a prefix not in kBrands.
  if (!row) throw fatal(kCode, "Unable to deduce brand from product identifier '%ls'!", env.product_id.c_str());
  env.brand = row->brand;
  env.brand_word = row->prefix;
  env.vendor = row->vendor;
  std::wstring storage = std::wstring(row->display_word) + L"PersistentStorage";
  DWORD enabled = 0;
  // True only when HKCR\<display word>PersistentStorage holds PrennaEnabled as the DWORD 1; a
  // missing key or any other value gives false.
  env.prenna_enabled = tyk::registry::get_dword(HKEY_CLASSES_ROOT, storage.c_str(), L"PrennaEnabled", &enabled) &&
                       enabled == 1;
  return env;
}

std::wstring make_registry_subkey(std::wstring_view product_id) {
  for (const auto& row : kSubkeys) {
    if (row.product_id != product_id) continue;
    std::wstring key = row.installer_service ? L"SYSTEM\\Software\\" : L"SOFTWARE\\";
    return key.append(row.vendor_folder).append(L"\\").append(row.product_folder);
  }
  throw fatal(kCode, "Unable to determine registry subkey for product '%ls'!", std::wstring(product_id).c_str());
}

// A folder value of the product's key in the default, the 64-bit and the 32-bit view.
std::optional<std::wstring> read_folder(std::wstring_view product_id, const wchar_t* value_name) {
  const std::wstring& key = get_registry_subkey(product_id);
  // Tries the default view, then the 64-bit view, then the 32-bit view; the first view holding the
  // value wins.
  for (REGSAM view : {REGSAM(0), REGSAM(KEY_WOW64_64KEY), REGSAM(KEY_WOW64_32KEY)}) {
    std::wstring folder;
    if (tyk::registry::get_string(HKEY_LOCAL_MACHINE, key.c_str(), value_name, folder, view)) return folder;
  }
  return std::nullopt;
}

// <common app data>\<vendor>\<rest>
std::wstring vendor_common_folder(const std::wstring& rest) {
  std::wstring folder = tyk::files::get_known_folder(CSIDL_COMMON_APPDATA);
  return folder.append(L"\\").append(get_product_environment().vendor).append(L"\\").append(rest);
}

}  // namespace

const product_environment& get_product_environment() {
  // The static is built on the first call and shared by every later call. An exception leaves it
  // unbuilt, so the next call tries again.
  static const product_environment env = make_product_environment();
  return env;
}

const std::wstring& get_registry_subkey(std::wstring_view product_id) {
  static const std::wstring subkey = make_registry_subkey(product_id);
  return subkey;
}

const std::wstring& get_product_registry_subkey() { return get_registry_subkey(get_product_environment().product_id); }

const std::wstring& get_vendor_registry_key() {
  // For example, SOFTWARE\PELLAM for a PELLAM product.
  static const std::wstring key = L"SOFTWARE\\" + get_product_environment().vendor;
  return key;
}

std::wstring get_data_folder(std::wstring_view product_id) {
  if (auto folder = read_folder(product_id, L"DataFolder")) return *folder;
  // Only the two av products fall back, to <common app data>\<vendor>\<suite word>, e.g.
  // ...\PELLAM\Bastide for pellam-av. Every other product throws.
  if (product_id == L"zentu-av" || product_id == L"pellam-av") return vendor_common_folder(get_suite_folder_word());
  throw error(kCode, "Unable to determine data folder!");
}

std::wstring get_program_folder(std::wstring_view product_id) {
  if (auto folder = read_folder(product_id, L"ProgramFolder")) return *folder;
  throw error(kCode, "Unable to determine program folder of product '%ls'!", std::wstring(product_id).c_str());
}

std::wstring get_product_program_folder() { return get_program_folder(get_product_environment().product_id); }

std::wstring get_persistent_data_folder() { return vendor_common_folder(L"Persistent Data\\" + get_suite_folder_word()); }

const std::wstring& get_suite_folder_word() {
  // Only the zentu brand gets Zentu; pellam, orlend and quorrel all get Bastide.
  static const std::wstring word = get_product_environment().brand == zentu ? L"Zentu" : L"Bastide";
  return word;
}

std::wstring get_persistent_storage_key() {
  // Only pellam gets its own key; every other brand uses ZentuPersistentStorage.
  return get_product_environment().brand == pellam ? L"PellamPersistentStorage" : L"ZentuPersistentStorage";
}

int32_t get_legacy_product_enumeration() {
  std::wstring_view id = get_product_environment().product_id;
  for (const auto& row : kLegacyNumbers)
    if (id.size() >= row.suffix.size() && id.substr(id.size() - row.suffix.size()) == row.suffix) return row.number;
  throw fatal(kCode, "Unable to determine legacy product enumeration from product identifier!");
}

}  // namespace tyk::product_env
