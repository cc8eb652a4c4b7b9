// The process monitor: samples of processes whose figures the machine fixes, their
// means, the ranking, and the device paths of images turned into drive-letter paths.
#include <gtest/gtest.h>
#include <json/value.h>
#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <csignal>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "display_adapter.h"
#include "kq/machine/gpu.h"
#include "kq/machine/machine.h"
#include "kq/machine/process_figures.h"
#include "kq/machine/processes.h"
#include "kq/testing/eventually.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"
#include "process_monitor.h"

namespace {

using kq::machine::ProcessFigures;
using PerfMeter::ProcessHistory;

// Page size that the expected byte counts in the memory test multiply page counts by; those
// expectations hold only where the machine's page size, which history() hands to ProcessHistory,
// equals this value.
constexpr DWORD kPageSize = 4096;
constexpr uint64_t kMegabyte = 1024 * 1024;

// Writes the figures into the machine's database for the process keyed by both its pid and its
// start time, inside one transaction; nothing is visible to the code under test until commit().
void fix(DWORD pid, const ProcessFigures& figures) {
  auto& c = kq::machine::db();
  kq::machine::Transaction t(c);
  kq::machine::fix_process_figures(c, pid, kq::machine::process_start_time(pid), figures);
  t.commit();
}

// Figures with only the working set and page count filled in; every other figure keeps the
// ProcessFigures default.
ProcessFigures memory(uint64_t workingSet, uint64_t pages = 0) {
  ProcessFigures f;
  f.working_set = workingSet;
  f.pages = pages;
  return f;
}

// A history as its owner makes one: the machine's processor count and page size.
ProcessHistory history(DWORD pid) {
  // The processor count and page size come from the machine, so the history scales its samples the
  // same way the monitor's own histories do.
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return ProcessHistory(pid, 8, info.dwNumberOfProcessors, info.dwPageSize);
}

class ProcessMonitor : public kq::testing::MachineTest {
 protected:
  // /bin/sleep stands for a program of the machine at C:\Windows\sleep.exe (the file is
  // there), /bin/cat for one whose image names no file.
  Json::Value image_overrides() const override {
    // Both files exist in the image, so the path conversion of sleep.exe and notepad.exe can
    // succeed, while missing.exe, which is not listed, cannot.
    return kq::testing::json(R"({"programs": [{"path": "C:\\Windows\\sleep.exe", "target": "sleep"}],
                                 "files": [{"path": "C:\\Windows\\sleep.exe", "content": "x"},
                                           {"path": "C:\\Windows\\notepad.exe", "content": "x"}]})");
  }
  // A process that runs until it is killed (cat until its input closes).
  std::unique_ptr<kq::testing::HostProcess> start(const std::string& program) {
    // sleep gets 600 seconds so it outlives any test; cat gets no arguments and waits on its
    // input.
    return std::make_unique<kq::testing::HostProcess>(
        program, program == "/bin/sleep" ? std::vector<std::string>{"600"} : std::vector<std::string>{});
  }
  // Query and VM-read rights on this very process, the rights the time, I/O and memory samples are
  // expected to need; each caller closes the handle.
  HANDLE open_self() { return OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId()); }
};

// An empty monitor gives an empty ranking rather than failing.
TEST_F(ProcessMonitor, AnEmptyMonitorRanksNothing) {
  PerfMeter::ProcessMonitor monitor;
  PerfMeter::ProcessRanking ranking;
  monitor.GetRanking(ranking);
  EXPECT_TRUE(ranking.empty());
}

