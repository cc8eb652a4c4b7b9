// An interface object reported another version than its accessor expects. The message
// names the checking module, the interface and its expected version, the implementing
// module, the implementation and its actual version.
#pragma once
#include <exception>
#include <string>

namespace tyk {

class WrongIfcVersion : public std::exception {
 public:
  // `implementation_address` is any address inside the implementing module (the
  // object's own tag), so the message names the library that implements it.
  WrongIfcVersion(const char* interface_type, int expected_version, int actual_version,
                  const char* implementation_type, const void* implementation_address);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace tyk
