// A module library for the module-interface tests, built under several names. It prints
// when its module ends and when the library itself is unloaded.
#include <cstdio>

#include "test_module.h"

#ifndef KQTEST_NAME
#error KQTEST_NAME names the library
#endif

namespace {

// Appends the library's build name, so output from libraries built under different names can be
// told apart.
void say(const char* what) {
  std::printf("%s %s\n", what, KQTEST_NAME);
  std::fflush(stdout);
}

// These are read when the single module is created, so kqtest_set_versions affects it only if
// called before the first kqtest_CreateModule. Base 3 is the base version the module check
// expects.
int g_check_version = 1;
int g_base_version = 3;
int g_own_version = kqtest::ITestModule::version;
bool g_in_use = false;

class test_module final : public tyk::sdk::implements_module<test_module, kqtest::ITestModule> {
 public:
  // The versions are copied here; later kqtest_set_versions calls leave an existing module
  // unchanged.
  test_module() : check_(g_check_version), base_(g_base_version), own_(g_own_version) {}
  ~test_module() override { say("end module"); }
  int version_check_version() const override { return check_; }
  int base_version() const override { return base_; }
  int interface_version() const override { return own_; }
  const char* name() const override { return KQTEST_NAME; }

 private:
  int check_, base_, own_;
};

class test_lifetime final : public tyk::sdk::library_lifetime {
 public:
  // The module argument is ignored; the answer is the flag set by kqtest_set_in_use.
  bool is_in_use(tyk::mi::IModule*) override { return g_in_use; }
};

const std::shared_ptr<test_lifetime>& lifetime() {
  static const auto object = std::make_shared<test_lifetime>();
  return object;
}

// A function-local static, so each library creates one module on first call and shares it with
// every caller.
const std::shared_ptr<test_module>& module() {
  static const auto object = std::make_shared<test_module>();
  return object;
}

// The destructor attribute runs this when the library is unloaded or the process ends.
__attribute__((destructor)) void on_unload() { say("unload"); }

}  // namespace

std::shared_ptr<kqtest::ITestModule> kqtest_CreateModule() { return module(); }
std::shared_ptr<tyk::mi::IModuleLifetime> kqtest_GetModuleLifetimeObject() { return lifetime(); }

void kqtest_set_versions(int check, int base, int own) {
  g_check_version = check;
  g_base_version = base;
  g_own_version = own;
}

void kqtest_set_in_use(bool in_use) { g_in_use = in_use; }

#ifdef KQTEST_FRAMEWORK
// The mark of a library of the maker's framework.
TYK_SDK_EXPORT void on_zentu_dll_unload() {}
#endif
