#include "display_adapter.h"

#include <cfgmgr32.h>

#include <cstring>

#include "utils/os_version.h"

namespace PerfMeter {

std::vector<DisplayAdapter> g_displayAdapters;

namespace {

// GUID_DISPLAY_DEVICE_ARRIVAL: the interface every display adapter registers.
const GUID kDisplayDeviceArrival = {0x1CA05180, 0xA699, 0x450A, {0x9A, 0x0C, 0xDE, 0x4F, 0xBE, 0x3D, 0xDD, 0x89}};

constexpr UINT kSoftwareDevice = 4;  // D3DKMT_ADAPTERTYPE.SoftwareDevice

// The thunks, found together; never released. Written only while records are built
// (static initialisation).
struct Thunks {
  PFND3DKMT_OPENADAPTERFROMDEVICENAME openAdapterFromDeviceName = nullptr;
  PFND3DKMT_CLOSEADAPTER closeAdapter = nullptr;
  PFND3DKMT_QUERYADAPTERINFO queryAdapterInfo = nullptr;
  PFND3DKMT_QUERYSTATISTICS queryStatistics = nullptr;

  bool complete() const { return openAdapterFromDeviceName && closeAdapter && queryAdapterInfo && queryStatistics; }
};
Thunks g_thunks;

void LookUpThunks() {
  HMODULE gdi32 = LoadLibraryW(L"gdi32.dll");
  if (!gdi32) return;
  g_thunks.openAdapterFromDeviceName = reinterpret_cast<PFND3DKMT_OPENADAPTERFROMDEVICENAME>(
      GetProcAddress(gdi32, "D3DKMTOpenAdapterFromDeviceName"));
  g_thunks.closeAdapter = reinterpret_cast<PFND3DKMT_CLOSEADAPTER>(GetProcAddress(gdi32, "D3DKMTCloseAdapter"));
  g_thunks.queryAdapterInfo =
      reinterpret_cast<PFND3DKMT_QUERYADAPTERINFO>(GetProcAddress(gdi32, "D3DKMTQueryAdapterInfo"));
  g_thunks.queryStatistics = reinterpret_cast<PFND3DKMT_QUERYSTATISTICS>(GetProcAddress(gdi32, "D3DKMTQueryStatistics"));
}

bool Succeeded(NTSTATUS status) { return status >= 0; }

// The statistics answers laid out as Windows 8 lays them out (the older layout before).
bool Windows8Layout() {
  try {
    return tyk::environment::os_version::is_windows8_or_greater();
  } catch (...) {
    return true;
  }
}

template <class T>
T Read(const D3DKMT_QUERYSTATISTICS& stats, size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const BYTE*>(&stats.QueryResult) + offset, sizeof value);
  return value;
}

// A zeroed query of one type for the adapter, and the process where the type needs one.
D3DKMT_QUERYSTATISTICS Query(D3DKMT_QUERYSTATISTICS_TYPE type, const LUID& luid, HANDLE process = nullptr) {
  D3DKMT_QUERYSTATISTICS stats;
  std::memset(&stats, 0, sizeof stats);
  stats.Type = type;
  stats.AdapterLuid = luid;
  stats.hProcess = process;
  return stats;
}

}  // namespace

DisplayAdapter::DisplayAdapter(const std::wstring& devicePath) : deviceName(devicePath) {
  if (!g_thunks.complete()) LookUpThunks();
  available = g_thunks.complete();
  if (!available || !Open()) return;

  D3DKMT_ADAPTERTYPE type;
  std::memset(&type, 0, sizeof type);
  D3DKMT_QUERYADAPTERINFO info;
  std::memset(&info, 0, sizeof info);
  info.hAdapter = adapter;
  info.Type = KMTQAITYPE_ADAPTERTYPE;
  info.pPrivateDriverData = &type;
  info.PrivateDriverDataSize = sizeof type;
  if (Succeeded(g_thunks.queryAdapterInfo(&info)) && (type.Value & kSoftwareDevice)) {
    software = true;
    Close();
    return;
  }

  D3DKMT_QUERYSTATISTICS stats = Query(D3DKMT_QUERYSTATISTICS_ADAPTER, adapterLuid);
  if (Succeeded(g_thunks.queryStatistics(&stats))) nodeCount = stats.QueryResult.AdapterInformation.NodeCount;
  stats = Query(D3DKMT_QUERYSTATISTICS_ADAPTER, adapterLuid);
  if (Succeeded(g_thunks.queryStatistics(&stats))) segmentCount = stats.QueryResult.AdapterInformation.NbSegments;

  D3DKMT_SEGMENTSIZEINFO sizes;
  std::memset(&sizes, 0, sizeof sizes);
  info.Type = KMTQAITYPE_GETSEGMENTSIZE;
  info.pPrivateDriverData = &sizes;
  info.PrivateDriverDataSize = sizeof sizes;
  if (Succeeded(g_thunks.queryAdapterInfo(&info))) {
    dedicatedVideoMemory = sizes.DedicatedVideoMemorySize;
    dedicatedSystemMemory = sizes.DedicatedSystemMemorySize;
    sharedSystemMemory = sizes.SharedSystemMemorySize;
  }
  Close();
}

