// The one critical section that components share around their short critical sections
// (request waits, repetitive tasks, task statistics, the HTTP client, the messaging
// parameter extractor). Created on first use, deleted at exit with order 10.
#pragma once
#include <windows.h>

namespace tyk::lifetime {

CRITICAL_SECTION& shared_critical_section();

}  // namespace tyk::lifetime
