#include "exceptions/wrong_ifc_version.h"

#include <windows.h>

#include <vector>

namespace tyk {

namespace {

constexpr DWORD kFirstBuffer = 256;
constexpr DWORD kLargestBuffer = 131072;

// Full file name of the module containing `address`; a null address stands for this
// code's own module. A failed lookup names the program; a name longer than the largest
// buffer gives an empty path.
std::string module_path(const void* address) {
  static const char self = 0;
  if (!address) address = &self;
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module))
    module = nullptr;
  for (DWORD size = kFirstBuffer; size <= kLargestBuffer; size *= 2) {
    std::vector<char> buffer(size);
    DWORD n = GetModuleFileNameA(module, buffer.data(), size);
    if (n < size) return std::string(buffer.data(), n);
  }
  return {};
}

}  // namespace

WrongIfcVersion::WrongIfcVersion(const char* interface_type, int expected_version, int actual_version,
                                 const char* implementation_type, const void* implementation_address) {
  auto name = [](const char* s) { return s ? s : ""; };
  message_ = "Wrong interface version implemented.\n";
  message_ += "Module: " + module_path(nullptr) + "\n";
  message_ += ":\n";
  message_ += std::string("\tInterface: ") + name(interface_type) + "\n";
  message_ += "\tVersion: " + std::to_string(expected_version) + "\n";
  message_ += "Module: " + module_path(implementation_address) + "\n";
  message_ += "\n";
  message_ += std::string("\tImplementation: ") + name(implementation_type) + "\n";
  message_ += "\tVersion: " + std::to_string(actual_version);
}

}  // namespace tyk
