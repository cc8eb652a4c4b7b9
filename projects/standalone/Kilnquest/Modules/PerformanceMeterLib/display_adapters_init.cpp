// The process's list of display adapters, built while the program's statics are: linked
// into the program only (the service and its helper runs), not into tools or tests that
// do not ask for it. One pass over the machine's adapters; a failure leaves the list
// empty and never stops the start.
#include "display_adapter.h"

namespace {

const std::vector<PerfMeter::DisplayAdapter>* const g_adapterList = PerfMeter::EnumerateDisplayAdapters();

}  // namespace
