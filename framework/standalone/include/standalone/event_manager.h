// The service's gateway to the maker's telemetry pipeline: the event manager module
// (tykeventhub.dll), its telemetry module (tykeventsink.dll) and the telemetry client
// (tykreport.dll). Init points the three logs at "<log folder>\event_manager.log",
// starts the event manager and attaches a consumer over a client in
// "<data folder>\dorvak_client"; events handed to sendEventSafe then reach the client,
// which keeps them. Uninit detaches the consumer, gives the client 15 s to finish, stops
// the event manager and switches the logs off.
//
// Threads: Init, ConfigureClient and Uninit on the service thread, in that order;
// sendEventSafe from any thread (a send and a stop exclude each other).
#pragma once
#include <atomic>
#include <memory>
#include <mutex>

#include "tyk/event_manager/dorvak.h"
#include "tyk/event_manager/event_manager.h"

namespace tyk::standalone {

class EventManager {
 public:
  // The process's instance, made by the first call.
  static std::shared_ptr<EventManager> Instance();

  // Throws tyk::exceptions::error (no "Paths" plug-in, no consumer), tyk::WrongIfcVersion
  // or a library's load failure; the manager then stays stopped.
  void Init();
  // Hands the client the proxy of the product's Proxy.ini and default HTTP settings.
  // Never throws; a failure leaves the client's settings as they were.
  void ConfigureClient();
  // True when the event went to the event manager: false for an empty event, before Init
  // and after Uninit, and when the module failed (logged).
  bool sendEventSafe(const std::shared_ptr<tyk::event_manager::IEvent>& event);
  // Never throws a standard exception; a second call does nothing.
  void Uninit();

 private:
  void CreateConsumer();

  std::atomic<bool> stopped_{true};
  std::mutex lock_;
  std::shared_ptr<tyk::event_manager::dorvak::IEventConsumer> consumer_;
};

}  // namespace tyk::standalone
