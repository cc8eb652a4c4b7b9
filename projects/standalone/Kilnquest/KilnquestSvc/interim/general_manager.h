// The general manager (plug-in "GeneralManager") and its creation, start and stop.
#pragma once
#include <exception>
#include <memory>

#include "log/line_prefix.h"
#include "standalone/library.h"
#include "standalone/plugin_manager.h"

namespace tyk::standalone {

class IGeneralManager : public ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"GeneralManager";
  std::wstring GetName() override { return plugin_name; }
  // Right after the registration; may throw std::exception.
  virtual void Init() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

extern const tyk::log::area_tag g_general_manager_tag;

// Creates the manager, registers it and calls its Init. A std::exception is logged
// ("Failed to initialize GeneralManager - error ...") and the start-up goes on; the
// plug-in stays registered.
template <class Manager>
std::shared_ptr<Manager> InitGeneralManager() {
  std::shared_ptr<Manager> manager;
  try {
    manager = std::make_shared<Manager>();
    GetPluginManager()->Register(manager);
    manager->Init();
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_general_manager_tag, L"Failed to initialize GeneralManager - error %hs", e.what());
  }
  return manager;
}

// Look up the plug-in and call its Start or Stop; "Failed to get GeneralManager" when it
// is missing. Never throw.
void StartGeneralManager();
void StopGeneralManager();

}  // namespace tyk::standalone

namespace batt {

class KQGeneralManager : public tyk::standalone::IGeneralManager {
 public:
  void Init() override;
  void Start() override;
  void Stop() override;
};

}  // namespace batt
