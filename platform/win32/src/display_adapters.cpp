// Display adapters: the configuration manager's interface lists (cfgmgr32) and the
// display driver model's thunks of gdi32.dll, answered from the machine's device tables
// and its display adapters (kq/machine/gpu.h).
//
// An adapter handle belongs to the process that opened it; statistics are asked by LUID.
// The layouts of the statistics answers follow the image's Windows (d3dkmthk.h).
#include <cfgmgr32.h>
#include <d3dkmthk.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "guid_text.h"
#include "image_facts.h"
#include "internal.h"
#include "kq/machine/devices.h"
#include "kq/machine/gpu.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"
#include "process.h"

namespace machine = kq::machine;
namespace gpu = kq::machine::gpu;
using namespace kq::win32;

namespace {

constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000DL);
constexpr NTSTATUS kNotSupported = static_cast<NTSTATUS>(0xC00000BBL);
constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022L);

// The interface list of a class: every string with its zero, then the final zero.
std::wstring interface_list(const GUID& cls, PCWSTR device, bool present_only) {
  // Interfaces come from the machine's device tables, filtered by the class GUID in its text form.
  std::wstring list;
  auto& c = machine::db();
  for (const auto& i : machine::list_device_interfaces(c, guid_text(cls))) {
    // A null or empty device id keeps the interfaces of every device; a non-empty one keeps only
    // that instance's interfaces, compared without regard to case.
    if (device && *device && !kq::text::iequals(device, i.instance_id)) continue;
    if (present_only) {
      auto d = machine::find_device(c, i.instance_id);
      // In present-only mode an interface is skipped when it is disabled, or when its device is
      // missing, not present or disabled.
      if (!i.enabled || !d || !d->present || d->disabled) continue;
    }
    list += i.path + L'\0';
  }
  // For example, the paths "A" and "B" give "A\0B\0\0", five characters; with no interfaces the
  // list is the single final zero.
  return list + L'\0';
}

// Whether the image's Windows lays the statistics out as Windows 8 (6.2) does.
bool windows8_layout() {
  const Json::Value os = image_facts("os");
  // When the image's facts give no version, the default 10.0 applies, so the Windows 8 layout is
  // chosen.
  const unsigned major = os.get("major", 10).asUInt(), minor = os.get("minor", 0).asUInt();
  return major > 6 || (major == 6 && minor >= 2);
}

int64_t luid_value(const LUID& l) {
  // HighPart goes through uint32_t so that a negative value does not sign-extend over the low
  // half; for example, HighPart 1 and LowPart 2 give 0x100000002.
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(l.HighPart)) << 32) | l.LowPart);
}

LUID luid_of(int64_t v) {
  LUID l;
  l.LowPart = static_cast<DWORD>(static_cast<uint64_t>(v));
  // This is the inverse of luid_value: the low 32 bits go to LowPart and the high 32 bits to
  // HighPart.
  l.HighPart = static_cast<LONG>(static_cast<uint64_t>(v) >> 32);
  return l;
}

// Adapter handles of this process: handle -> instance id.
std::mutex& handles_mutex() {
  static std::mutex m;
  return m;
}
std::map<D3DKMT_HANDLE, std::wstring>& adapter_handles() {
  static std::map<D3DKMT_HANDLE, std::wstring> h;
  return h;
}

// The lock covers only the map lookup; the database query runs after it is released.
std::optional<gpu::Adapter> adapter_of_handle(D3DKMT_HANDLE h) {
  std::wstring id;
  {
    std::lock_guard lock(handles_mutex());
    auto it = adapter_handles().find(h);
    if (it == adapter_handles().end()) return std::nullopt;
    id = it->second;
  }
  auto a = gpu::find(machine::db(), id);
  // An adapter that has gone from the machine, or is no longer present, is treated the same as an
  // unknown handle.
  if (!a || !a->present) return std::nullopt;
  return a;
}

// The value is copied to a byte offset with memcpy, so the answer's alignment does not matter.
template <class T>
void put(BYTE* answer, size_t at, T value) {
  std::memcpy(answer + at, &value, sizeof value);
}

// The process of a per-process query: its pid and start time.
bool query_process(HANDLE h, int64_t* pid, int64_t* start) {
  auto p = process_from_handle(h, PROCESS_QUERY_LIMITED_INFORMATION);
  if (!p) return false;
  *pid = p->pid();
  *start = p->start();
  return true;
}

