// The product's table of in-product messaging parameters.
#pragma once
#include "standalone/library.h"

namespace tyk::standalone {

class ParametersExtractor : public ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"ParametersExtractor";
  std::wstring GetName() override { return plugin_name; }
};

}  // namespace tyk::standalone

namespace batt {

class KQParametersExtractor : public tyk::standalone::ParametersExtractor {
 public:
  KQParametersExtractor();
};

}  // namespace batt
