// Exports of every executable built with the framework: the process storage's heap
// connectors and the on-exit callback connector, found by the process's modules with
// GetProcAddress on the main executable.
#include <windows.h>

#include "utils/on_exit_callbacks.h"

#define TYK_EXE_EXPORT extern "C" __attribute__((visibility("default")))

TYK_EXE_EXPORT void* tyk_process_storage_allocate_connector(HANDLE heap, DWORD flags, SIZE_T size) {
  return HeapAlloc(heap, flags, size);
}

TYK_EXE_EXPORT BOOL tyk_process_storage_deallocate_connector(HANDLE heap, DWORD flags, void* memory) {
  return HeapFree(heap, flags, memory);
}

TYK_EXE_EXPORT tyk::storage::callback_cookie_holder_ifc* onexit_register_connector_zentu_2(void (*invoke)(void*),
                                                                                           void* context,
                                                                                           const void* module,
                                                                                           uint32_t priority) {
  auto store = tyk::storage::get_on_exit_callback_store();
  if (!store) return nullptr;
  return new tyk::storage::callback_cookie_holder(
      store->add([invoke, context] { invoke(context); }, module, priority));
}
