// A plug-in that only takes a name in the process-wide registry, so the one registered
// before it is released and look-ups of that name by interface find nothing (the
// registry keeps no empty slots, and clearing it would close it for good).
#pragma once
#include <string>
#include <utility>

#include "standalone/library.h"

namespace kq_service_testing {

class VacantPlugin : public tyk::standalone::ILibrary {
 public:
  explicit VacantPlugin(std::wstring name) : name_(std::move(name)) {}
  std::wstring GetName() override { return name_; }

 private:
  std::wstring name_;
};

}  // namespace kq_service_testing
