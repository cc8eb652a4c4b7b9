/*
 * Entry point of the service process. wWinMain picks one of three modes from the command line: a
 * visual-effects helper command, an uninstall that undoes the product's recorded system changes,
 * or running the single service. The service runs either as a console application with /runasapp
 * or under the service dispatcher. CommandLineTail strips the program name from a raw command
 * line, and ParseVisualEffectsMask turns the helper's decimal argument into a 32-bit mask. The
 * service definition wires the handler's callbacks and notification flags into the one table
 * entry.
 */
#include "program_entry.h"

#if __has_include(<ndisguid.h>)
#include <ndisguid.h>
#else
#include <ddk/ndisguid.h>  // where mingw-w64 keeps it, among its driver-kit headers
#endif
#include <shellapi.h>

#include <cwchar>
#include <cwctype>
#include <memory>
#include <stdexcept>

#include "event_routing/unique_product_id.h"
#include "init_logger.h"
#include "log/line_prefix.h"
#include "optimization_records.h"
#include "ormela/product_env.h"
#include "power_plan_optimization.h"
#include "radio_management.h"
#include "restore_recorded.h"
#include "service/single_service.h"
#include "service_events.h"
#include "service_handler.h"
#include "utils/registry.h"
#include "utils/registry_wrapper.h"
#include "utils/string_conv.h"
#include "visual_effects_optimization.h"
#include "wifi_adapter_switch.h"

namespace {

constexpr DWORD kDebuggerPollMs = 100;
constexpr DWORD kAfterDebuggerWaitMs = 200;

void wait_for_debugger() {
  DWORD wait_ms = 0;
  // Only a nonzero WaitForAttach value under the product key enables the wait; the value is the
  // limit in milliseconds.
  if (!tyk::registry::get_dword(HKEY_LOCAL_MACHINE, kProductRegistryKey, L"WaitForAttach", &wait_ms) || wait_ms == 0)
    return;
  // Polls every 100 ms. For example, a limit of 1000 allows up to 11 sleeps, about 1.1 s, because
  // elapsed is still checked when it equals 1000.
  for (DWORD elapsed = 0; !IsDebuggerPresent() && elapsed <= wait_ms; elapsed += kDebuggerPollMs)
    Sleep(kDebuggerPollMs);
  // This extra pause runs whether or not a debugger attached.
  Sleep(kAfterDebuggerWaitMs);
}

// The product's value among the maker's products, which they read to find it: a service
// stop removes it, but after a crash no stop comes before the uninstall. Only the
// product's own value goes.
void unregister_from_other_products() {
  try {
    const std::wstring key = tyk::product_env::get_vendor_registry_key() + L"\\Products";
    const std::wstring id = to_wide(tyk::cross_product::GetUniqueProductId());
    // The value is deleted in the 32-bit registry view.
    const DWORD result = tyk::registry::CRegistryWrapper().DeleteValue(HKEY_LOCAL_MACHINE, key, id, KEY_WOW64_32KEY);
    // A value that is already gone counts as success.
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND)
      TYK_LOG(7, &g_service_tag, L"Cannot remove the product's registration, error: %u", static_cast<unsigned>(result));
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_service_tag, L"Cannot remove the product's registration: %hs", e.what());
  }
}

void uninstall() {
  // What the optimisations recorded goes back before anything of the product is removed.
  RestoreRecordedOptimizations();
  PowerPlanOptimization::RestoreDefaultPowerScheme();
  EnableWirelessAdapters();
  {
    // The radio manager exists only inside this block.
    RadioManagement radios;
    radios.SetRadioStatus(true);
    VisualEffectsOptimization::SetSystemParameters(0xFFFFFFFF, true);
  }
  // The radios are on: no run holds them off any more.
  for (const auto& name : batt::records::Names(batt::records::kRadios))
    batt::records::Remove(batt::records::kRadios, name);
  // Runs last, after every restore step.
  unregister_from_other_products();
}

