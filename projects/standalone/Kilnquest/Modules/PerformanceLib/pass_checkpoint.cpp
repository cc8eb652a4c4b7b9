#include "pass_checkpoint.h"

#include <windows.h>

#include "log/line_prefix.h"
#include "utils/environment.h"

namespace batt {

namespace {

const tyk::log::area_tag g_tag("performance");

std::wstring PausePoint() {
  try {
    return tyk::environment::get_variable(L"KilnquestTestPausePass");
  } catch (...) {
    return {};  // not set: no pass is ever held
  }
}

const std::wstring& Point() {
  static const std::wstring point = PausePoint();
  return point;
}

}  // namespace

void PassCheckpoint(int32_t profile, const std::wstring& step) {
  if (Point().empty() || Point() != std::to_wstring(profile) + L":" + step) return;
  TYK_LOG(2, &g_tag, L"Pass paused at %s", Point().c_str());
  for (;;) Sleep(INFINITE);
}

void PassCheckpointAfter(int32_t profile, size_t index) {
  if (!Point().empty()) PassCheckpoint(profile, L"after " + std::to_wstring(index));
}

}  // namespace batt