NTSTATUS query_statistics(D3DKMT_QUERYSTATISTICS* q) {
  auto& c = machine::db();
  auto a = gpu::find_by_luid(c, luid_value(q->AdapterLuid));
  if (!a || !a->present) return kInvalidParameter;
  BYTE* answer = reinterpret_cast<BYTE*>(&q->QueryResult);
  // The whole result union is zeroed first, so every field not written below reads as zero.
  std::memset(answer, 0, sizeof q->QueryResult);
  const bool win8 = windows8_layout();
  const auto nodes = a->nodes;
  const auto segments = static_cast<ULONG>(a->segments.size());
  switch (q->Type) {
    case D3DKMT_QUERYSTATISTICS_ADAPTER:
      q->QueryResult.AdapterInformation.NbSegments = segments;
      q->QueryResult.AdapterInformation.NodeCount = nodes;
      return STATUS_SUCCESS;
    case D3DKMT_QUERYSTATISTICS_SEGMENT: {
      const ULONG id = q->QuerySegment.SegmentId;
      if (id >= segments) return kInvalidParameter;
      const gpu::Segment& s = a->segments[id];
      // The Windows 8 layout writes a 64-bit size at offset 0 and the aperture flag at 40; the
      // older layout writes the size cut to 32 bits at 0 and the flag at 32.
      if (win8) {
        put<ULONGLONG>(answer, 0, s.size);
        put<ULONG>(answer, 40, s.aperture ? 1 : 0);
      } else {
        put<ULONG>(answer, 0, static_cast<ULONG>(s.size));
        put<ULONG>(answer, 32, s.aperture ? 1 : 0);
      }
      return STATUS_SUCCESS;
    }
    case D3DKMT_QUERYSTATISTICS_PROCESS:
    case D3DKMT_QUERYSTATISTICS_PROCESS_SEGMENT:
    case D3DKMT_QUERYSTATISTICS_PROCESS_NODE: {
      int64_t pid = 0, start = 0;
      // A process handle that does not grant limited query access makes every per-process query
      // fail with access denied.
      if (!query_process(q->hProcess, &pid, &start)) return kAccessDenied;
      const gpu::ProcessUsage u = gpu::usage(c, a->instance_id, pid, start);
      if (q->Type == D3DKMT_QUERYSTATISTICS_PROCESS) {
        put<ULONG>(answer, 0, nodes);
        put<ULONGLONG>(answer, 8, u.system_memory);
      } else if (q->Type == D3DKMT_QUERYSTATISTICS_PROCESS_SEGMENT) {
        const ULONG id = q->QueryProcessSegment.SegmentId;
        if (id >= segments) return kInvalidParameter;
        // A segment id that is within range but past the recorded usage reports zero committed
        // bytes.
        const uint64_t committed = id < u.committed.size() ? u.committed[id] : 0;
        if (win8) put<ULONGLONG>(answer, 0, committed);
        else put<ULONG>(answer, 4, static_cast<ULONG>(committed));
      } else {
        const ULONG id = q->QueryProcessNode.NodeId;
        if (id >= nodes) return kInvalidParameter;
        q->QueryResult.ProcessNodeInformation.RunningTime.QuadPart =
            static_cast<LONGLONG>(id < u.running.size() ? u.running[id] : 0);
      }
      return STATUS_SUCCESS;
    }
    default: return kNotSupported;
  }
}

// Runs a thunk's body; a failure of the machine is the driver's general failure.
template <class F>
NTSTATUS guarded(const char* name, F body) {
  // A machine exception is logged to standard error and does not reach the caller.
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s exception: %s\n", name, e.what());
    return STATUS_UNSUCCESSFUL;
  }
}

}  // namespace

extern "C" {

CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG length, LPGUID cls, DEVINSTID_W device, ULONG flags) {
  if (!length || !cls) return CR_INVALID_POINTER;
  // ALL_DEVICES is the only accepted flag; without it, only present and enabled interfaces are
  // listed.
  if (flags & ~CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) return CR_INVALID_FLAG;
  try {
    const std::wstring list = interface_list(*cls, device, !(flags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES));
    *length = static_cast<ULONG>(list.size());
    // Adapters waiting for this moment arrive now, after the answer and before the read.
    gpu::list_size_answered(machine::db());
    return CR_SUCCESS;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "CM_Get_Device_Interface_List_SizeW exception: %s\n", e.what());
    return CR_FAILURE;
  }
}

CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID cls, DEVINSTID_W device, PWCHAR buffer, ULONG length,
                                               ULONG flags) {
  if (!cls || !buffer || !length) return CR_INVALID_POINTER;
  if (flags & ~CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) return CR_INVALID_FLAG;
  try {
    const std::wstring list = interface_list(*cls, device, !(flags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES));
    // The length is counted in characters, so a buffer sized from
    // CM_Get_Device_Interface_List_SizeW at the same moment is large enough.
    if (list.size() > length) return CR_BUFFER_SMALL;
    // The list already ends in its zeros, so nothing more is appended.
    list.copy(buffer, list.size());
    return CR_SUCCESS;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "CM_Get_Device_Interface_ListW exception: %s\n", e.what());
    return CR_FAILURE;
  }
}

NTSTATUS APIENTRY D3DKMTOpenAdapterFromDeviceName(D3DKMT_OPENADAPTERFROMDEVICENAME* data) {
  if (!data || !data->pDeviceName) return kInvalidParameter;
  return guarded("D3DKMTOpenAdapterFromDeviceName", [&] {
    auto a = gpu::find_by_interface(machine::db(), data->pDeviceName);
    if (!a || !a->present) return kInvalidParameter;
    // Handle values come from one counter shared by the process, and it is advanced only while the
    // mutex is held.
    static D3DKMT_HANDLE next = 0x40000000;
    std::lock_guard lock(handles_mutex());
    const D3DKMT_HANDLE h = next++;
    // Only the instance id is kept, so each later query looks the adapter up again and sees any
    // change to it.
    adapter_handles()[h] = a->instance_id;
    data->hAdapter = h;
    data->AdapterLuid = luid_of(a->luid);
    return STATUS_SUCCESS;
  });
}

NTSTATUS APIENTRY D3DKMTCloseAdapter(const D3DKMT_CLOSEADAPTER* data) {
  if (!data) return kInvalidParameter;
  std::lock_guard lock(handles_mutex());
  // Closing an unknown or already closed handle gives an invalid parameter.
  return adapter_handles().erase(data->hAdapter) ? STATUS_SUCCESS : kInvalidParameter;
}

NTSTATUS APIENTRY D3DKMTQueryAdapterInfo(const D3DKMT_QUERYADAPTERINFO* info) {
  if (!info || !info->pPrivateDriverData) return kInvalidParameter;
  return guarded("D3DKMTQueryAdapterInfo", [&] {
    auto a = adapter_of_handle(info->hAdapter);
    if (!a) return kInvalidParameter;
    switch (info->Type) {
      case KMTQAITYPE_ADAPTERTYPE: {
        // The caller's buffer must be exactly the size of the record; any other size is rejected.
        if (info->PrivateDriverDataSize != sizeof(D3DKMT_ADAPTERTYPE)) return kInvalidParameter;
        D3DKMT_ADAPTERTYPE type{};
        type.RenderSupported = 1;
        // A software adapter reports render support only, with no display support.
        type.DisplaySupported = a->software ? 0 : 1;
        type.SoftwareDevice = a->software ? 1 : 0;
        std::memcpy(info->pPrivateDriverData, &type, sizeof type);
        return STATUS_SUCCESS;
      }
      case KMTQAITYPE_GETSEGMENTSIZE: {
        if (info->PrivateDriverDataSize != sizeof(D3DKMT_SEGMENTSIZEINFO)) return kInvalidParameter;
        // The three sizes fill the record in this order: dedicated video, dedicated system, then
        // shared system memory.
        D3DKMT_SEGMENTSIZEINFO sizes{a->dedicated_video, a->dedicated_system, a->shared_system};
        std::memcpy(info->pPrivateDriverData, &sizes, sizeof sizes);
        return STATUS_SUCCESS;
      }
      default: return kNotSupported;
    }
  });
}

NTSTATUS APIENTRY D3DKMTQueryStatistics(const D3DKMT_QUERYSTATISTICS* query) {
  if (!query) return kInvalidParameter;
  // The answer goes into the caller's record, which the declaration calls const.
  return guarded("D3DKMTQueryStatistics", [&] { return query_statistics(const_cast<D3DKMT_QUERYSTATISTICS*>(query)); });
}

}  // extern "C"
