// The event manager module of tykeventhub.dll: events made for the program, and the
// manager that hands each event, with the product's identity, to its consumers while it
// is started.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "tyk/event_manager/event_manager.h"
#include "tyk/sdk/file_log.h"

namespace {

using namespace tyk::event_manager;

// Allocated on first use and never deleted, so it is not destroyed with the other statics and
// stays usable from late calls.
tyk::sdk::file_log& log() {
  static auto* made = new tyk::sdk::file_log("tykeventhub");
  return *made;
}

class event final : public tyk::sdk::implements<event, IEvent> {
 public:
  // The creation time is fixed here as a 64-bit FILETIME count, which is UTC in 100-nanosecond
  // steps. It never changes afterwards, which is why GetCreationTime reads it without the lock.
  event() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    created_ = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  }
  // Every setter and getter holds the event's own mutex, so one thread can fill an event while
  // consumers on another read it.
  void Initialize(uint32_t product_code, int32_t category, int32_t type) override {
    std::lock_guard<std::mutex> hold(lock_);
    product_code_ = product_code;
    category_ = category;
    type_ = type;
  }
  void SetPayload(int32_t format, int32_t format_version, const std::vector<uint8_t>& bytes) override {
    std::lock_guard<std::mutex> hold(lock_);
    format_ = format;
    format_version_ = format_version;
    payload_ = bytes;
  }
  // The byte argument is ignored: the event keeps the format and version with an empty payload.
  void SetEmptyPayload(int32_t format, int32_t format_version, const std::vector<uint8_t>&) override {
    SetPayload(format, format_version, {});
  }
  uint32_t GetProductCode() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return product_code_;
  }
  int32_t GetCategory() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return category_;
  }
  int32_t GetType() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return type_;
  }
  // The payload is copied out under the lock, so the caller's vector never shares storage with the
  // event.
  void GetPayload(int32_t& format, int32_t& format_version, std::vector<uint8_t>& bytes) const override {
    std::lock_guard<std::mutex> hold(lock_);
    format = format_;
    format_version = format_version_;
    bytes = payload_;
  }
  uint64_t GetCreationTime() const override { return created_; }

 private:
  mutable std::mutex lock_;
  uint64_t created_ = 0;
  uint32_t product_code_ = 0;
  int32_t category_ = 0;
  int32_t type_ = 0;
  int32_t format_ = 0;
  int32_t format_version_ = 0;
  std::vector<uint8_t> payload_;
};

class manager final : public tyk::sdk::implements<manager, IEventManager> {
 public:
  void SetProductIdentity(const std::shared_ptr<IProductIdentity>& identity) override {
    std::lock_guard<std::mutex> hold(lock_);
    identity_ = identity;
  }
  // Null events are ignored. The consumer list and identity are copied under the lock, and
  // consumers run after it is released. A consumer may therefore add or remove consumers, or send
  // events, without deadlocking; changes take effect from the next send.
  void SendEvent(const std::shared_ptr<IEvent>& sent) override {
    if (!sent) return;
    std::vector<std::shared_ptr<IEventConsumer>> consumers;
    std::shared_ptr<IProductIdentity> identity;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Before Start or after Stop, the event is dropped and only its category is logged.
      if (!started_) {
        log().write("event of category " + std::to_string(sent->GetCategory()) + " dropped: not started");
        return;
      }
      consumers = consumers_;
      identity = identity_;
    }
    for (const auto& consumer : consumers) {
      // A consumer that throws a std::exception is logged and skipped, so the remaining consumers
      // still receive the event.
      try {
        consumer->Consume(sent, identity);
      } catch (const std::exception& e) {
        log().write(std::string("a consumer failed: ") + e.what());
      }
    }
  }
  // Adding the same consumer twice keeps one entry, so it is called once per event.
  void AddConsumer(const std::shared_ptr<IEventConsumer>& consumer) override {
    if (!consumer) return;
    std::lock_guard<std::mutex> hold(lock_);
    if (std::find(consumers_.begin(), consumers_.end(), consumer) == consumers_.end()) consumers_.push_back(consumer);
  }
  void RemoveConsumer(const std::shared_ptr<IEventConsumer>& consumer) override {
    std::shared_ptr<IEventConsumer> removed;  // released after the lock
    std::lock_guard<std::mutex> hold(lock_);
    auto found = std::find(consumers_.begin(), consumers_.end(), consumer);
    if (found == consumers_.end()) return;
    // `removed` is declared before the lock guard, so it is destroyed after the mutex unlocks. If
    // this held the consumer's last reference, its destructor runs outside the lock.
    removed = std::move(*found);
    consumers_.erase(found);
  }
  // Called by the module's Start and Stop. Stop only halts delivery; consumers and identity stay
  // for a later Start.
  void set_started(bool started) {
    std::lock_guard<std::mutex> hold(lock_);
    started_ = started;
  }

 private:
  std::mutex lock_;
  bool started_ = false;
  std::shared_ptr<IProductIdentity> identity_;
  std::vector<std::shared_ptr<IEventConsumer>> consumers_;
};

class hub_module final : public tyk::sdk::implements_module<hub_module, IModule> {
 public:
  void SetLogFile(const std::wstring& path) override { log().set_path(path); }
  void Start() override {
    manager_->set_started(true);
    log().write("started");
  }
  std::shared_ptr<IEventManager> GetEventManager() override { return manager_; }
  void Stop() override {
    manager_->set_started(false);
    log().write("stopped");
  }
  // Each call makes a new, separate event, whether or not the module is started.
  void CreateEvent(std::shared_ptr<IEvent>& made) override { made = std::make_shared<event>(); }

 private:
  std::shared_ptr<manager> manager_ = std::make_shared<manager>();
};

const std::shared_ptr<tyk::sdk::library_lifetime>& lifetime() {
  static const auto object = std::make_shared<tyk::sdk::library_lifetime>();
  return object;
}

// Made once, on the first call, and registered with the library lifetime by its address. Every
// later call returns the same instance.
const std::shared_ptr<hub_module>& module() {
  static const std::shared_ptr<hub_module> object = [] {
    auto created = std::make_shared<hub_module>();
    lifetime()->register_module(tyk::mi::module_key(created.get()));
    return created;
  }();
  return object;
}

}  // namespace

std::shared_ptr<IModule> tyk_event_manager_detail_CreateEventManagerModule() { return module(); }

std::shared_ptr<tyk::mi::IModuleLifetime> tyk_event_manager_detail_GetModuleLifetimeObject() { return lifetime(); }
