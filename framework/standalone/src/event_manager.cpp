/*
 * Owns one process-wide EventManager that connects the event manager module to a telemetry
 * consumer built on a Dorvak client. Init points all three modules' logs at one file, checks
 * versions, starts the event manager module and attaches the consumer, and only then clears
 * stopped_. sendEventSafe and Uninit share lock_ and stopped_, so no event is sent while teardown
 * runs, and a second Uninit does nothing. ConfigureClient applies proxy and HTTP settings to the
 * client and gives up on any failure.
 */
#include "standalone/event_manager.h"

#include <random>
#include <typeinfo>

#include "exceptions/exceptions.h"
#include "log/line_prefix.h"
#include "mi/version_check.h"
#include "standalone/event_manager_modules.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"
#include "tyk/net/net_settings.h"

namespace tyk::standalone {

namespace {

namespace em = tyk::event_manager;
namespace client = tyk::dorvak_client;

constexpr tyk::log::area_tag kTag("EventManage");
// 15,000,000 microseconds, so the client gets 15 seconds to shut down in Uninit.
constexpr int64_t kShutdownMicroseconds = 15000000;

// Looks up the paths plugin and throws with the given message when the plugin manager has none, so
// callers never get a null pointer.
std::shared_ptr<IPaths> paths_or_throw(const wchar_t* message) {
  std::shared_ptr<IPaths> paths = GetPlugin<IPaths>(GetPluginManager());
  if (!paths) throw tyk::exceptions::error(message);
  return paths;
}

template <class I>
void check_exported(const I& object, int expected) {
  tyk::mi::check_interface_version(object);
  tyk::mi::check_own_version(object, expected);
}

// The telemetry consumer answers two versions: its base's and its own.
void check_consumer(const em::dorvak::IEventConsumer& consumer) {
  check_exported<em::IEventConsumer>(consumer, em::IEventConsumer::version);
  if (consumer.consumer_version() != em::dorvak::IEventConsumer::version)
    tyk::mi::detail::throw_wrong_version(typeid(em::dorvak::IEventConsumer), em::dorvak::IEventConsumer::version,
                                         consumer.consumer_version(), typeid(consumer), consumer.implementation_tag());
}

// Joins two 32-bit draws from the system random device, the first as the high half; e.g. draws 0x1
// and 0x2 give 0x0000000100000002.
uint64_t random_id() {
  std::random_device device;
  std::uniform_int_distribution<uint32_t> draw;
  uint64_t high = draw(device);
  return high << 32 | draw(device);
}

}  // namespace

// C++11 guarantees the local static is built once even when first calls race, and every caller
// gets the same shared instance.
std::shared_ptr<EventManager> EventManager::Instance() {
  static const std::shared_ptr<EventManager> instance = std::make_shared<EventManager>();
  return instance;
}

void EventManager::Init() {
  std::shared_ptr<IPaths> paths = paths_or_throw(L"Could not QueryInterface \"IPaths\"");
  // All three modules log to the same file in the log folder; Uninit clears the three log files in
  // the reverse order.
  const std::wstring log_file = paths->GetLogFolder() + L"\\event_manager.log";
  em::detail::event_manager_module()->SetLogFile(log_file);
  em::dorvak::detail::get_telemetry_module()->SetLogFile(log_file);
  client::detail::get_client_module()->SetLogFile(log_file);

  em::IModule* module = em::detail::event_manager_module();
  tyk::check_interface_version(*module);
  tyk::mi::check_own_version(*module, em::IModule::version);
  // The event manager object is fetched and version-checked only after the module has been
  // started.
  module->Start();
  check_exported<em::IEventManager>(*module->GetEventManager(), em::IEventManager::version);

  CreateConsumer();
  // Cleared only after the consumer is attached, so if any step above throws, stopped_ keeps the
  // value it had.
  stopped_.exchange(false);
}

void EventManager::CreateConsumer() {
  // The random id reaches the client module before CreateClient runs.
  client::detail::get_client_module()->SetRandomId(random_id());
  std::shared_ptr<IPaths> paths = paths_or_throw(L"Could not QueryInterface \"Paths\"");
  std::shared_ptr<client::IDorvakClient> made =
      client::detail::get_client_module()->CreateClient(paths->GetDataFolder() + L"\\dorvak_client");
  // A null client is not an error here: it is passed on to the telemetry module as is, and only
  // the consumer must exist.
  if (made) check_exported<client::IDorvakClient>(*made, client::IDorvakClient::version);
  std::shared_ptr<em::dorvak::IEventConsumer> consumer =
      em::dorvak::detail::get_telemetry_module()->CreateEventConsumer(made);
  if (consumer) check_consumer(*consumer);
  // consumer_ is assigned before the null check, so a failed creation also leaves consumer_ empty.
  consumer_ = consumer;
  if (!consumer_) throw tyk::exceptions::error(L"Could not create Dorvak Event Consumer");
  em::detail::event_manager_module()->GetEventManager()->AddConsumer(consumer_);
}

void EventManager::ConfigureClient() {
  try {
    auto proxy = std::make_shared<tyk::net::ProxySettings>();
    proxy->ReadFromIni(paths_or_throw(L"Could not QueryInterface \"Paths\"")->GetDataFolder());
    auto http = std::make_shared<tyk::net::HttpSettings>();
    std::shared_ptr<client::IDorvakClientOptions> options =
        client::detail::get_client_module()->GetConfiguration()->GetOptions();
    // The options object is fetched, checked, changed and then written back as a whole through
    // SetOptions.
    check_exported<client::IDorvakClientOptions>(*options, client::IDorvakClientOptions::version);
    options->SetProxySettings(proxy);
    options->SetHttpSettings(http);
    client::detail::get_client_module()->GetConfiguration()->SetOptions(options);
  } catch (...) {
    // The client keeps the settings it had.
  }
}

// Returns false for a null event, after Uninit, or when SendEvent throws tyk::exceptions::error;
// other exception types propagate to the caller.
bool EventManager::sendEventSafe(const std::shared_ptr<em::IEvent>& event) {
  if (!event) return false;
  try {
    // Holding lock_ while sending keeps Uninit from tearing the modules down in the middle of a
    // send.
    std::lock_guard<std::mutex> hold(lock_);
    if (stopped_.load()) return false;
    em::detail::event_manager_module()->GetEventManager()->SendEvent(event);
    return true;
  } catch (const tyk::exceptions::error& e) {
    TYK_LOG(7, &kTag, L"Sending event failed(0x%08X): %hs", e.code(), e.what());
    return false;
  }
}

void EventManager::Uninit() {
  try {
    std::lock_guard<std::mutex> hold(lock_);
    // exchange returns the previous flag, so only the first Uninit goes on; setting it also makes
    // sendEventSafe refuse events from now on.
    if (stopped_.exchange(true)) return;
    if (consumer_) {
      // The consumer is detached before the client shuts down and the event manager module stops.
      em::detail::event_manager_module()->GetEventManager()->RemoveConsumer(consumer_);
      consumer_.reset();
    }
    client::detail::get_client_module()->Shutdown(tyk::threading::universal_timeout::microseconds(kShutdownMicroseconds));
    em::detail::event_manager_module()->Stop();
    client::detail::get_client_module()->SetLogFile(L"");
    em::dorvak::detail::get_telemetry_module()->SetLogFile(L"");
    em::detail::event_manager_module()->SetLogFile(L"");
  } catch (const std::exception&) {
    // Stopped regardless; the rest of the stop is skipped.
  }
}

}  // namespace tyk::standalone
