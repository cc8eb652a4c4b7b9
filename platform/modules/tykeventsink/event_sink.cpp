// The telemetry module of tykeventsink.dll: a consumer per telemetry client, which turns
// each event and the product's identity into the client's record.
#include <windows.h>

#include "tyk/event_manager/dorvak.h"
#include "tyk/sdk/file_log.h"

namespace {

using namespace tyk::event_manager;
using tyk::dorvak_client::client_event;
using tyk::dorvak_client::IDorvakClient;

tyk::sdk::file_log& log() {
  static auto* made = new tyk::sdk::file_log("tykeventsink");
  return *made;
}

// One consumer wraps one client and turns every delivered event into that client's record.
class consumer final : public tyk::sdk::implements<consumer, dorvak::IEventConsumer> {
 public:
  explicit consumer(std::shared_ptr<IDorvakClient> client) : client_(std::move(client)) {}

  int interface_version() const override { return tyk::event_manager::IEventConsumer::version; }
  int consumer_version() const override { return dorvak::IEventConsumer::version; }

  // Time, product code, category, type and payload come from the event. The identity's product
  // code is used only when the event's own is 0, and the other identity fields are requested
  // without checking their result.
  void Consume(const std::shared_ptr<IEvent>& event, const std::shared_ptr<IProductIdentity>& identity) override {
    if (!event) return;
    client_event record;
    record.time = event->GetCreationTime();
    record.product_code = event->GetProductCode();
    record.category = event->GetCategory();
    record.type = event->GetType();
    event->GetPayload(record.payload_format, record.payload_format_version, record.payload);
    if (identity) {
      uint32_t code = 0;
      if (identity->GetProductCode(code) && !record.product_code) record.product_code = code;
      identity->GetProductSubcode(record.product_subcode);
      identity->GetProductVersion(record.product_version);
      identity->GetBuildNumber(record.build);
      identity->GetHardwareId(record.hardware_id);
      identity->GetInstallationGuid(record.installation_guid);
    }
    // A record the client refuses is logged by category only and not retried.
    if (!client_->Submit(record)) log().write("event of category " + std::to_string(record.category) + " not kept");
  }

 private:
  std::shared_ptr<IDorvakClient> client_;
};

class sink_module final : public tyk::sdk::implements_module<sink_module, dorvak::IModule> {
 public:
  void SetLogFile(const std::wstring& path) override { log().set_path(path); }
  // No consumer is made for a null client, so `client_` is never null in Consume.
  std::shared_ptr<dorvak::IEventConsumer> CreateEventConsumer(const std::shared_ptr<IDorvakClient>& client) override {
    if (!client) return nullptr;
    log().write("consumer created");
    return std::make_shared<consumer>(client);
  }
};

const std::shared_ptr<tyk::sdk::library_lifetime>& lifetime() {
  static const auto object = std::make_shared<tyk::sdk::library_lifetime>();
  return object;
}

// Made once, on the first call, and registered with the library lifetime; both statics live until
// the library is unloaded.
const std::shared_ptr<sink_module>& module() {
  static const std::shared_ptr<sink_module> object = [] {
    auto created = std::make_shared<sink_module>();
    lifetime()->register_module(tyk::mi::module_key(created.get()));
    return created;
  }();
  return object;
}

}  // namespace

std::shared_ptr<dorvak::IModule> tyk_event_manager_dorvak_detail_CreateEventManagerDorvakModule() { return module(); }

std::shared_ptr<tyk::mi::IModuleLifetime> tyk_event_manager_dorvak_detail_GetModuleLifetimeObject() {
  return lifetime();
}