TEST_F(ProcessMonitor, TheRankingScoresAgainstTheBusiestAndLeavesOutWhatItCannotName) {
  auto big = start("/bin/sleep"), small = start("/bin/sleep"), idle = start("/bin/sleep");
  auto nameless = start("/bin/cat"), ended = start("/bin/sleep");
  // Memory scores are relative to the largest working set enrolled: 100 MB of 400 MB gives 25, and
  // 50 MB gives 12.5.
  fix(big->pid(), memory(100 * kMegabyte));
  fix(small->pid(), memory(50 * kMegabyte));
  fix(idle->pid(), memory(0));
  fix(nameless->pid(), memory(400 * kMegabyte));
  // The pid is kept before the kill, and the wait lasts until the machine no longer knows it, so
  // the monitor meets a history whose process is gone.
  const DWORD endedPid = static_cast<DWORD>(ended->pid());
  ended->kill(SIGKILL);
  ended->wait();
  ASSERT_TRUE(kq::testing::eventually([&] { return !kq::machine::find_process(endedPid); }));

  PerfMeter::ProcessMonitor monitor;
  // Besides the four live children, the ended pid and this test process are enrolled; the expected
  // ranking below holds neither of them.
  for (DWORD pid : {static_cast<DWORD>(big->pid()), static_cast<DWORD>(small->pid()), static_cast<DWORD>(idle->pid()),
                    static_cast<DWORD>(nameless->pid()), endedPid, GetCurrentProcessId()})
    monitor.Add(history(pid));
  ProcessHistory marked = history(static_cast<DWORD>(small->pid()));
  marked.markerA = true;
  // A second history for a pid already enrolled is dropped, so small keeps markerA false, which
  // the marker check at the end of the loop relies on.
  monitor.Add(marked);  // enrolled already: the first history stays
  PerfMeter::ProcessRanking ranking;
  monitor.GetRanking(ranking);

  struct Row {
    DWORD pid;
    double memory;
  };
  // The nameless process is the busiest: its 400 MB set the maximum though it is not listed.
  const Row expected[] = {{static_cast<DWORD>(big->pid()), 25}, {static_cast<DWORD>(small->pid()), 12.5},
                          {static_cast<DWORD>(idle->pid()), 0}};
  // Exactly three rows: the nameless, ended and test processes are all left out of the ranking.
  ASSERT_EQ(ranking.size(), std::size(expected));
  for (const Row& row : expected) {
    SCOPED_TRACE(row.pid);
    ASSERT_TRUE(ranking.count(row.pid));
    const auto& e = ranking[row.pid];
    EXPECT_DOUBLE_EQ(e.memory, row.memory);
    EXPECT_EQ(e.path, L"C:\\Windows\\sleep.exe");
    // Nobody has a processor, GPU or I/O sample: every maximum is 0.
    EXPECT_EQ(e.cpu + e.gpu + e.gpuMemory + e.ioBytes + e.ioOperations, 0);
    EXPECT_EQ(e.markerA + e.markerB, 0);
  }
  // Only the live children are killed here; the ended one was already killed and waited for.
  for (auto& p : {&big, &small, &idle, &nameless}) (*p)->kill(SIGKILL);
}

TEST_F(ProcessMonitor, ScoresAndMarkers) {
  auto big = start("/bin/sleep"), small = start("/bin/sleep");
  fix(big->pid(), memory(100 * kMegabyte));
  fix(small->pid(), memory(50 * kMegabyte));
  PerfMeter::ProcessMonitor monitor;
  ProcessHistory first = history(static_cast<DWORD>(big->pid()));
  first.markerB = true;
  monitor.Add(first);
  ProcessHistory second = history(static_cast<DWORD>(small->pid()));
  second.markerA = true;
  // Values pushed straight into the rings make small the only process with processor and I/O
  // figures, so it holds each maximum and scores 100 on both, while big scores 0.
  second.cpuRing.push_back(30);
  second.ioBytesRing.push_back(10);
  monitor.Add(second);
  PerfMeter::ProcessRanking ranking;
  monitor.GetRanking(ranking);
  ASSERT_EQ(ranking.size(), 2u);
  const auto& a = ranking[static_cast<DWORD>(big->pid())];
  const auto& b = ranking[static_cast<DWORD>(small->pid())];
  EXPECT_EQ(a.memory, 100);
  EXPECT_EQ(b.memory, 50);
  EXPECT_EQ(a.cpu, 0);
  EXPECT_EQ(b.cpu, 100);
  EXPECT_EQ(b.ioBytes, 100);
  EXPECT_EQ(a.markerA, 0);
  // A set marker scores 10 and an unset one 0, independent of the other figures.
  EXPECT_EQ(a.markerB, 10);
  EXPECT_EQ(b.markerA, 10);
  EXPECT_EQ(b.markerB, 0);
  big->kill(SIGKILL);
  small->kill(SIGKILL);
}