ServiceDefinition kilnquest_service() {
  ServiceDefinition service;
  service.name = L"KilnquestSvc";
  service.init = serviceInit;
  service.run = serviceRun;
  service.stop = serviceStop;
  service.shutdown = serviceShutdown;
  service.deviceEvent = deviceEventNotification;
  service.sessionChange = serviceSessionChange;
  service.powerEvent = powerEventNotification;
  // Requests power-setting notifications; GUID_DEVINTERFACE_NET limits device events to network
  // interfaces.
  service.flags = ServiceDefinition::PowerSettingNotifications;
  service.deviceInterfaceClass = GUID_DEVINTERFACE_NET;
  return service;
}

}  // namespace

const wchar_t* CommandLineTail(const wchar_t* line) {
  if (!line) return L"";
  // A quoted program name is skipped to its closing quote: "C:\a b\x.exe" /uninstall returns
  // "/uninstall". An unclosed quote returns an empty string.
  if (*line == L'"') {
    ++line;
    while (*line && *line != L'"') ++line;
    if (*line) ++line;
  } else {
    while (*line && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

DWORD ParseVisualEffectsMask(const std::wstring& text) {
  const std::string shown = to_narrow(text);
  size_t at = 0;
  while (at < text.size() && std::iswspace(text[at])) ++at;
  bool negative = false;
  // The sign is consumed; only a minus sets negative.
  if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) negative = text[at++] == L'-';
  if (at == text.size() || !std::iswdigit(text[at]))
    throw std::invalid_argument("/visualEffects: the mask \"" + shown + "\" is not a decimal number");
  uint64_t value = 0;
  for (; at < text.size() && std::iswdigit(text[at]); ++at) {
    value = value * 10 + static_cast<uint64_t>(text[at] - L'0');
    // Checked after each digit, so the value is rejected long before the 64-bit accumulator could
    // wrap.
    if (value > 0xFFFFFFFFull)
      throw std::out_of_range("/visualEffects: the mask \"" + shown + "\" does not fit in 32 bits");
  }
  // A minus negates modulo 2^32, so "-1" gives 0xFFFFFFFF.
  return static_cast<DWORD>(negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value));
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
  InitLogger();
  // The debugger wait happens only when there are no arguments.
  if (!commandLine || !*commandLine) wait_for_debugger();

  int argc = 0;
  // Arguments are split again from the full command line, so argv[1] is the first argument after
  // the program name. LocalFree releases the array.
  std::unique_ptr<LPWSTR, decltype(&LocalFree)> argv(CommandLineToArgvW(GetCommandLineW(), &argc), &LocalFree);
  // Needs the helper's two arguments. A bad mask throws out of wWinMain, and main turns that into
  // ERROR_INVALID_PARAMETER.
  if (argc >= 4 && std::wcscmp(argv.get()[1], L"/visualEffects") == 0)
    return static_cast<int>(
        VisualEffectsOptimization::RunHelperCommand(argv.get()[2], ParseVisualEffectsMask(argv.get()[3])));
  if (argc >= 2 && std::wcscmp(argv.get()[1], L"/uninstall") == 0) {
    uninstall();
    return 0;
  }

  auto& services = SingleService::table();
  // Cleared first so the table holds exactly one service.
  services.clear();
  services.emplace_back(kilnquest_service());
  // /runasapp is found anywhere in the command line, as a substring.
  if (std::wcsstr(GetCommandLineW(), L"/runasapp")) {
    bool console_allocated = false, ctrl_handler_installed = false;
    DWORD result = SingleService::runAsApplication(console_allocated, ctrl_handler_installed);
    // The control handler and the console are released only if runAsApplication reports that it
    // set them up.
    if (ctrl_handler_installed) SetConsoleCtrlHandler(SingleService::consoleCtrlHandler, FALSE);
    if (console_allocated) FreeConsole();
    return static_cast<int>(result);
  }
  // The dispatcher's outcome does not change the exit code.
  SingleService::dispatch();
  return 0;
}
