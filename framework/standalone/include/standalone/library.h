// The base of every plug-in: a shared component that answers its own name.
#pragma once
#include <string>

namespace tyk::standalone {

class ILibrary {
 public:
  virtual ~ILibrary() = default;
  // The name the plug-in is registered under (a constant of the class).
  virtual std::wstring GetName() = 0;
};

}  // namespace tyk::standalone
