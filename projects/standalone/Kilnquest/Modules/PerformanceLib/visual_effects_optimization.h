// The visual-effects optimisation: under a saving profile a fixed set of the console
// user's visual effects is switched off, by a helper process (this program with
// "/visualEffects /d <mask>") started in the user's session as the user; the helper's
// exit code is the mask it really switched off, kept in
// "zecfg://usercfg/Performance/UserVisualEffects" so that profile 0 ("/visualEffects /e")
// switches exactly those on again, also after a restart. Before each switch-off a first
// helper run ("/visualEffects /q <mask>") reads which of the mask's effects the user has
// on, and those are recorded under the product's key, so that a start after a crash, or
// the uninstall command, switches on again exactly what the user had on; both first end a
// helper that a killed run left running, which would undo the restore. With nobody
// logged on to the console the profile waits for the next logon. Apply, Revert and
// SessionChanged run on the mode manager's switch thread; each helper run blocks it for at
// most a bounded time.
#pragma once
#include <cstdint>
#include <string>

#include "performance_optimization.h"

class VisualEffectsOptimization : public PerformanceOptimization {
 public:
  // The mask is the record's target in decimal: std::invalid_argument or std::out_of_range
  // when it is no unsigned 32-bit number. Ends a helper an earlier run left running.
  explicit VisualEffectsOptimization(const OptimizationDescriptor& descriptor);

  int32_t GetType() override { return OptimizationTypeVisualEffects; }
  bool Revert() override;
  bool Apply(int32_t profile) override;
  // A logon: applies a profile that waited for a user, or restores under profile 0.
  void SessionChanged(int32_t sessionId) override;
  std::wstring GetName() override { return L"Visual Effects"; }
  OptimizationStatus GetStatus() override { return {4, 4}; }

  // The helper's work, in the process of the user whose effects change: every effect of
  // the mask (0xFFFFFFFF: all) switched on or off. Returns the mask of the effects whose
  // state changed. Never throws.
  static uint32_t SetSystemParameters(uint32_t mask, bool on);
  // The effects of the mask that are on for the calling user (those a switch-off would
  // change); an effect that cannot be read counts as off. Never throws.
  static uint32_t GetSystemParameters(uint32_t mask);
  // The helper's command, "/visualEffects <flag> <mask>": "/d" switches the effects off,
  // "/q" only reads them (GetSystemParameters), any other flag switches them on. Returns
  // the helper's exit code.
  static uint32_t RunHelperCommand(const std::wstring& flag, uint32_t mask);
  // The uninstall command's clean-up: a helper left running is ended, then the recorded
  // effects are switched on again in the active user's session.
  static void RestoreRecordedEffects();

 private:
  void SaveUserVisualEffects();

  int32_t group = 0;
  uint32_t mask = 0;               // the effects a saving profile switches off
  uint32_t userVisualEffects = 0;  // switched off by the helper and not yet restored
  bool pending = false;            // a profile waits for a user on the console
};
