// The toasters the user interface shows for the performance module. Called without the
// module lock; each reads its own on/off setting and sends the user interface's
// request itself.
#pragma once
#include <cstdint>

namespace batt {

// The power source changed (1 battery, 2 mains) while `profile` was in force.
void OnPowerSourceChanged(int source, int32_t profile);
// An automatic profile change completed.
void OnProfileAutoChanged(int32_t profile);

}  // namespace batt
