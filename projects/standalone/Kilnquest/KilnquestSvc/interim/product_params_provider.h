// The product's constants, for the components that look them up.
#pragma once
#include "standalone/library.h"

namespace tyk::standalone {

class IProductParamsProvider : public ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"ProductParamsProvider";
};

}  // namespace tyk::standalone

namespace batt {

class KQParamsProvider : public tyk::standalone::IProductParamsProvider {
 public:
  KQParamsProvider();
  std::wstring GetName() override { return plugin_name; }
};

}  // namespace batt
