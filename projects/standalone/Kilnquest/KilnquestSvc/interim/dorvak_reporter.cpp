/*
 * Provides the telemetry reporter plug-in, whose methods each write one interim log line, and the
 * start and stop entry points. These find the registered reporter through the plug-in manager and
 * forward the call. SendEvent reports every event as not sent. Lookups and calls are wrapped so
 * that a std::exception becomes a logged error and does not reach the caller.
 */
#include "dorvak_reporter.h"

#include <exception>
#include <memory>

#include "interim_log.h"
#include "standalone/plugin_manager.h"

namespace tyk::standalone {

namespace {

const tyk::log::area_tag g_tag("Dorvak");

// Start or Stop of the registered reporter.
template <class Call>
void with_reporter(const wchar_t* what, Call call) {
  try {
    std::shared_ptr<IDorvakReporter> reporter = GetPlugin<IDorvakReporter>(GetPluginManager());
    if (!reporter) {
      TYK_LOG(7, &g_tag, L"Failed to get DorvakReporter");
      return;
    }
    call(*reporter);
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"%s exception: %hs", what, e.what());
  }
}

}  // namespace

DorvakReporter::DorvakReporter() : created_(std::chrono::steady_clock::now()) {}

void DorvakReporter::RegisterRPC() { KQ_INTERIM_LOG(&g_tag, L"tyk::standalone::DorvakReporter::RegisterRPC"); }
void DorvakReporter::DorvakSwitch() { KQ_INTERIM_LOG(&g_tag, L"tyk::standalone::DorvakReporter::DorvakSwitch"); }
void DorvakReporter::Start() { KQ_INTERIM_LOG(&g_tag, L"tyk::standalone::DorvakReporter::Start"); }
void DorvakReporter::Stop() { KQ_INTERIM_LOG(&g_tag, L"tyk::standalone::DorvakReporter::Stop"); }

// No telemetry client of the reporter's own yet: the event is not sent.
bool DorvakReporter::SendEvent(const std::wstring& event_id, const Json::Value&) {
  KQ_INTERIM_LOG(&g_tag, L"tyk::standalone::DorvakReporter::SendEvent(%s)", event_id.c_str());
  return false;
}

void DorvakReporter::OnConfigChanged() {
  KQ_INTERIM_LOG(&g_tag, L"tyk::standalone::DorvakReporter::OnConfigChanged");
}

void StartDorvakReporter() {
  with_reporter(L"tyk::standalone::StartDorvakReporter", [](IDorvakReporter& reporter) { reporter.Start(); });
}

void StopDorvakReporter() {
  with_reporter(L"tyk::standalone::StopDorvakReporter", [](IDorvakReporter& reporter) { reporter.Stop(); });
}

}  // namespace tyk::standalone

namespace batt {

// Uses the reporter's tag from this translation unit, so its line appears under "Dorvak".
void KQDorvakReporter::StartStatisticsTimer() {
  KQ_INTERIM_LOG(&tyk::standalone::g_tag, L"batt::KQDorvakReporter::StartStatisticsTimer");
}

}  // namespace batt
