#include "service_commands.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <string>

#include "restore_recorded.h"
#include "power_plan_optimization.h"
#include "visual_effects_optimization.h"

bool RunServiceCommand(int* exitCode) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return false;
  bool handled = false;
  if (argc >= 4 && std::wcscmp(argv[1], L"/visualEffects") == 0) {
    uint32_t mask = static_cast<uint32_t>(std::stoul(argv[3], nullptr, 10));
    *exitCode = static_cast<int>(VisualEffectsOptimization::RunHelperCommand(argv[2], mask));
    handled = true;
  } else if (argc >= 2 && std::wcscmp(argv[1], L"/uninstall") == 0) {
    RestoreRecordedOptimizations();
    PowerPlanOptimization::RestoreDefaultPowerScheme();
    VisualEffectsOptimization::SetSystemParameters(0xFFFFFFFF, true);
    *exitCode = 0;
    handled = true;
  }
  LocalFree(argv);
  return handled;
}
