// The remote-configuration client as other components reach it (plug-in
// "KelvaranClient"): the name, version and id of the configuration in force.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "standalone/library.h"

namespace tyk::standalone {

class IKelvaranClient : public ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"KelvaranClient";

  virtual bool Start() = 0;
  virtual void Stop() = 0;
  // Empty when no name is known.
  virtual std::wstring& GetConfigName(std::wstring& name) = 0;
  // 0 when not known.
  virtual int32_t GetConfigVersion() = 0;
  virtual int32_t GetConfigId() = 0;
  // The callback runs after every configuration update until the last copy of the
  // returned handle is released.
  virtual std::shared_ptr<void> RegisterConfigUpdatedCallback(std::function<void()> callback) = 0;
};

}  // namespace tyk::standalone
