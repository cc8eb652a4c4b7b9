// Memory status and processor times: the host's, as the machine runs on it.
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal.h"
#include "kq/machine/machine.h"

using kq::win32::fail;

namespace {

void put(PFILETIME ft, uint64_t v) {
  if (!ft) return;
  ft->dwLowDateTime = static_cast<DWORD>(v);
  ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

}  // namespace

extern "C" {

BOOL WINAPI GlobalMemoryStatusEx(LPMEMORYSTATUSEX m) {
  if (!m || m->dwLength != sizeof(MEMORYSTATUSEX)) return fail(ERROR_INVALID_PARAMETER);
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return fail(kq::win32::error_from_errno(errno));
  uint64_t unit = si.mem_unit ? si.mem_unit : 1;
  m->ullTotalPhys = si.totalram * unit;
  m->ullAvailPhys = (si.freeram + si.bufferram) * unit;
  m->ullTotalPageFile = (si.totalram + si.totalswap) * unit;
  m->ullAvailPageFile = (si.freeram + si.bufferram + si.freeswap) * unit;
  m->dwMemoryLoad =
      m->ullTotalPhys ? static_cast<DWORD>(100 - (m->ullAvailPhys * 100) / m->ullTotalPhys) : 0;
  // The user-mode address space of a 64-bit process (128 TB), or 4 GB under WOW64.
  m->ullTotalVirtual = kq::win32::identity().wow64 ? 0xFFFE0000ull : 0x7FFFFFFE0000ull;
  m->ullAvailVirtual = m->ullTotalVirtual;
  m->ullAvailExtendedVirtual = 0;
  return TRUE;
}

BOOL WINAPI GetSystemTimes(PFILETIME idle, PFILETIME kernel, PFILETIME user) {
  // The machine's meta "figures.system_busy" (percent) makes the processors as busy as
  // that since boot, on the machine's tick count (test clock included).
  std::string busy;
  try {
    if (!kq::machine::existing_root().empty()) busy = kq::machine::meta("figures.system_busy");
  } catch (const std::exception&) {
  }
  if (!busy.empty()) {
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    const uint64_t total = static_cast<uint64_t>(GetTickCount64()) * 10000 * info.dwNumberOfProcessors;
    const uint64_t used = total / 100 * std::strtoull(busy.c_str(), nullptr, 10);
    put(idle, total - used);
    put(kernel, total - used + used / 3);
    put(user, used - used / 3);
    return TRUE;
  }
  FILE* f = std::fopen("/proc/stat", "r");
  if (!f) return fail(ERROR_NOT_SUPPORTED);
  unsigned long long u = 0, n = 0, s = 0, i = 0, w = 0, irq = 0, sirq = 0;
  int got = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu", &u, &n, &s, &i, &w, &irq, &sirq);
  std::fclose(f);
  if (got < 4) return fail(ERROR_NOT_SUPPORTED);
  long hz = sysconf(_SC_CLK_TCK);
  uint64_t per_tick = 10000000ull / static_cast<uint64_t>(hz > 0 ? hz : 100);
  uint64_t idle_ticks = i + w;
  // Windows counts idle time inside kernel time.
  put(idle, idle_ticks * per_tick);
  put(kernel, (s + irq + sirq + idle_ticks) * per_tick);
  put(user, (u + n) * per_tick);
  return TRUE;
}

}  // extern "C"