TEST_F(ProcessMonitor, TheFirstTimeSampleRecordsBaselinesAndTheSecondAddsOneValuePerRing) {
  ProcessFigures f;
  f.kernel_time = 1000;
  f.read_bytes = 1000;
  f.read_operations = 10;
  fix(GetCurrentProcessId(), f);
  HANDLE self = open_self();
  ProcessHistory h = history(GetCurrentProcessId());
  // A null handle makes the sample fail.
  EXPECT_FALSE(h.SampleTimesAndIo(nullptr));
  const auto before = std::chrono::steady_clock::now();
  // The first good sample only records the creation time and baselines, so every ring stays empty.
  ASSERT_TRUE(h.SampleTimesAndIo(self));
  EXPECT_NE(h.creationTime, 0u);
  EXPECT_TRUE(h.cpuRing.empty() && h.ioBytesRing.empty() && h.ioOperationsRing.empty());

  // Bytes go from 1000 to 5000 and operations from 10 to 30, so the second sample's deltas are
  // 4000 and 20.
  f.read_bytes = 5000;
  f.read_operations = 30;
  fix(GetCurrentProcessId(), f);
  ASSERT_TRUE(h.SampleTimesAndIo(self));
  const auto span = std::chrono::steady_clock::now() - before;
  ASSERT_EQ(h.cpuRing.size(), 1u);
  ASSERT_EQ(h.ioBytesRing.size(), 1u);
  ASSERT_EQ(h.ioOperationsRing.size(), 1u);
  EXPECT_EQ(h.cpuRing.back(), 0) << "no processor time passed";
  // The deltas are checked exactly only when the samples were under a second apart, where the
  // divisor is 1, as the message says.
  if (span < std::chrono::seconds(1)) {
    EXPECT_EQ(h.ioBytesRing.back(), 4000u) << "under a second apart: divided by 1";
    EXPECT_EQ(h.ioOperationsRing.back(), 20u);
  }

  // A clock that has not moved since the last sample adds nothing.
  h.lastTimeSample = std::numeric_limits<uint64_t>::max();
  ASSERT_TRUE(h.SampleTimesAndIo(self));
  EXPECT_EQ(h.cpuRing.size(), 1u);
  EXPECT_EQ(h.ioBytesRing.size(), 1u);
  CloseHandle(self);
}

TEST_F(ProcessMonitor, TheFirstGpuSampleRecordsBaselinesOnly) {
  // Adapters come from the machine image, which holds exactly one; the global list is cleared
  // again at the end.
  PerfMeter::EnumerateDisplayAdapters();
  ASSERT_EQ(PerfMeter::g_displayAdapters.size(), 1u);
  const int64_t pid = GetCurrentProcessId();
  auto use = [&](uint64_t running) {
    auto& c = kq::machine::db();
    kq::machine::Transaction t(c);
    kq::machine::gpu::set_usage(c, L"PCI\\VEN_8086&DEV_5917&SUBSYS_5917A0B1&REV_07\\3&11583659&0&10", pid,
                                kq::machine::process_start_time(pid), {{running}, {0, 872415232}, 0});
    t.commit();
  };
  use(100);
  HANDLE self = open_self();
  ProcessHistory h = history(GetCurrentProcessId());
  // Like the time sample, the first GPU sample records the running time (100) as a baseline and
  // adds nothing to the rings.
  ASSERT_TRUE(h.SampleGpu(self));
  EXPECT_TRUE(h.gpuRing.empty() && h.gpuMemoryRing.empty());
  EXPECT_EQ(h.lastGpuTime, 100u);
  use(200);
  // Running time rises from 100 to 200, so the processor share of the GPU is positive.
  ASSERT_TRUE(h.SampleGpu(self));
  ASSERT_EQ(h.gpuRing.size(), 1u);
  EXPECT_GT(h.gpuRing.back(), 0);
  ASSERT_EQ(h.gpuMemoryRing.size(), 1u);
  EXPECT_NEAR(h.gpuMemoryRing.back(), 10, 0.01) << "a tenth of the adapter's memory";

  h.lastGpuSample = std::numeric_limits<uint64_t>::max();
  ASSERT_TRUE(h.SampleGpu(self));
  EXPECT_EQ(h.gpuRing.size(), 1u) << "a zero interval adds nothing";
  CloseHandle(self);
  PerfMeter::g_displayAdapters.clear();
}

