#include "scheduling_params.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "log/log.h"

namespace tyk::kelvaransync {

namespace {

constexpr tyk::log::area_tag kTag("kelvsync");
constexpr int64_t kDormant = 2592000;  // 30 days
constexpr int64_t kRetry = 60;

// Shared by every schedule of the process.
std::atomic<bool> g_postponed{false};

int64_t Now() { return _time64(nullptr); }

}  // namespace

ConfigUpdaterSchedulingParams::ConfigUpdaterSchedulingParams(IKelvaranSyncerSettings* settings,
                                                             std::shared_ptr<NetworkConnectivity> gate)
    : settings_(settings), gate_(std::move(gate)) {}

void ConfigUpdaterSchedulingParams::SetNextUpdate(int64_t t) {
  settings_->SetInt64(L"NextUpdate", t);
  nextRun_ = t;
}

tyk::threading::universal_timeout ConfigUpdaterSchedulingParams::GetWaitInterval() {
  if (!gate_->HasInternet()) {
    if (!g_postponed.exchange(true))
      tyk::log::write_info(&kTag, "Update postponed, no internet connectivity");
    return tyk::threading::universal_timeout::never();
  }
  if (g_postponed.exchange(false)) tyk::log::write_info(&kTag, "Update scheduled, internet connectivity restored");
  // A hand-edited time far ahead waits as long as the type can tell.
  const int64_t seconds = std::clamp<int64_t>(nextRun_.load() - Now(), 0, INT64_MAX / 1000000);
  return tyk::threading::universal_timeout::microseconds(seconds * 1000000);
}

bool ConfigUpdaterSchedulingParams::AdvanceSchedule(bool skipped) {
  const int64_t now = Now();
  int64_t next = now + kDormant;
  if (!skipped) {
    next = settings_->GetInt64(L"NextUpdate", 0);
    if (next <= now) next = now + kRetry;
  }
  nextRun_ = next;
  const int64_t wait = next - now;
  if (lastLoggedWait_.exchange(wait) != wait) {
    std::string text = "Wait interval " + std::to_string(wait);
    tyk::log::write_info(&kTag, text.c_str());
  }
  return true;
}

}  // namespace tyk::kelvaransync
