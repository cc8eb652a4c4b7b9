// Interim: the handler records each self-dump request in the log instead of writing a
// dump, so that a request is still seen.
#include "crash_guard_module.h"

#include <windows.h>

#include <string>

#include "exceptions/structured_exceptions.h"
#include "interim_log.h"

namespace tyk::crashguard {

namespace {

const tyk::log::area_tag g_tag("CrashGuard");

// Only observes: every path returns EXCEPTION_CONTINUE_SEARCH, so each exception still reaches the
// handlers after this one.
LONG CALLBACK observe(PEXCEPTION_POINTERS pointers) {
  const EXCEPTION_RECORD* record = pointers ? pointers->ExceptionRecord : nullptr;
  if (!record) return EXCEPTION_CONTINUE_SEARCH;
  const DWORD code = record->ExceptionCode;
  // Only codes from self_dump_code to self_dump_code + 0xFF, 256 in all, are logged.
  if (code < tyk::exceptions::self_dump_code || code > tyk::exceptions::self_dump_code + 0xFF)
    return EXCEPTION_CONTINUE_SEARCH;
  std::string text;
  // Parameter 1 is read as narrow text and parameter 0 as its length; the structured-report code,
  // fewer than two parameters or a null pointer log empty text.
  if (code != tyk::exceptions::structured_report_code && record->NumberParameters >= 2 &&
      record->ExceptionInformation[1])
    text.assign(reinterpret_cast<const char*>(record->ExceptionInformation[1]),
                static_cast<size_t>(record->ExceptionInformation[0]));
  KQ_INTERIM_LOG(&g_tag, L"self dump 0x%08X: %hs", code, text.c_str());
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

std::shared_ptr<CrashGuardModule> g_crashGuardModule = std::make_shared<CrashGuardModule>();

void CrashGuardModule::Install(const std::wstring& dump_folder, uint32_t first, uint32_t second) {
  // call_once keeps a second Install from adding the handler again or replacing the folder.
  std::call_once(installed_, [&] {
    dump_folder_ = dump_folder;
    AddVectoredExceptionHandler(1, observe);
    KQ_INTERIM_LOG(&g_tag, L"tyk::crashguard::CrashGuardModule::Install(%s, %u, %u)", dump_folder_.c_str(), first,
                   second);
  });
}

}  // namespace tyk::crashguard
