/*
 * Fills the PowrProfApi table by loading PowrProf.dll and User32.dll and looking up each function
 * by name. `valid` becomes true only when both modules loaded and every look-up succeeded, and the
 * destructor frees whichever module loaded.
 */
#include "powrprof_api.h"

namespace {

// Casts the exported address to the member's own pointer type, so each entry keeps its declared
// signature; a missing export leaves that member null.
template <class F>
bool find(HMODULE module, const char* name, F& function) {
  function = reinterpret_cast<F>(GetProcAddress(module, name));
  return function != nullptr;
}

}  // namespace

PowrProfApi::PowrProfApi() {
  powrProf = LoadLibraryW(L"PowrProf.dll");
  user32 = LoadLibraryW(L"User32.dll");
  // When either module fails to load, every pointer stays null and `valid` stays false.
  if (!powrProf || !user32) return;
  // Every look-up runs, so a missing one leaves the others usable for diagnosis.
  bool all = true;
  all &= find(powrProf, "PowerSetActiveScheme", PowerSetActiveScheme);
  all &= find(powrProf, "PowerGetActiveScheme", PowerGetActiveScheme);
  all &= find(powrProf, "PowerDeleteScheme", PowerDeleteScheme);
  all &= find(powrProf, "PowerEnumerate", PowerEnumerate);
  all &= find(powrProf, "EnumPwrSchemes", EnumPwrSchemes);
  all &= find(powrProf, "PowerReadACValueIndex", PowerReadACValueIndex);
  all &= find(powrProf, "PowerReadDCValueIndex", PowerReadDCValueIndex);
  all &= find(powrProf, "PowerReadFriendlyName", PowerReadFriendlyName);
  all &= find(powrProf, "PowerWriteACValueIndex", PowerWriteACValueIndex);
  all &= find(powrProf, "PowerWriteDCValueIndex", PowerWriteDCValueIndex);
  all &= find(user32, "RegisterPowerSettingNotification", RegisterPowerSettingNotification);
  all &= find(user32, "UnregisterPowerSettingNotification", UnregisterPowerSettingNotification);
  valid = all;
}

PowrProfApi::~PowrProfApi() {
  if (powrProf) FreeLibrary(powrProf);
  if (user32) FreeLibrary(user32);
}
