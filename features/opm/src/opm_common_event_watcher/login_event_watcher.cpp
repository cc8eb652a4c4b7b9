/*
 * Raises "user_logged_in" to its callbacks when a logon or a resume from suspend is routed to it.
 * It also raises it when detect_logged_on_user finds that this process started within 20 seconds
 * of the active session's logon. The logon time is queried through winsta.dll; when it is
 * unavailable, the last session-change state is asked for instead. initialize, called by the
 * factory, adds the two handlers, and the destructor clears them before the callbacks go.
 */
#include "login_event_watcher.h"

#include <libloaderapi.h>
#include <processthreadsapi.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "event_routing/requests.h"
#include "exceptions/exceptions.h"
#include "utils/sessions.h"

namespace tyk::opm {

namespace {

constexpr char kEvent[] = "user_logged_in";
// A process started this close to the logon counts as started by it.
constexpr int64_t kLogonWindowSeconds = 20;
// The session information class that holds the logon time, its buffer and the field.
constexpr ULONG kWinStationInformation = 8;
constexpr ULONG kWinStationInformationSize = 1216;
constexpr size_t kLogonTimeOffset = 104;
// The session-change code of a logon.
constexpr int kSessionLogon = 5;

using query_information = BOOLEAN(WINAPI*)(HANDLE server, ULONG session, int information_class, PVOID buffer,
                                           ULONG size, PULONG returned);

uint64_t ticks_of(const FILETIME& time) {
  // The two 32-bit halves of FILETIME are joined into one 64-bit tick count, high half first.
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

std::unique_ptr<event_watcher_internal_intf> login_event_watcher::factory::create(
    std::shared_ptr<tyk::log::ILogger> logger) {
  auto made = std::make_unique<login_event_watcher>(std::move(logger));
  made->initialize();
  return made;
}

login_event_watcher::login_event_watcher(std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), "log_events") {}

login_event_watcher::~login_event_watcher() {
  // Before the callbacks go: no routing thread calls in afterwards.
  clear();
}

void login_event_watcher::initialize() {
  AddRawEventHandler("system.power.resume_suspend", &login_event_watcher::on_resume_suspend, nullptr, "");
  AddBinaryEventHandler("system.session_change.logon", &login_event_watcher::on_session_logon, nullptr, "");
}

// Only the one name is accepted; nothing is subscribed here, because initialize has already added
// the handlers.
bool login_event_watcher::register_watching_event(const std::string& name) { return name == kEvent; }

std::shared_ptr<tyk::registrator_intf> login_event_watcher::register_callback(event_callback callback) {
  return register_event_callback(callbacks_, std::move(callback));
}

void login_event_watcher::raise() { callbacks_.invoke(std::string(kEvent), std::optional<Json::Value>()); }

void login_event_watcher::on_resume_suspend(const std::string& name, const tyk::event_routing::data_holder&) {
  log_format("On power change event arrived '%s'.", tyk::log::quoted_head(name).c_str());
  raise();
}

void login_event_watcher::on_session_logon(const std::string&, const tyk::event_routing::bytes&) {
  log_text<0>("On login event arrived.");
  raise();
}

int64_t login_event_watcher::session_logon_time(DWORD session) {
  // The library is loaded and freed on each call. A failure returns 0, which sends the caller to
  // ask_session_state.
  HMODULE library = LoadLibraryA("winsta.dll");
  if (!library) {
    log_format_error("Load winsta.dll fail with error '%lu'.", static_cast<unsigned long>(GetLastError()));
    return 0;
  }
  int64_t logon = 0;
  auto query = reinterpret_cast<query_information>(GetProcAddress(library, "WinStationQueryInformationW"));
  // A missing export leaves logon at 0 and writes no log line.
  if (query) {
    unsigned char buffer[kWinStationInformationSize] = {};
    ULONG returned = 0;
    if (!query(nullptr, session, kWinStationInformation, buffer, sizeof buffer, &returned)) {
      log_format_error("%s", "WinStationQueryInformationW is not accessible.");
    } else {
      FILETIME field{};
      // memcpy reads the field out of the byte buffer without depending on its alignment.
      std::memcpy(&field, buffer + kLogonTimeOffset, sizeof field);
      logon = filetime_to_unix_seconds(ticks_of(field));
      logger()->log(2, &tag(), "Last logon time: '%s' for session '%d' .", time_to_string<char>(logon).c_str(),
                    static_cast<int>(session));
    }
  }
  FreeLibrary(library);
  return logon;
}

void login_event_watcher::detect_logged_on_user() {
  DWORD session = 0;
  try {
    // When no active session is found, nothing is detected and nothing is logged.
    session = tyk::systools::get_active_session_id();
  } catch (const tyk::exceptions::detail::base&) {
    return;
  }
  const int64_t logon = session_logon_time(session);
  // A 0 from any failure in session_logon_time, or a negative time, falls back to the
  // session-change state.
  if (logon <= 0) {
    ask_session_state(session);
    return;
  }
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) {
    log_format_error("The user 'logged on' has not been successfully detected, get process time failed with error %d.",
                     static_cast<int>(GetLastError()));
    return;
  }
  const int64_t start = filetime_to_unix_seconds(ticks_of(creation));
  // The gap counts in either direction: with a logon at 1000 s, a start at 1012 s or at 988 s both
  // give 12, which is within the window and raises; a gap of 25 would not.
  const long long difference = std::llabs(start - logon);
  logger()->log(0, &tag(), "The last login occurred %llds ago (process start time: %s).", difference,
                time_to_string<char>(start).c_str());
  if (difference > kLogonWindowSeconds) {
    log_text<5>("The user 'logged on' has not been successfully detected.");
    return;
  }
  log_text<0>("The common event watcher detects - user is logged on.");
  raise();
}

void login_event_watcher::ask_session_state(DWORD session) {
  log_text<5>("Last login time is not available.");
  try {
    Json::Value result, error;
    tyk::event_routing::routing_parameters parameters{{"target_session", {-3, {}}}};
    if (!tyk::event_routing::SendJsonRequest("system.session_chage.state", Json::Value(Json::UInt(session)), result,
                                             error, parameters)) {
      // Only a plain value has a string form; an object or array reads as empty.
      const std::string text = error.isArray() || error.isObject() ? std::string() : error.asString();
      log_format_error("Fail - get last session change state '%s'.", tyk::log::quoted_head(text).c_str());
      return;
    }
    // Each integral code is compared with the logon code, and the first match raises once. A
    // non-empty array without a match returns silently, while an empty array or a non-array logs
    // that no record came back.
    if (result.isArray() && !result.empty()) {
      for (const Json::Value& code : result) {
        if (code.isNumeric() && code.isIntegral() && code.asLargestInt() == kSessionLogon) {
          raise();
          return;
        }
      }
      return;
    }
    log_format_error("Get last session change state for session id '%d' did not return any record.",
                     static_cast<int>(session));
  } catch (const tyk::exceptions::detail::base& e) {
    log_format_error("%s", e.what());
  }
}

}  // namespace tyk::opm
