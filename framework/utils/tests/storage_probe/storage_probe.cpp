// A library built with the framework, loaded twice under two names by the tests: each
// copy has its own framework statics and must still see the one process storage.
#include <cstdint>

#include "utils/process_storage.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

PROBE_EXPORT void probe_set(const char* name, uintptr_t value) { tyk::storage::set<uintptr_t>(name, value); }
PROBE_EXPORT uintptr_t probe_get(const char* name) { return tyk::storage::get<uintptr_t>(name); }
PROBE_EXPORT void* probe_root() { return tyk::storage::get_process_storage_root(); }
