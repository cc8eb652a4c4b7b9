/*
 * Supplies the start and stop entry points of the general-manager plug-in and the product's
 * manager, whose Init, Start and Stop each write one interim log line. The entry points look the
 * plug-in up through the plug-in manager, log its absence, and turn any std::exception into a
 * logged error.
 */
#include "general_manager.h"

#include "interim_log.h"

namespace tyk::standalone {

// Kept out of the anonymous namespace because the header's InitGeneralManager template logs with
// it from other files.
const tyk::log::area_tag g_general_manager_tag("GeneralManager");

namespace {

template <class Call>
void with_manager(const wchar_t* what, Call call) {
  try {
    std::shared_ptr<IGeneralManager> manager = GetPlugin<IGeneralManager>(GetPluginManager());
    if (!manager) {
      TYK_LOG(7, &g_general_manager_tag, L"Failed to get GeneralManager");
      return;
    }
    call(*manager);
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_general_manager_tag, L"%s exception: %hs", what, e.what());
  }
}

}  // namespace

void StartGeneralManager() {
  with_manager(L"tyk::standalone::StartGeneralManager", [](IGeneralManager& manager) { manager.Start(); });
}

void StopGeneralManager() {
  with_manager(L"tyk::standalone::StopGeneralManager", [](IGeneralManager& manager) { manager.Stop(); });
}

}  // namespace tyk::standalone

namespace batt {

using tyk::standalone::g_general_manager_tag;

void KQGeneralManager::Init() { KQ_INTERIM_LOG(&g_general_manager_tag, L"batt::KQGeneralManager::Init"); }
void KQGeneralManager::Start() { KQ_INTERIM_LOG(&g_general_manager_tag, L"batt::KQGeneralManager::Start"); }
void KQGeneralManager::Stop() { KQ_INTERIM_LOG(&g_general_manager_tag, L"batt::KQGeneralManager::Stop"); }

}  // namespace batt
