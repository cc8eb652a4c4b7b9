/*
 * Samples each enrolled process's processor times, I/O counters, working-set pages and GPU
 * statistics into the rings of its ProcessHistory, and averages those rings. An owner opens a
 * handle and calls the three Sample methods; the first time and GPU samples only set baselines,
 * and later ones push rates. GetRanking holds the monitor's lock while it finds each resource's
 * maximum over every history, then scores each other process against those maxima. It keeps only
 * processes whose image path DevicePathToDosPath can map. GetAverageMemory may open and sample a
 * process itself, which then also happens under that lock.
 */
#include "process_monitor.h"

#include <psapi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "display_adapter.h"

namespace PerfMeter {

namespace {

// GetAverageMemory opens a process with kSampleAccess for its one-off sample; GetRanking opens one
// with kRankingAccess only to read its image name.
constexpr DWORD kSampleAccess = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;                       // 0x410
constexpr DWORD kRankingAccess = PROCESS_QUERY_INFORMATION | PROCESS_SET_QUOTA | PROCESS_TERMINATE;  // 0x501
// Initial room for the page query; QueryWorkingSetPages grows the buffer once when a process holds
// more pages.
constexpr size_t kFirstWorkingSetEntries = 100000;
constexpr uint64_t kNanosecondsPerSecond = 1000000000;

// The monotonic clock in nanoseconds.
uint64_t MonotonicNanoseconds() {
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  const uint64_t c = static_cast<uint64_t>(counter.QuadPart), f = static_cast<uint64_t>(frequency.QuadPart);
  // Whole seconds and the remainder are scaled apart so that c times 1e9 cannot overflow; f =
  // 10,000,000 and c = 25,000,000 give 2,000,000,000 + 500,000,000 = 2,500,000,000 ns.
  return c / f * kNanosecondsPerSecond + c % f * kNanosecondsPerSecond / f;
}

uint64_t FileTimeValue(const FILETIME& ft) { return static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime; }

template <class T>
T Mean(const boost::circular_buffer<T>& ring) {
  // An empty ring averages 0 rather than dividing by zero; for the uint64_t rings the division
  // truncates.
  if (ring.empty()) return 0;
  T sum = 0;
  for (T value : ring) sum += value;
  return sum / static_cast<T>(ring.size());
}

// A score against the busiest process: 0 when nobody used the resource.
double Score(double average, double maximum) { return maximum > 0 ? average * 100 / maximum : 0; }
double Score(uint64_t average, uint64_t maximum) {
  return maximum ? static_cast<double>(average) * 100 / static_cast<double>(maximum) : 0;
}

// The working set's entries into `buffer`, grown once when the process holds more pages
// than it fits; false when neither query succeeds.
bool QueryWorkingSetPages(HANDLE process, std::vector<BYTE>& buffer) {
  if (QueryWorkingSet(process, buffer.data(), static_cast<DWORD>(buffer.size()))) return true;
  // ERROR_BAD_LENGTH means the buffer was too small, and its leading count then holds the entries
  // needed; any other error gives false.
  if (GetLastError() != ERROR_BAD_LENGTH) return false;
  ULONG_PTR entries = 0;
  std::memcpy(&entries, buffer.data(), sizeof entries);
  // A quarter more than it holds now, as the working set may grow meanwhile.
  buffer.assign((entries + entries / 4) * sizeof(PSAPI_WORKING_SET_BLOCK) + sizeof(PSAPI_WORKING_SET_INFORMATION), 0);
  return QueryWorkingSet(process, buffer.data(), static_cast<DWORD>(buffer.size())) != FALSE;
}

}  // namespace

ProcessHistory::ProcessHistory(DWORD processId, size_t capacity, DWORD processorCount, DWORD pageSize)
    : processId(processId),
      cpuRing(capacity),
      gpuRing(capacity),
      ioBytesRing(capacity),
      ioOperationsRing(capacity),
      memoryRing(capacity),
      gpuMemoryRing(capacity),
      processorCount(std::max<DWORD>(processorCount, 1)),
      pageSize(pageSize) {}

bool ProcessHistory::SampleTimesAndIo(HANDLE process) {
  if (!process) return false;
  const uint64_t now = MonotonicNanoseconds();
  FILETIME creation, exit, kernel, user;
  if (!GetProcessTimes(process, &creation, &exit, &kernel, &user)) return false;
  IO_COUNTERS io;
  const bool countersRead = GetProcessIoCounters(process, &io) != FALSE;
  const uint64_t cpuTime = FileTimeValue(kernel) + FileTimeValue(user);
  // When the counters cannot be read, the I/O rings and baselines stay as they were.
  const uint64_t ioBytes = countersRead ? io.ReadTransferCount + io.WriteTransferCount + io.OtherTransferCount : 0;
  const uint64_t ioOperations =
      countersRead ? io.ReadOperationCount + io.WriteOperationCount + io.OtherOperationCount : 0;

  // A zero creationTime marks the first sample, which records baselines and pushes nothing.
  if (creationTime == 0) {
    lastTimeSample = now;
    if (countersRead) {
      lastIoBytes = ioBytes;
      lastIoOperations = ioOperations;
    }
    lastCpuTime = cpuTime;
    creationTime = FileTimeValue(creation);
    return true;
  }
  // The clock has not moved: no rate can be measured.
  if (now <= lastTimeSample) return true;
  const uint64_t interval = now - lastTimeSample;
  // Elapsed time is in 100 ns units to match the FILETIME processor times.
  const double elapsed = static_cast<double>(interval) / 100;  // 100 ns
  if (countersRead) {
    // Whole seconds, at least 1: 2.7 s divides the delta by 2, and 0.5 s leaves the raw delta.
    const uint64_t seconds = std::max<uint64_t>(interval / kNanosecondsPerSecond, 1);
    ioBytesRing.push_back((ioBytes - lastIoBytes) / seconds);
    ioOperationsRing.push_back((ioOperations - lastIoOperations) / seconds);
    lastIoBytes = ioBytes;
    lastIoOperations = ioOperations;
  }
  lastTimeSample = now;
  // For example, 5,000,000 units (0.5 s) of processor time over 10,000,000 elapsed on 4 processors
  // gives 50 / 4 = 12.5 percent.
  cpuRing.push_back(static_cast<double>(cpuTime - lastCpuTime) * 100 / elapsed / processorCount);
  lastCpuTime = cpuTime;
  return true;
}

bool ProcessHistory::SampleMemory(HANDLE process) {
  if (!process) return false;
  MemorySample sample;
  PROCESS_MEMORY_COUNTERS counters;
  // When GetProcessMemoryInfo fails, sample.workingSet stays 0 and the page count is used instead.
  std::memset(&counters, 0, sizeof counters);
  if (GetProcessMemoryInfo(process, &counters, sizeof counters)) {
    sample.workingSet = counters.WorkingSetSize;
    sample.peakWorkingSet = counters.PeakWorkingSetSize;
  }

  std::vector<BYTE> buffer(kFirstWorkingSetEntries * sizeof(PSAPI_WORKING_SET_BLOCK) +
                           sizeof(PSAPI_WORKING_SET_INFORMATION));
  const bool pagesRead = QueryWorkingSetPages(process, buffer);
  uint64_t entries = 0, sharedPages = 0, multiSharedPages = 0;
  if (pagesRead) {
    const auto* info = reinterpret_cast<const PSAPI_WORKING_SET_INFORMATION*>(buffer.data());
    // Never past the buffer, whatever the count says.
    const size_t room = (buffer.size() - offsetof(PSAPI_WORKING_SET_INFORMATION, WorkingSetInfo)) /
                        sizeof(PSAPI_WORKING_SET_BLOCK);
    // The count is clamped to the buffer's room, so the loop never reads past it.
    entries = std::min<uint64_t>(info->NumberOfEntries, room);
    for (uint64_t i = 0; i < entries; ++i) {
      const PSAPI_WORKING_SET_BLOCK& page = info->WorkingSetInfo[i];
      if (page.Shared) ++sharedPages;
      if (page.ShareCount > 1) ++multiSharedPages;
    }
  }
  // With 1000 entries, 300 of them shared, and 4096-byte pages: working set 4,096,000, private
  // 2,867,200.
  if (sample.workingSet == 0) {
    sample.workingSet = entries * pageSize;
    sample.privateBytes = (entries - sharedPages) * pageSize;
  } else {
    // With the reported working set, private bytes are that set minus the shared pages.
    sample.privateBytes = sample.workingSet - sharedPages * pageSize;
  }
  sample.sharedBytes = sharedPages * pageSize;
  sample.multiSharedBytes = multiSharedPages * pageSize;
  memoryRing.push_back(sample);
  // The sample is pushed even when the page query failed; shared bytes are then 0, so private
  // bytes equal the working set.
  return pagesRead;
}

bool ProcessHistory::SampleGpu(HANDLE process) {
  if (!process) return false;
  const uint64_t now = MonotonicNanoseconds();
  uint64_t running = 0, processMemory = 0, adapterMemory = 0;
  // The three totals start at 0 and are handed to every adapter in g_displayAdapters in turn.
  for (auto& adapter : g_displayAdapters) adapter.QueryProcessStatistics(process, running, processMemory, adapterMemory);
  // The first GPU sample only sets its baselines.
  if (lastGpuSample != 0) {
    // The clock has not moved: no load can be measured.
    if (now <= lastGpuSample) return true;
    // Running time (100 ns) over elapsed time in 100 ns: 2,000,000 over 10,000,000 gives 20.
    gpuRing.push_back(static_cast<double>(running - lastGpuTime) * 100 / (static_cast<double>(now - lastGpuSample) / 100));
    // The memory share is pushed only when some adapter memory was reported.
    if (adapterMemory != 0)
      gpuMemoryRing.push_back(static_cast<double>(processMemory) * 100 / static_cast<double>(adapterMemory));
  }
  lastGpuTime = running;
  lastGpuSample = now;
  return true;
}

MemorySample ProcessHistory::GetAverageMemory() {
  if (memoryRing.empty()) {
    // With no samples yet, one round is taken; the time and GPU samples only set baselines, so
    // only memoryRing gains a value.
    if (HANDLE process = OpenProcess(kSampleAccess, FALSE, processId)) {
      SampleTimesAndIo(process);
      SampleMemory(process);
      SampleGpu(process);
      CloseHandle(process);
    }
  }
  MemorySample average;
  if (memoryRing.empty()) return average;
  for (const auto& sample : memoryRing) {
    average.workingSet += sample.workingSet;
    average.privateBytes += sample.privateBytes;
    average.sharedBytes += sample.sharedBytes;
  }
  // Integer division truncates; peakWorkingSet and multiSharedBytes stay 0 in the average.
  average.workingSet /= memoryRing.size();
  average.privateBytes /= memoryRing.size();
  average.sharedBytes /= memoryRing.size();
  return average;
}

double ProcessHistory::GetAverageCpu() const { return Mean(cpuRing); }
double ProcessHistory::GetAverageGpu() const { return Mean(gpuRing); }
double ProcessHistory::GetAverageGpuMemory() const { return Mean(gpuMemoryRing); }
uint64_t ProcessHistory::GetAverageIoBytes() const { return Mean(ioBytesRing); }
uint64_t ProcessHistory::GetAverageIoOperations() const { return Mean(ioOperationsRing); }

void ProcessMonitor::Add(ProcessHistory history) {
  std::lock_guard lock(mutex);
  // emplace leaves an existing entry under that id as it is, and the passed history is dropped.
  histories.emplace(history.processId, std::move(history));
}

void ProcessMonitor::GetRanking(ProcessRanking& ranking) {
  std::lock_guard lock(mutex);
  // The maxima cover every history, including this process and ones that no longer open, so scores
  // stay relative to all enrolled.
  uint64_t maxPrivate = 0, maxIoBytes = 0, maxIoOperations = 0;
  double maxGpuMemory = 0, maxCpu = 0, maxGpu = 0;
  for (auto& [id, history] : histories) {
    // GetAverageMemory may open and sample the process while the lock is held.
    maxPrivate = std::max(maxPrivate, history.GetAverageMemory().privateBytes);
    maxGpuMemory = std::max(maxGpuMemory, history.GetAverageGpuMemory());
    maxIoBytes = std::max(maxIoBytes, history.GetAverageIoBytes());
    maxIoOperations = std::max(maxIoOperations, history.GetAverageIoOperations());
    maxCpu = std::max(maxCpu, history.GetAverageCpu());
    maxGpu = std::max(maxGpu, history.GetAverageGpu());
  }
  const DWORD self = GetCurrentProcessId();
  for (auto& [id, history] : histories) {
    // ranking is not cleared, and emplace below keeps any entry already under that id.
    if (id == self) continue;
    HANDLE process = OpenProcess(kRankingAccess, FALSE, id);
    if (!process) continue;
    WCHAR image[MAX_PATH] = {};
    std::wstring path;
    const bool found = GetProcessImageFileNameW(process, image, MAX_PATH) != 0 && DevicePathToDosPath(image, path);
    CloseHandle(process);
    // Processes without an image name or a mappable path are left out.
    if (!found) continue;

    ProcessPerformance entry;
    entry.cpu = Score(history.GetAverageCpu(), maxCpu);
    entry.gpu = Score(history.GetAverageGpu(), maxGpu);
    entry.memory = Score(history.GetAverageMemory().privateBytes, maxPrivate);
    entry.gpuMemory = Score(history.GetAverageGpuMemory(), maxGpuMemory);
    entry.ioBytes = Score(history.GetAverageIoBytes(), maxIoBytes);
    entry.ioOperations = Score(history.GetAverageIoOperations(), maxIoOperations);
    entry.markerA = history.markerA ? 10 : 0;
    entry.markerB = history.markerB ? 10 : 0;
    entry.path = std::move(path);
    ranking.emplace(id, std::move(entry));
  }
}

bool DevicePathToDosPath(const std::wstring& path, std::wstring& out) {
  static constexpr wchar_t kDevicePrefix[] = L"\\Device\\";
  std::wstring candidate;
  // 8 is the length of "\Device\".
  if (path.size() >= 8 && _wcsnicmp(path.c_str(), kDevicePrefix, 8) == 0) {
    // A zero-length call returns the buffer size needed.
    const DWORD length = GetLogicalDriveStringsW(0, nullptr);
    if (length == 0) return false;
    std::vector<WCHAR> drives(length + 1, 0);
    if (GetLogicalDriveStringsW(length, drives.data()) == 0) return false;
    // Each drive string ends in a null character, and the list ends at an empty string.
    for (const WCHAR* drive = drives.data(); *drive; drive += wcslen(drive) + 1) {
      const WCHAR name[3] = {drive[0], drive[1], 0};  // "C:"
      WCHAR device[MAX_PATH] = {};
      if (!QueryDosDeviceW(name, device, MAX_PATH)) continue;
      const size_t size = wcslen(device);
      // The device's whole name: \Device\HarddiskVolume3 is no prefix of ...Volume31.
      if (size && path.size() >= size && _wcsnicmp(path.c_str(), device, size) == 0 &&
          (path.size() == size || path[size] == L'\\')) {
        candidate = std::wstring(name) + path.substr(size);
        break;
      }
    }
    if (candidate.empty()) {
      // A network redirector's device: \Device\Mup\server\share\... -> \\server\share\...
      const size_t slash = path.find(L'\\', 9);
      if (slash != std::wstring::npos) candidate = L"\\" + path.substr(slash);
    }
  } else {
    // A path without the prefix is only checked for existence.
    candidate = path;
  }
  const DWORD attributes = GetFileAttributesW(candidate.c_str());
  // On failure, out keeps its previous value.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DEVICE)) return false;
  out = candidate;
  return true;
}

}  // namespace PerfMeter