bool DisplayAdapter::Open() {
  D3DKMT_OPENADAPTERFROMDEVICENAME open;
  std::memset(&open, 0, sizeof open);
  open.pDeviceName = deviceName.c_str();
  if (!Succeeded(g_thunks.openAdapterFromDeviceName(&open))) return false;
  adapter = open.hAdapter;
  adapterLuid = open.AdapterLuid;
  return true;
}

void DisplayAdapter::Close() {
  D3DKMT_CLOSEADAPTER close;
  close.hAdapter = adapter;
  g_thunks.closeAdapter(&close);
  adapter = 0;
}

bool DisplayAdapter::QueryProcessStatistics(HANDLE process, uint64_t& runningTime, uint64_t& processMemory,
                                            uint64_t& adapterMemory) {
  if (!available) return false;
  const bool opened = adapter == 0;
  if (opened && !Open()) return false;

  for (ULONG node = 0; node < nodeCount; ++node) {
    D3DKMT_QUERYSTATISTICS stats = Query(D3DKMT_QUERYSTATISTICS_PROCESS_NODE, adapterLuid, process);
    stats.QueryProcessNode.NodeId = node;
    if (Succeeded(g_thunks.queryStatistics(&stats)))
      runningTime += static_cast<uint64_t>(stats.QueryResult.ProcessNodeInformation.RunningTime.QuadPart);
  }

  uint64_t systemMemory = 0;
  D3DKMT_QUERYSTATISTICS stats = Query(D3DKMT_QUERYSTATISTICS_PROCESS, adapterLuid, process);
  if (Succeeded(g_thunks.queryStatistics(&stats))) systemMemory = Read<ULONGLONG>(stats, 8);

  const bool windows8 = Windows8Layout();
  uint64_t dedicated = 0, aperture = 0;
  for (ULONG segment = 0; segment < segmentCount; ++segment) {
    stats = Query(D3DKMT_QUERYSTATISTICS_SEGMENT, adapterLuid);
    stats.QuerySegment.SegmentId = segment;
    if (!Succeeded(g_thunks.queryStatistics(&stats))) continue;
    const bool isAperture = Read<ULONG>(stats, windows8 ? 40 : 32) != 0;

    stats = Query(D3DKMT_QUERYSTATISTICS_PROCESS_SEGMENT, adapterLuid, process);
    stats.QueryProcessSegment.SegmentId = segment;
    if (!Succeeded(g_thunks.queryStatistics(&stats))) continue;
    const uint64_t committed = windows8 ? Read<ULONGLONG>(stats, 0) : Read<ULONG>(stats, 4);
    (isAperture ? aperture : dedicated) += committed;
  }

  processMemory += dedicated + aperture + systemMemory;
  adapterMemory += dedicatedVideoMemory + dedicatedSystemMemory + sharedSystemMemory;
  if (opened) Close();
  return true;
}

std::vector<DisplayAdapter>* EnumerateDisplayAdapters() {
  g_displayAdapters.clear();
  GUID displayClass = kDisplayDeviceArrival;
  for (;;) {
    ULONG length = 0;
    if (CM_Get_Device_Interface_List_SizeW(&length, &displayClass, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) !=
        CR_SUCCESS)
      break;
    if (length == 0) break;
    auto* list = static_cast<PWCHAR>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, length * sizeof(WCHAR)));
    if (!list) break;
    const CONFIGRET read =
        CM_Get_Device_Interface_ListW(&displayClass, nullptr, list, length, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    if (read == CR_SUCCESS) {
      // Up to the empty string that ends the list, and never past the buffer.
      const PWCHAR end = list + length;
      for (PWCHAR name = list; name < end && *name;) {
        const size_t size = wcsnlen(name, static_cast<size_t>(end - name));
        DisplayAdapter record(std::wstring(name, size));
        if (!record.IsSoftware()) g_displayAdapters.push_back(record);
        name += size + 1;
      }
    }
    HeapFree(GetProcessHeap(), 0, list);
    // The list grew between the two calls: ask for its size again.
    if (read != CR_BUFFER_SMALL) break;
  }
  return &g_displayAdapters;
}

}  // namespace PerfMeter
