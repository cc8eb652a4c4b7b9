// The points of a profile-switch pass at which a test may hold the service, to kill it
// there and see what the next start brings back. Only tests set the Windows environment
// variable "KilnquestTestPausePass" of the service, to "<profile>:<step>": "1:after 12"
// holds a pass to profile 1 once the optimisation at index 12 of the list has applied it,
// "2:stopped wuauserv" a pass to profile 2 between the stop of Windows Update and the
// change of its start type. A pass that reaches the named point logs
// "Pass paused at <profile>:<step>" and waits for ever. The visual-effects helper has
// points of its own, "effects off:after <n>" ("effects on:...") once it has handled n
// effects of its mask: it waits there until the variable no longer names the point in
// the machine's environment, so that a test can kill the service while the helper runs
// and let the helper go on. Without the variable a checkpoint is one comparison of an
// empty text. Any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace batt {

void PassCheckpoint(int32_t profile, const std::wstring& step);
// The step "after <index>" of the mode manager's pass.
void PassCheckpointAfter(int32_t profile, size_t index);
// The visual-effects helper switching effects on or off, `handled` of them done.
void EffectsCheckpoint(bool on, int handled);

}  // namespace batt
