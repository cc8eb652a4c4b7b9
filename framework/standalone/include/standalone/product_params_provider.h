// The product's constants that the framework's shared components ask for at run time
// (plug-in "ProductParamsProvider"). Every operation answers a constant that lives as
// long as the program; any thread; none fails.
#pragma once
#include <cstdint>

#include "standalone/library.h"

namespace tyk::standalone {

class IProductParamsProvider : public ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"ProductParamsProvider";

  virtual uint32_t GetProductCode() = 0;
  // The product code under which the messaging engine knows the product.
  virtual uint32_t GetMessagingProductCode() = 0;
  virtual uint32_t GetProductSubcode() = 0;
  virtual const wchar_t* GetProductId() = 0;
  // A key below HKEY_LOCAL_MACHINE.
  virtual const wchar_t* GetRegistryKey() = 0;
  // Settings paths of the installed setup's and product's versions.
  virtual const wchar_t* GetSetupVersionPath() = 0;
  virtual const wchar_t* GetVersionPath() = 0;
  virtual const wchar_t* GetUiExecutableName() = 0;
  virtual const char* GetShortProductId() = 0;
};

}  // namespace tyk::standalone
