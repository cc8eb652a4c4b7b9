// GPU statistics: the process's list of display adapters, built once when the process
// starts (display_adapters_init.cpp), and per adapter and process the GPU running time,
// the GPU memory the process holds and the adapter's memory sizes, read through the
// display driver model's thunks of gdi32.dll. They are looked up at run time, so a
// Windows without them only loses the GPU figures: every query then answers false.
//
// Nothing here logs or throws. A record is closed between operations;
// QueryProcessStatistics opens it for one call and so must not run on one record from
// two threads at once (the process monitor samples from one thread).
#pragma once
#include <windows.h>
#include <winternl.h>
#if __has_include(<d3dkmthk.h>)
#include <d3dkmthk.h>
#else
// mingw-w64 ships no d3dkmthk.h: its declarations, written from Windows's documentation.
#include "../../../../../platform/sdk_gaps/d3dkmthk.h"
#endif

#include <cstdint>
#include <string>
#include <vector>

namespace PerfMeter {

class DisplayAdapter {
 public:
  // Reads the adapter named by its device-interface path: its type, node and segment
  // counts and memory sizes (0 where a query fails). Never throws on a failed call.
  explicit DisplayAdapter(const std::wstring& devicePath);

  // Adds to the caller's accumulators (which it zeroes before the first adapter) the
  // process's running time over every node (100 ns), its GPU memory (dedicated and
  // aperture segments and system memory, bytes) and the adapter's three memory sizes.
  // A query the handle's rights refuse adds nothing. False, with nothing added, when
  // the adapter cannot be opened or the thunks are missing.
  bool QueryProcessStatistics(HANDLE process, uint64_t& runningTime, uint64_t& processMemory,
                              uint64_t& adapterMemory);

  const std::wstring& DeviceName() const { return deviceName; }
  uint32_t NodeCount() const { return nodeCount; }
  uint32_t SegmentCount() const { return segmentCount; }
  bool IsSoftware() const { return software; }
  uint64_t DedicatedVideoMemory() const { return dedicatedVideoMemory; }
  uint64_t DedicatedSystemMemory() const { return dedicatedSystemMemory; }
  uint64_t SharedSystemMemory() const { return sharedSystemMemory; }
  // All four thunks were found.
  bool IsAvailable() const { return available; }

 private:
  bool Open();
  void Close();

  std::wstring deviceName;   // the device-interface path
  D3DKMT_HANDLE adapter = 0;  // 0 while closed
  LUID adapterLuid{};        // set by opening
  uint32_t nodeCount = 0;
  uint32_t segmentCount = 0;
  bool software = false;
  uint64_t dedicatedVideoMemory = 0;
  uint64_t dedicatedSystemMemory = 0;
  uint64_t sharedSystemMemory = 0;
  bool available = false;
};

// Empties g_displayAdapters and fills it with the machine's display adapters that are
// not software devices, in the order of the interface list; any failure leaves what was
// found so far. Runs at static initialisation, before other threads exist.
std::vector<DisplayAdapter>* EnumerateDisplayAdapters();

extern std::vector<DisplayAdapter> g_displayAdapters;

}  // namespace PerfMeter
