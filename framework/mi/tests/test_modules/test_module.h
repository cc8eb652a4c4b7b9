// The interface of the module libraries built for the module-interface tests.
#pragma once
#include <memory>

#include "tyk/mi/module_lifetime.h"
#include "tyk/sdk.h"
#include "tyk/version_check.h"

namespace kqtest {

class ITestModule : public tyk::ModuleInterfaceBase {
 public:
  static constexpr int version = 6;
  virtual const char* name() const = 0;
};

}  // namespace kqtest

TYK_SDK_EXPORT std::shared_ptr<kqtest::ITestModule> kqtest_CreateModule();
TYK_SDK_EXPORT std::shared_ptr<tyk::mi::IModuleLifetime> kqtest_GetModuleLifetimeObject();
// What the next module created reports as its version-check, base and own versions.
TYK_SDK_EXPORT void kqtest_set_versions(int check, int base, int own);
// What the library's lifetime object answers to is_in_use.
TYK_SDK_EXPORT void kqtest_set_in_use(bool in_use);
