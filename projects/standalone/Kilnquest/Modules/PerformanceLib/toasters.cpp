#include "toasters.h"

namespace batt {

// The toaster requests come with the radio and device side of the module; until then a
// change shows none.
void OnPowerSourceChanged(int, int32_t) {}
void OnProfileAutoChanged(int32_t) {}

}  // namespace batt
