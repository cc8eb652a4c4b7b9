// The display adapters of the machine through the configuration manager's interface list
// and gdi32's display driver thunks, and the figures kqmachine gpu changes.
#include <cfgmgr32.h>
#include <d3dkmthk.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "kq/machine/gpu.h"
#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/testing/machine_test.h"

namespace {

// The interface class of display adapters here; its text form is the GUID in braces at the end of
// each interface path.
GUID display_class() { return {0x1CA05180, 0xA699, 0x450A, {0x9A, 0x0C, 0xDE, 0x4F, 0xBE, 0x3D, 0xDD, 0x89}}; }

constexpr wchar_t kIntel[] =
    L"\\\\?\\pci#ven_8086&dev_5917&subsys_5917a0b1&rev_07#3&11583659&0&10#{1ca05180-a699-450a-9a0c-de4fbe3ddd89}";
constexpr wchar_t kBasicRender[] = L"\\\\?\\root#basicrender#0000#{1ca05180-a699-450a-9a0c-de4fbe3ddd89}";
// A kqmachine command adding a software adapter on ROOT\BasicRender\0000; its interface then
// appears as kBasicRender.
constexpr char kAddBasicRender[] =
    R"(kqmachine gpu add "{\"device\": {\"instance_id\": \"ROOT\\\\BasicRender\\\\0000\"}, \"software\": true, \"nodes\": 1}")";

// Asks for the size, then reads the list. If the read fails, as when the list grows between the
// two calls, the result is empty and *result keeps the code. The list is a run of NUL-terminated
// paths ended by an empty one.
std::vector<std::wstring> interface_list(CONFIGRET* result = nullptr) {
  GUID cls = display_class();
  ULONG size = 0;
  EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&size, &cls, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT), CR_SUCCESS);
  std::vector<WCHAR> buffer(size);
  CONFIGRET r = CM_Get_Device_Interface_ListW(&cls, nullptr, buffer.data(), size, CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
  if (result) *result = r;
  std::vector<std::wstring> out;
  if (r != CR_SUCCESS) return out;
  for (const WCHAR* p = buffer.data(); *p; p += wcslen(p) + 1) out.emplace_back(p);
  return out;
}

// Looks the four thunks up in gdi32 at construction; any thunk the image leaves out stays null, so
// tests check before calling.
struct Thunks {
  HMODULE gdi32 = LoadLibraryW(L"gdi32.dll");
  PFND3DKMT_OPENADAPTERFROMDEVICENAME open = nullptr;
  PFND3DKMT_CLOSEADAPTER close = nullptr;
  PFND3DKMT_QUERYADAPTERINFO info = nullptr;
  PFND3DKMT_QUERYSTATISTICS stats = nullptr;
  Thunks() {
    if (!gdi32) return;
    open = reinterpret_cast<PFND3DKMT_OPENADAPTERFROMDEVICENAME>(GetProcAddress(gdi32, "D3DKMTOpenAdapterFromDeviceName"));
    close = reinterpret_cast<PFND3DKMT_CLOSEADAPTER>(GetProcAddress(gdi32, "D3DKMTCloseAdapter"));
    info = reinterpret_cast<PFND3DKMT_QUERYADAPTERINFO>(GetProcAddress(gdi32, "D3DKMTQueryAdapterInfo"));
    stats = reinterpret_cast<PFND3DKMT_QUERYSTATISTICS>(GetProcAddress(gdi32, "D3DKMTQueryStatistics"));
  }
};

// Zeroes the whole structure, union included, so fields a query type does not use are 0.
D3DKMT_QUERYSTATISTICS query(D3DKMT_QUERYSTATISTICS_TYPE type, LUID luid, HANDLE process = nullptr) {
  D3DKMT_QUERYSTATISTICS q;
  std::memset(&q, 0, sizeof q);
  q.Type = type;
  q.AdapterLuid = luid;
  q.hProcess = process;
  return q;
}

// Reads a T at a byte offset into the result union, using memcpy so the offset need not be aligned
// for T.
template <class T>
T at(const D3DKMT_QUERYSTATISTICS& q, size_t offset) {
  T v;
  std::memcpy(&v, reinterpret_cast<const BYTE*>(&q.QueryResult) + offset, sizeof v);
  return v;
}

using DisplayAdapters = kq::testing::MachineTest;

