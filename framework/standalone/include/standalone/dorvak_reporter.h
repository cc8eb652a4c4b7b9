// The telemetry reporter as other components reach it (plug-in "DorvakReporter"): they
// hand it events by id with their JSON data and tell it when the product's configuration
// changed.
//
// DorvakReporter is the framework's reporter: it turns "activity", "heartbeat" and
// "install" events into telemetry messages for the event manager, sends a heartbeat a
// day, reports a change of the user's consent to sharing usage data, and answers
// "app.DorvakReporter.SendActivity" for the user interface. Products derive it to add
// their own events (GetEventCategory, CreateEvent, IsCategoryEnabled).
//
// Switches: nothing is sent while the default configuration's host name is empty or
// "none"; each category has its switch (an unreadable one enables it); activity events
// need the user's consent.
//
// Threads: construction, Start and Stop on the service thread; SendEvent and
// OnConfigChanged from any thread; the request on event-routing threads, the switches on
// the settings service's notification thread, the heartbeat on the schedule timer's.
#pragma once
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "standalone/library.h"

namespace Json {
class Value;
}

namespace google::protobuf {
class Message;
class MessageLite;
}  // namespace google::protobuf

namespace tyk::event_manager {
class IEvent;
}

namespace tyk::standalone {

class IRpcSvc;
class IScheduleTimer;
class ISettingsSvc;

class IDorvakReporter : public ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"DorvakReporter";

  // Builds and sends the telemetry event of that id (ids compare exactly); events that
  // arrive before Start are kept until then.
  virtual bool SendEvent(const std::wstring& event_id, const Json::Value& data) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // The product's data (installation state, remote configuration) changed: later events
  // carry the new values.
  virtual void OnConfigChanged() = 0;
};

class DorvakReporter : public IDorvakReporter {
 public:
  static constexpr size_t max_postponed_events = 1000;

  // Registers the request (with an RPC service) and reads the host switch; an exception
  // of the registration reaches the caller.
  DorvakReporter();
  // Removes what Stop removes when it has not run, and deletes any timer left, waiting
  // for a callback that runs.
  ~DorvakReporter() override;
  DorvakReporter(const DorvakReporter&) = delete;
  DorvakReporter& operator=(const DorvakReporter&) = delete;

  std::wstring GetName() override { return plugin_name; }
  // True when the event was queued (before Start, at most max_postponed_events) or got
  // past the switches; false when sending is off, the data is no JSON object, the
  // category is off, or a framework error stopped it (logged).
  bool SendEvent(const std::wstring& event_id, const Json::Value& data) override;
  // Reads the switches and the consent, subscribes to their changes, starts the
  // heartbeat and sends the events kept so far. Once.
  void Start() override;
  // Unregisters the request and the subscriptions, deletes the heartbeat timer (waiting
  // for a running heartbeat) and drops what is still queued. Later events are still sent.
  void Stop() override;
  // Hands the event manager a new identity of the product.
  void OnConfigChanged() override;

  void RegisterRPC();
  void UnregisterRPC();
  // Evaluates the host switch.
  void DorvakSwitch();

  // The first due time in seconds of a periodic timer that should fire `period` seconds
  // after `last` (Unix seconds; `now` the present): that moment when it lies `minimum` to
  // `period` seconds ahead, else `minimum` seconds from now.
  static DWORD FirstDueSeconds(int64_t last, int64_t now, DWORD period, DWORD minimum);
  // Seconds since 1970 (UTC), by the machine's clock.
  static int64_t UnixTimeNow();

 protected:
  // The product code of every event: the provider's with bit 30 set. tyk::exceptions::error
  // (6) without a product parameters provider.
  static uint32_t EventProductCode();
  // Fills a full-runtime message from the data as protobuf's JSON form; false (logged)
  // when the parser refuses it.
  static bool FillFromJson(const Json::Value& data, google::protobuf::Message& message);
  // An event of the event manager with the message as its payload; empty when a framework
  // error stopped it (logged).
  static std::shared_ptr<tyk::event_manager::IEvent> MakeEvent(uint32_t product_code, int category, int type,
                                                              const google::protobuf::MessageLite& message);

  // 0: no category (never enabled). Throws tyk::exceptions::error (6) for "install"
  // without a product parameters provider.
  virtual int GetEventCategory(const std::wstring& event_id, const Json::Value& data);
  // Empty when no event is made.
  virtual std::shared_ptr<tyk::event_manager::IEvent> CreateEvent(int category, const Json::Value& data);
  virtual bool IsCategoryEnabled(int category);

  // A timer of the schedule timer that made it, deleted through that one.
  struct OwnedTimer {
    std::shared_ptr<IScheduleTimer> queue;
    HANDLE handle = nullptr;
    // Creates the timer (after deleting the one held, if any); false with the last error
    // set when it cannot be created.
    bool Create(const std::shared_ptr<IScheduleTimer>& timer_queue, WAITORTIMERCALLBACK callback, void* context,
                DWORD due_ms, DWORD period_ms);
    void Delete();
  };

 private:
  void GASwitch(bool notify);
  void RegisterSettingsChangeNotif();
  void UnregisterSettingsChangeNotif();
  void StartHeartbeatTimer();
  void StopHeartbeatTimer();
  static void CALLBACK SendHeartbeat(PVOID context, BOOLEAN fired);
  std::string GetUiSessionId();
  bool SendActivityHandler(const std::string& method, const Json::Value& params, Json::Value& result,
                           Json::Value& error);

  int gdprNotificationId = 0;
  int hostNameNotificationId = 0;
  std::atomic<bool> thirdPartyAnalyticsEnabled{false};
  std::atomic<bool> analyticsEnabled{false};
  OwnedTimer heartbeatTimer;
  const std::chrono::steady_clock::time_point startTime;
  std::atomic<bool> started{false};
  std::atomic<bool> rpcRegistered{false};
  std::recursive_mutex lock;  // guards postponedEvents and the second test of `started`
  std::vector<std::pair<std::wstring, Json::Value>> postponedEvents;
  bool postponedOverflowLogged = false;
  // Where the request and the subscriptions were made, so that they end there.
  std::weak_ptr<IRpcSvc> rpcSvc;
  std::weak_ptr<ISettingsSvc> settingsSvc;
};

// Look up the plug-in and call its Start or Stop; "Failed to get DorvakReporter" when it
// is missing. Never throw a standard exception.
void StartDorvakReporter();
void StopDorvakReporter();

}  // namespace tyk::standalone
