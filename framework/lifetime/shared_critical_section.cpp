/*
 * Hands out one process-wide critical section through a lifetime_object. The section is created
 * with a spin count of 4000. At teardown, under order::shared_critical_section, the section is
 * deleted before its memory is freed.
 */
#include "lifetime/shared_critical_section.h"

#include "lifetime/lifetime_object.h"

namespace tyk::lifetime {

namespace {
lifetime_object<CRITICAL_SECTION> g_shared_critical_section;
}  // namespace

CRITICAL_SECTION& shared_critical_section() {
  return *g_shared_critical_section.get(
      [] {
        auto* cs = new CRITICAL_SECTION;
        InitializeCriticalSectionAndSpinCount(cs, 4000);
        return cs;
      },
      [](CRITICAL_SECTION* cs) {
        DeleteCriticalSection(cs);
        delete cs;
      },
      order::shared_critical_section);
}

}  // namespace tyk::lifetime
