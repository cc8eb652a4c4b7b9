// The process monitor: for a set of enrolled processes, a short history of their use of
// the processor, the GPU and its memory, disk input/output and memory, and a ranking
// that scores each process from 0 to 100 per resource against the busiest one.
//
// Nothing in the service enrols a process yet (the meter holds no monitor): a history is
// made with its ring capacity, the machine's processor count and page size, sampled by
// its owner and added to a monitor. The samples and means take no lock: they run under
// GetRanking's lock or before the history is added.
#pragma once
#include <windows.h>

#include <boost/circular_buffer.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace PerfMeter {

struct MemorySample {
  uint64_t workingSet = 0;        // bytes
  uint64_t peakWorkingSet = 0;    // bytes
  uint64_t privateBytes = 0;      // working set not shared
  uint64_t sharedBytes = 0;       // shareable pages x page size
  uint64_t multiSharedBytes = 0;  // pages mapped by more than one process x page size
};

// One ranking entry: scores 0 to 100 per resource, the markers 10 or 0, and the
// executable's drive-letter path.
struct ProcessPerformance {
  double cpu = 0, gpu = 0, memory = 0, gpuMemory = 0, ioBytes = 0, ioOperations = 0;
  double markerA = 0, markerB = 0;
  std::wstring path;
};

using ProcessRanking = std::map<DWORD, ProcessPerformance>;

// The history of one process. Rings keep their last `capacity` values.
struct ProcessHistory {
  ProcessHistory(DWORD processId, size_t capacity, DWORD processorCount, DWORD pageSize);

  // Processor times and I/O counters. The first sample only records baselines; later
  // ones add the processor use in percent of the machine and, when the counters can be
  // read, the I/O per second (over at least one second). A sample whose clock has not
  // moved since the last one adds nothing. False for a null handle.
  bool SampleTimesAndIo(HANDLE process);
  // Working set and its pages; adds a sample also when the page query fails. True when
  // the page query succeeded.
  bool SampleMemory(HANDLE process);
  // GPU running time and memory over every display adapter of the process. The first
  // sample only records its baselines; one whose clock has not moved adds nothing.
  // False for a null handle.
  bool SampleGpu(HANDLE process);

  // The mean working set, private and shared bytes; without any sample, the process is
  // opened and sampled once first (zeros when it cannot be).
  MemorySample GetAverageMemory();
  double GetAverageCpu() const;
  double GetAverageGpu() const;
  double GetAverageGpuMemory() const;
  uint64_t GetAverageIoBytes() const;
  uint64_t GetAverageIoOperations() const;

  DWORD processId;
  bool markerA = false;
  bool markerB = false;
  uint64_t creationTime = 0;  // FILETIME units; 0: no time sample yet
  uint64_t lastCpuTime = 0;   // kernel + user, 100 ns
  uint64_t lastIoBytes = 0;
  uint64_t lastIoOperations = 0;
  uint64_t lastGpuTime = 0;  // 100 ns
  boost::circular_buffer<double> cpuRing;       // percent of the machine
  boost::circular_buffer<double> gpuRing;       // percent of elapsed time, every engine summed
  boost::circular_buffer<uint64_t> ioBytesRing;  // per second
  boost::circular_buffer<uint64_t> ioOperationsRing;
  uint64_t lastTimeSample = 0;  // monotonic clock, ns
  uint64_t lastGpuSample = 0;   // monotonic clock, ns; 0: no GPU sample yet
  boost::circular_buffer<MemorySample> memoryRing;
  boost::circular_buffer<double> gpuMemoryRing;  // percent of the adapters' memory
  DWORD processorCount;
  DWORD pageSize;
};

class ProcessMonitor {
 public:
  // Enrols a process; a process enrolled already keeps its history.
  void Add(ProcessHistory history);
  // Scores every enrolled process that still runs, other than this one, whose
  // executable's path maps to an existing file. Holds the monitor's lock throughout.
  void GetRanking(ProcessRanking& ranking);

 private:
  std::mutex mutex;
  std::map<DWORD, ProcessHistory> histories;
};

// "\Device\HarddiskVolume3\Windows\notepad.exe" -> "C:\Windows\notepad.exe" where C: is
// that volume (a network redirector's device gives a UNC path); a path without the
// "\Device\" prefix stays as it is. True, with `out` set, only when the result names an
// existing file or folder that is no device; else `out` is left alone.
bool DevicePathToDosPath(const std::wstring& path, std::wstring& out);

}  // namespace PerfMeter
