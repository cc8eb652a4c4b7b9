// Export of every executable and library built with the framework; the module loader
// takes it as the mark of a framework library.
#include "lifetime/at_exit.h"

extern "C" __attribute__((visibility("default"))) void on_zentu_dll_unload() {
  tyk::lifetime::impl::run_at_exit_nodes(tyk::lifetime::order::loaded_libraries);
}
