// The performance module of the power management core, as far as the meter reaches it:
// the power broadcasts it is handed are recorded for the tests.
#include <cstring>
#include <mutex>

#include "perf_meter_fixture.h"
#include "performance_module_link.h"

namespace perf_meter_test {

namespace {

std::mutex g_mutex;
std::vector<Broadcast> g_broadcasts;

}  // namespace

std::vector<Broadcast> PerfMeterTest::broadcasts() {
  std::lock_guard hold(g_mutex);
  return g_broadcasts;
}

void PerfMeterTest::clear_broadcasts() {
  std::lock_guard hold(g_mutex);
  g_broadcasts.clear();
}

bool PerfMeterTest::wait_for_broadcasts(size_t count, DWORD ms) {
  return eventually([count] { return broadcasts().size() >= count; }, ms);
}

void record_broadcast(DWORD eventType, const POWERBROADCAST_SETTING* setting) {
  Broadcast b;
  b.type = eventType;
  if (setting) {
    b.setting = setting->PowerSetting;
    b.length = setting->DataLength;
    std::memcpy(&b.value, setting->Data, std::min<DWORD>(setting->DataLength, sizeof b.value));
  }
  std::lock_guard hold(g_mutex);
  g_broadcasts.push_back(b);
}

}  // namespace perf_meter_test
