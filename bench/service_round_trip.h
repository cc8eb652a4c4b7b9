// A real service of the machine started and stopped through the service control manager,
// for the service benchmarks: each waits (bounded) until the service has reported the
// state, and the stop until its process has ended.
#pragma once
#include <windows.h>

namespace kq_bench {

// The service's handle with every right (null when there is none).
SC_HANDLE open_service(const wchar_t* name);

// StartServiceW, then RUNNING.
bool start_service(const wchar_t* name, SC_HANDLE service);

// The stop control, then STOPPED and the program's end.
bool stop_service(const wchar_t* name, SC_HANDLE service);

}  // namespace kq_bench