TEST_F(DisplayAdapters, TheInterfaceListNamesTheImagesAdaptersAndRefusesAShortBuffer) {
  EXPECT_EQ(interface_list(), (std::vector<std::wstring>{kIntel}));
  ASSERT_EQ(run_tool(kAddBasicRender), 0);
  EXPECT_EQ(interface_list(), (std::vector<std::wstring>{kIntel, kBasicRender}));
  GUID cls = display_class();
  ULONG size = 0;
  ASSERT_EQ(CM_Get_Device_Interface_List_SizeW(&size, &cls, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT), CR_SUCCESS);
  // Each path's terminator plus the empty string ending the list: 2 + 1 = 3 characters beyond the
  // two lengths.
  EXPECT_EQ(size, wcslen(kIntel) + wcslen(kBasicRender) + 3);
  // One character short of the reported size is refused with CR_BUFFER_SMALL.
  std::vector<WCHAR> buffer(size - 1);
  EXPECT_EQ(CM_Get_Device_Interface_ListW(&cls, nullptr, buffer.data(), size - 1, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
            CR_BUFFER_SMALL);
}

TEST_F(DisplayAdapters, AnAdapterWaitingForTheSizeQueryArrivesBeforeTheRead) {
  // With arrive_on_list the new adapter appears only after the size query, so the first read below
  // finds its buffer too small.
  ASSERT_EQ(run_tool(R"(kqmachine gpu add "{\"device\": {\"instance_id\": \"PCI\\\\VEN_10DE&DEV_1C8D\\\\4&1\"}, \"nodes\": 2, \"arrive_on_list\": true}")"), 0);
  CONFIGRET read = CR_SUCCESS;
  EXPECT_TRUE(interface_list(&read).empty());
  EXPECT_EQ(read, CR_BUFFER_SMALL) << "the list grew between the two calls";
  EXPECT_EQ(interface_list().size(), 2u) << "asked again, the list is complete";
}

TEST_F(DisplayAdapters, AnAdapterOpensByItsInterfaceAndAnswersItsFigures) {
  Thunks t;
  ASSERT_TRUE(t.open && t.close && t.info && t.stats);
  D3DKMT_OPENADAPTERFROMDEVICENAME open{};
  open.pDeviceName = kIntel;
  ASSERT_GE(t.open(&open), 0);
  EXPECT_EQ(open.AdapterLuid.LowPart, 69632u);

  D3DKMT_ADAPTERTYPE type{};
  D3DKMT_QUERYADAPTERINFO info{open.hAdapter, KMTQAITYPE_ADAPTERTYPE, &type, sizeof type};
  ASSERT_GE(t.info(&info), 0);
  // The bit with value 4 of the adapter type is clear here and set for the software renderer
  // below.
  EXPECT_EQ(type.Value & 4, 0u) << "a hardware adapter";
  D3DKMT_SEGMENTSIZEINFO sizes{};
  info = {open.hAdapter, KMTQAITYPE_GETSEGMENTSIZE, &sizes, sizeof sizes};
  ASSERT_GE(t.info(&info), 0);
  EXPECT_EQ(sizes.DedicatedVideoMemorySize, 134217728u);
  EXPECT_EQ(sizes.SharedSystemMemorySize, 8589934592u);

  auto q = query(D3DKMT_QUERYSTATISTICS_ADAPTER, open.AdapterLuid);
  ASSERT_GE(t.stats(&q), 0);
  EXPECT_EQ(q.QueryResult.AdapterInformation.NodeCount, 4u);
  EXPECT_EQ(q.QueryResult.AdapterInformation.NbSegments, 2u);
  // With two segments, id 1 exists and id 2 does not; the ULONG at offset 40 of the segment result
  // is 1 for it.
  q = query(D3DKMT_QUERYSTATISTICS_SEGMENT, open.AdapterLuid);
  q.QuerySegment.SegmentId = 1;
  ASSERT_GE(t.stats(&q), 0);
  EXPECT_EQ(at<ULONG>(q, 40), 1u) << "segment 1 is the aperture";
  q.QuerySegment.SegmentId = 2;
  EXPECT_LT(t.stats(&q), 0) << "no third segment";

  // After one close the handle is gone: a second close and any further query on it fail.
  D3DKMT_CLOSEADAPTER close{open.hAdapter};
  EXPECT_GE(t.close(&close), 0);
  EXPECT_LT(t.close(&close), 0) << "closed already";
  info = {open.hAdapter, KMTQAITYPE_GETSEGMENTSIZE, &sizes, sizeof sizes};
  EXPECT_LT(t.info(&info), 0);

  ASSERT_EQ(run_tool(kAddBasicRender), 0);
  open.pDeviceName = kBasicRender;
  ASSERT_GE(t.open(&open), 0);
  info = {open.hAdapter, KMTQAITYPE_ADAPTERTYPE, &type, sizeof type};
  ASSERT_GE(t.info(&info), 0);
  EXPECT_EQ(type.Value & 4, 4u) << "the software renderer";
  close.hAdapter = open.hAdapter;
  t.close(&close);

  // A path naming no adapter cannot be opened.
  open.pDeviceName = L"\\\\?\\nothing#{1ca05180-a699-450a-9a0c-de4fbe3ddd89}";
  EXPECT_LT(t.open(&open), 0);
}

TEST_F(DisplayAdapters, AProcessUsesWhatKqmachineSetsAndAHandleWithoutQueryRightsSeesNothing) {
  const DWORD pid = GetCurrentProcessId();
  // Stores usage figures for adapter 1 and this process; running times are per node, committed
  // bytes per segment. Asked without figures, the tool prints them back as JSON.
  ASSERT_EQ(run_tool("kqmachine gpu usage 1 " + std::to_string(pid) +
                     R"( "{\"running\": [1000, 0, 250], \"committed\": [4096, 8192], \"system_memory\": 65536}")"),
            0);
  std::string shown;
  ASSERT_EQ(run_tool("kqmachine gpu usage 1 " + std::to_string(pid), &shown), 0);
  EXPECT_EQ(kq::testing::json_reply(shown)["committed"][1].asUInt64(), 8192u);

  Thunks t;
  D3DKMT_OPENADAPTERFROMDEVICENAME open{};
  open.pDeviceName = kIntel;
  ASSERT_GE(t.open(&open), 0);
  HANDLE full = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
  HANDLE none = OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_TRUE(full && none);
  // Node 2 gets the third running time, 250; node 3 lies past the three given and reads 0.
  auto q = query(D3DKMT_QUERYSTATISTICS_PROCESS_NODE, open.AdapterLuid, full);
  q.QueryProcessNode.NodeId = 2;
  ASSERT_GE(t.stats(&q), 0);
  EXPECT_EQ(q.QueryResult.ProcessNodeInformation.RunningTime.QuadPart, 250);
  q.QueryProcessNode.NodeId = 3;
  ASSERT_GE(t.stats(&q), 0);
  EXPECT_EQ(q.QueryResult.ProcessNodeInformation.RunningTime.QuadPart, 0) << "a node the figures leave out";
  q = query(D3DKMT_QUERYSTATISTICS_PROCESS, open.AdapterLuid, full);
  ASSERT_GE(t.stats(&q), 0);
  // The process query puts system_memory at offset 8, and the process-segment query puts segment
  // 1's committed bytes, 8192, at offset 0.
  EXPECT_EQ(at<ULONGLONG>(q, 8), 65536u);
  q = query(D3DKMT_QUERYSTATISTICS_PROCESS_SEGMENT, open.AdapterLuid, full);
  q.QueryProcessSegment.SegmentId = 1;
  ASSERT_GE(t.stats(&q), 0);
  EXPECT_EQ(at<ULONGLONG>(q, 0), 8192u);
  // A handle opened with only SYNCHRONIZE lacks query rights, so the same query fails.
  q.hProcess = none;
  EXPECT_LT(t.stats(&q), 0);
  CloseHandle(full);
  CloseHandle(none);
  D3DKMT_CLOSEADAPTER close{open.hAdapter};
  t.close(&close);
}

class Windows7Adapters : public kq::testing::MachineTest {
 protected:
  // The win7-sp1-x86 image, with one adapter whose segment 1 is the aperture and segment 0 is not.
  std::string image_name() const override { return "win7-sp1-x86"; }
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"display_adapters": [{"device": {"instance_id": "PCI\\VEN_1002&DEV_6760\\4&2"},
      "nodes": 1, "segments": [{"size": 268435456, "aperture": false}, {"size": 1073741824, "aperture": true}]}]})");
  }
};

TEST_F(Windows7Adapters, StatisticsComeInTheOlderLayout) {
  auto list = interface_list();
  ASSERT_EQ(list.size(), 1u);
  const DWORD pid = GetCurrentProcessId();
  ASSERT_EQ(run_tool("kqmachine gpu usage 1 " + std::to_string(pid) + R"( "{\"committed\": [0, 12288]}")"), 0);
  Thunks t;
  D3DKMT_OPENADAPTERFROMDEVICENAME open{};
  open.pDeviceName = list[0].c_str();
  ASSERT_GE(t.open(&open), 0);
  auto q = query(D3DKMT_QUERYSTATISTICS_SEGMENT, open.AdapterLuid);
  q.QuerySegment.SegmentId = 1;
  ASSERT_GE(t.stats(&q), 0);
  // In this layout the segment result has 1 at offset 32 and 0 at offset 40, where the newer
  // layout put the aperture flag at 40.
  EXPECT_EQ(at<ULONG>(q, 32), 1u);
  EXPECT_EQ(at<ULONG>(q, 40), 0u);
  q = query(D3DKMT_QUERYSTATISTICS_PROCESS_SEGMENT, open.AdapterLuid, GetCurrentProcess());
  q.QueryProcessSegment.SegmentId = 1;
  ASSERT_GE(t.stats(&q), 0);
  // committed [0, 12288] gives segment 1 12288 at offset 4, with 0 at offset 0.
  EXPECT_EQ(at<ULONG>(q, 4), 12288u);
  EXPECT_EQ(at<ULONG>(q, 0), 0u);
  D3DKMT_CLOSEADAPTER close{open.hAdapter};
  t.close(&close);
}

class LeftOutThunks : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    // leave_out names module!export pairs the image removes; here only D3DKMTQueryStatistics.
    return kq::testing::json(R"({"os": {"leave_out": ["gdi32.dll!D3DKMTQueryStatistics"]}})");
  }
};

// gdi32 still loads and its other thunks resolve; only the left-out one is null.
TEST_F(LeftOutThunks, AnImageMayLeaveOutOneThunk) {
  Thunks t;
  ASSERT_TRUE(t.gdi32);
  EXPECT_TRUE(t.open);
  EXPECT_FALSE(t.stats);
}

}  // namespace
