// Display adapters of the machine as the display driver model reports them: each is a
// device of the Display class with a GUID_DISPLAY_DEVICE_ARRIVAL interface (its path is
// the name an adapter is opened by), and, in table display_adapters, what the driver
// tells of it: its LUID, whether it is a software device (the software renderer), its
// engines (nodes), its memory segments (size, aperture or not) and its three memory
// sizes. Table gpu_process_usage holds, per adapter and process (pid and start time, so
// a reused pid is another process), the running time per node (100 ns), the bytes
// committed per segment and the system-memory bytes; a process without a row uses
// nothing.
//
// Image: "display_adapters": [{"device": {<a device in the form of "devices"; class and
// interface added>}, "luid", "software", "nodes", "segments": [{"size", "aperture"}],
// "dedicated_video", "dedicated_system", "shared_system", "arrive_on_list"}]. An adapter
// with "arrive_on_list" (its device not present) arrives right after the next answer to
// a size query of the interface list (CM_Get_Device_Interface_List_SizeW), as a device
// plugged in between the two calls would.
#pragma once
#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kq/machine/db.h"

namespace kq::machine::gpu {

// GUID_DISPLAY_DEVICE_ARRIVAL, as the device tables write interface classes.
inline constexpr wchar_t kInterfaceClass[] = L"{1ca05180-a699-450a-9a0c-de4fbe3ddd89}";

struct Segment {
  uint64_t size = 0;
  bool aperture = false;
};

struct Adapter {
  std::wstring instance_id;
  std::wstring interface_path;  // empty when the device has no such interface
  int64_t luid = 0;
  bool software = false;
  uint32_t nodes = 0;
  std::vector<Segment> segments;
  uint64_t dedicated_video = 0;
  uint64_t dedicated_system = 0;
  uint64_t shared_system = 0;
  bool arrive_on_list = false;
  bool present = false;  // the device is there, enabled, with its interface enabled
};

struct ProcessUsage {
  std::vector<uint64_t> running;    // per node, 100 ns
  std::vector<uint64_t> committed;  // per segment, bytes
  uint64_t system_memory = 0;       // bytes
};

// Every adapter, in device order.
std::vector<Adapter> list(Connection& c);
std::optional<Adapter> find_by_interface(Connection& c, std::wstring_view interface_path);
std::optional<Adapter> find_by_luid(Connection& c, int64_t luid);
// By instance id, by interface path, or by its place in list() counted from 1.
std::optional<Adapter> find(Connection& c, std::wstring_view name);

// Adds an adapter (its device too) in the caller's transaction; throws std::runtime_error
// for a description that does not fit.
void add(Connection& c, const Json::Value& adapter);
// Changes an adapter's figures: the members of `figures` ("luid", "software", "nodes",
// "segments", "dedicated_video", "dedicated_system", "shared_system") replace its own.
void set_figures(Connection& c, std::wstring_view instance_id, const Json::Value& figures);

ProcessUsage usage(Connection& c, std::wstring_view instance_id, int64_t pid, int64_t start);
void set_usage(Connection& c, std::wstring_view instance_id, int64_t pid, int64_t start, const ProcessUsage& usage);

// Called by each answer to a size query of the interface list: the adapters waiting for
// it arrive (device present, device.arrival logged), in a transaction of its own unless
// the caller is in one. Only reads when none waits.
void list_size_answered(Connection& c);

Json::Value to_json(const Adapter& a);
// {"running": [...], "committed": [...], "system_memory": n}, and back.
Json::Value to_json(const ProcessUsage& usage);
ProcessUsage usage_of(const Json::Value& usage);
void populate(Connection& c, const Json::Value& image);

}  // namespace kq::machine::gpu
