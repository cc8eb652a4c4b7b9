// The crash guard: its handlers turn crashes and self-dump requests into dumps in the
// folder given at installation.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tyk::crashguard {

class CrashGuardModule {
 public:
  // Installs the handlers once per process; later calls change nothing.
  void Install(const std::wstring& dump_folder, uint32_t first, uint32_t second);

 private:
  std::once_flag installed_;
  std::wstring dump_folder_;
};

// The process's crash guard, made during static initialisation.
extern std::shared_ptr<CrashGuardModule> g_crashGuardModule;

}  // namespace tyk::crashguard
