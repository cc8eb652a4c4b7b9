// The product's constants for the framework's components (plug-in
// "ProductParamsProvider"): its codes, ids, registry key, settings paths of its version
// values and the user interface's executable. Every operation is a constant: any thread,
// no failure; texts live as long as the program.
#pragma once
#include <cstdint>

#include "standalone/library.h"

namespace tyk::standalone {

class IProductParamsProvider : public ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"ProductParamsProvider";

  virtual uint32_t GetProductCode() = 0;
  virtual uint32_t GetMessagingProductCode() = 0;
  virtual uint32_t GetProductSubcode() = 0;
  // "zentu-kq"
  virtual const wchar_t* GetProductId() = 0;
  // The product's key below HKEY_LOCAL_MACHINE.
  virtual const wchar_t* GetRegistryKey() = 0;
  // Settings paths of the product's setup version and version values.
  virtual const wchar_t* GetSetupVersionPath() = 0;
  virtual const wchar_t* GetVersionPath() = 0;
  // The file name of the user interface's executable.
  virtual const wchar_t* GetUiExecutableName() = 0;
  // "zentu_kq" (narrow)
  virtual const char* GetShortProductId() = 0;
};

}  // namespace tyk::standalone
