/*
 * Switches off WOW64 file-system redirection for the life of a scope object and restores the
 * previous state when the object ends. The two kernel32 functions are looked up by name at run
 * time. Nothing changes unless the process runs under WOW64 and both functions were found.
 */
#include "utils/fs_redirection.h"

namespace tyk::files {

namespace {

// Whether this process runs under WOW64.
bool running_under_wow64() {
  BOOL wow64 = FALSE;
  // A failed IsWow64Process counts as not running under WOW64.
  return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

}  // namespace

fs_redirection_auto::fs_redirection_auto() {
  wow64_ = running_under_wow64();
  if (HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll")) {
    disable_ = reinterpret_cast<disable_fn>(GetProcAddress(kernel32, "Wow64DisableWow64FsRedirection"));
    revert_ = reinterpret_cast<revert_fn>(GetProcAddress(kernel32, "Wow64RevertWow64FsRedirection"));
  }
  // disabled_ is set only after a successful disable, so the destructor reverts only what was
  // actually changed.
  if (wow64_ && disable_ && revert_) disabled_ = disable_(&old_value_) != FALSE;
}

fs_redirection_auto::~fs_redirection_auto() {
  // If the revert fails, disabled_ stays true.
  if (wow64_ && disabled_) disabled_ = !revert_(old_value_);
}

}  // namespace tyk::files
