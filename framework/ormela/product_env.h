// The product environment: which product of the maker group this process belongs to,
// worked out once from the executable's own version resource (its "ProductId" string,
// e.g. "zentu-kq") and kept for the life of the process. Any thread; first uses are
// serialized, later ones only read.
//
// Failures throw the framework's exceptions (exceptions/exceptions.h): the resource
// walk tyk::exceptions::error without a code, an unknown product or brand
// tyk::exceptions::fatal with code 192, missing folders tyk::exceptions::error with 192.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tyk::product_env {

enum brand : int32_t { zentu = 1, pellam = 2, orlend = 3, quorrel = 4 };

struct product_environment {
  int32_t brand = 0;
  std::wstring product_id;      // as stored in the resource, e.g. "zentu-kq"
  bool prenna_enabled = false;  // HKCR\<Brand>PersistentStorage "PrennaEnabled" is DWORD 1
  std::wstring brand_word;      // the brand in lower case
  std::wstring vendor;          // also the vendor's folder under SOFTWARE\ and common app data
};

// Built on the first call; a failed build is tried again by the next call.
const product_environment& get_product_environment();

// The product's subkey under HKLM ("SOFTWARE\Zentu Software\Kilnquest"). The first
// successful call fixes it for the process: later calls answer it whatever id they pass.
const std::wstring& get_registry_subkey(std::wstring_view product_id);
const std::wstring& get_product_registry_subkey();
// "SOFTWARE\" and the vendor.
const std::wstring& get_vendor_registry_key();

// "DataFolder" / "ProgramFolder" of the product's key, read in the default view, then
// the 64-bit and the 32-bit one, at every call. The suites ("zentu-av", "pellam-av")
// fall back to <common app data>\<vendor>\<suite folder word> for their data folder.
std::wstring get_data_folder(std::wstring_view product_id);
std::wstring get_program_folder(std::wstring_view product_id);
// The running product's program folder: get_program_folder of the environment's product
// id; fails as that does.
std::wstring get_product_program_folder();
// <common app data>\<vendor>\Persistent Data\<suite folder word>; nothing is checked.
std::wstring get_persistent_data_folder();
// The folder word of the brand's suite: "Zentu" for brand 1, else "Bastide".
const std::wstring& get_suite_folder_word();
// Where the installer keeps its persistent GUIDs under HKCR.
std::wstring get_persistent_storage_key();
// The number the maker's older components use for the product (10 for "-kq").
int32_t get_legacy_product_enumeration();

}  // namespace tyk::product_env