// 3 MB working set with no page figures; a history with an empty memory ring takes one sample when
// asked for its average.
TEST_F(ProcessMonitor, TheAverageMemoryOfAnUnsampledProcessSamplesItOnce) {
  fix(GetCurrentProcessId(), memory(3 * kMegabyte));
  ProcessHistory h = history(GetCurrentProcessId());
  EXPECT_EQ(h.GetAverageMemory().workingSet, 3 * kMegabyte);
  EXPECT_EQ(h.GetAverageMemory().privateBytes, 3 * kMegabyte);
  EXPECT_EQ(h.memoryRing.size(), 1u) << "sampled once";
  EXPECT_EQ(h.cpuRing.size(), 0u);

  auto gone = start("/bin/sleep");
  const DWORD pid = static_cast<DWORD>(gone->pid());
  gone->kill(SIGKILL);
  gone->wait();
  ASSERT_TRUE(kq::testing::eventually([&] { return !kq::machine::find_process(pid); }));
  // A history whose process is gone cannot sample, and its average is all zero instead of a
  // failure.
  ProcessHistory unopened = history(pid);
  const PerfMeter::MemorySample zero = unopened.GetAverageMemory();
  EXPECT_EQ(zero.workingSet + zero.privateBytes + zero.sharedBytes, 0u);
}

TEST_F(ProcessMonitor, AWorkingSetLargerThanTheFirstBufferIsReadWithOneLargerOne) {
  // 150000 pages of which 50000 are shared, so the private count is 100000; every byte count is
  // pages times kPageSize.
  ProcessFigures f = memory(0, 150000);
  f.shared_pages = 50000;
  f.multi_shared_pages = 20000;
  fix(GetCurrentProcessId(), f);
  HANDLE self = open_self();
  ProcessHistory h = history(GetCurrentProcessId());
  ASSERT_TRUE(h.SampleMemory(self));
  ASSERT_EQ(h.memoryRing.size(), 1u);
  const PerfMeter::MemorySample& s = h.memoryRing.back();
  EXPECT_EQ(s.workingSet, 150000u * kPageSize) << "counted from the pages";
  EXPECT_EQ(s.privateBytes, 100000u * kPageSize);
  EXPECT_EQ(s.sharedBytes, 50000u * kPageSize);
  EXPECT_EQ(s.multiSharedBytes, 20000u * kPageSize);
  CloseHandle(self);

  // Without read rights the page query fails; the sample is still kept.
  HANDLE limited = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId());
  EXPECT_FALSE(h.SampleMemory(limited));
  EXPECT_EQ(h.memoryRing.size(), 2u);
  CloseHandle(limited);
}

TEST_F(ProcessMonitor, DevicePathsBecomeDriveLetterPaths) {
  struct Case {
    const wchar_t* path;
    const wchar_t* expected;  // null: false, and the output stays as it was
  };
  // The device prefix matches regardless of case; HarddiskVolume31 must not be taken for
  // HarddiskVolume3; drive paths pass through; a file the image lacks fails either way.
  const Case cases[] = {
      {L"\\Device\\HarddiskVolume3\\Windows\\notepad.exe", L"C:\\Windows\\notepad.exe"},
      {L"\\device\\harddiskvolume3\\Windows", L"C:\\Windows"},
      {L"C:\\Windows\\notepad.exe", L"C:\\Windows\\notepad.exe"},
      {L"C:\\Windows\\missing.exe", nullptr},
      {L"\\Device\\HarddiskVolume31\\Windows\\notepad.exe", nullptr},
      {L"\\Device\\HarddiskVolume3\\Windows\\missing.exe", nullptr},
      {L"\\\\.\\LCD", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::wstring(c.path));
    // The output is preset so that a failing call is seen to leave it untouched.
    std::wstring out = L"unchanged";
    EXPECT_EQ(PerfMeter::DevicePathToDosPath(c.path, out), c.expected != nullptr);
    EXPECT_EQ(out, c.expected ? c.expected : L"unchanged");
  }
}

}  // namespace
