// The event-routing core of tykrouter.dll: the module, its named event routers, the
// request and snowball routers. The module and its routers live until the process ends
// (the library stays mapped: its workers run in it).
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "delivery.h"
#include "registrations.h"
#include "serdes_holders.h"
#include "system_events.h"
#include "tyk/sdk/pinned.h"
#include "tyk/serialization/modules.h"

namespace router {

namespace {

using tyk::sdk::keep;

data_holder make_text(const std::string& text) { return make_holder<tyk::serialization::string_data_t>(text); }

void report(const char* what, const std::string& name, const char* why) {
  std::fprintf(stderr, "tykrouter: %s %s failed: %s\n", what, name.c_str(), why);
}

// The interface versions the objects report, by kind (0: their own), and the count of
// questions.
enum version_slot { module_slot, events_slot, requests_slot, snowballs_slot };
// A slot at zero makes the object report its own interface version.
std::atomic<int> g_reported_versions[4] = {};
std::atomic<int> g_version_queries{0};

int reported_version(version_slot slot, int own) {
  // Every question is counted, including those answered with the object's own version.
  ++g_version_queries;
  int version = g_reported_versions[slot].load();
  return version ? version : own;
}

class event_router final : public tyk::sdk::implements<event_router, IEventRouting> {
 public:
  int interface_version() const override { return reported_version(events_slot, IEventRouting::version); }
  std::shared_ptr<tyk::tasklib::task_queue_ifc> CreateSubscriptionContext() override {
    return make_subscription_queue();
  }

  void Raise(const std::string& name, const data_holder& data, const routing_parameters& parameters,
             const std::shared_ptr<void>&) override {
    // find already returns the registrations in offering order, so queue stores and the direct
    // list both follow that order.
    std::vector<std::shared_ptr<registration>> found = table_.find(name);
    if (found.empty()) return;
    // One shared message serves every delivery of this raise, so the name, data and parameters are
    // copied only once.
    auto message = std::make_shared<const event_message>(event_message{name, data, parameters});
    std::vector<std::shared_ptr<registration>> direct;
    for (auto& r : found) {
      if (!r->queue) {
        direct.push_back(std::move(r));
        continue;
      }
      // The task holds the registration alive until it runs, but call_scope still skips it if it
      // has ended by then.
      deliver_through(r->queue, name, [r, message] { call(*r, *message); });
    }
    if (!direct.empty())
      workers().post([direct = std::move(direct), message] {
        for (const auto& r : direct) call(*r, *message);
      });
  }

  void Subscribe(registration_handle& handle, const std::shared_ptr<tyk::tasklib::task_queue_ifc>& queue,
                 const std::string& name, event_filter filter, event_handler handler,
                 const std::string& owner) override {
    // Every subscription gets priority 0, so subscriptions are ordered as exact before prefix,
    // then longer prefix, then older.
    auto r = std::make_shared<registration>(name, 0, owner);
    r->on_event = std::move(handler);
    r->filter = std::move(filter);
    r->queue = queue;
    handle = table_.add(std::move(r));
  }

 private:
  struct event_message {
    std::string name;
    data_holder data;
    routing_parameters parameters;
  };

  static void call(registration& r, const event_message& m) {
    call_scope scope(r);
    // A registration that has ended, or has no event handler, is skipped without error.
    if (!scope || !r.on_event) return;
    try {
      // The filter runs inside the try, so its exceptions are reported just as the handler's are.
      if (r.filter && !r.filter(m.name, m.parameters)) return;
      r.on_event(m.name, m.data, m.parameters);
    } catch (const std::exception& e) {
      report("event handler of", m.name, e.what());
    } catch (...) {
      report("event handler of", m.name, "not a standard exception");
    }
  }

  table table_;
};

class event_routers {
 public:
  std::shared_ptr<event_router> get(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    // The first request for a name creates its router; later ones, including "" for the default
    // router, return the same object, and routers are never removed.
    std::shared_ptr<event_router>& r = routers_[name];
    if (!r) r = std::make_shared<event_router>();
    return r;
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<event_router>> routers_;
};

event_routers& named_routers() {
  // Never destroyed, so the routers outlive static teardown, as the worker jobs that use them may.
  static auto* routers = new event_routers;
  return *routers;
}

class request_router final : public tyk::sdk::implements<request_router, IRequestRouting> {
 public:
  int interface_version() const override { return reported_version(requests_slot, IRequestRouting::version); }
  bool Send(const std::string& name, const data_holder& input, mutable_data_holder& output,
            mutable_data_holder& error, const routing_parameters& parameters) override {
    // Handlers are tried in offering order; one that returns false, or has ended, passes the
    // request to the next.
    for (const auto& r : table_.find(name)) {
      call_scope scope(*r);
      if (!scope || !r->on_request) continue;
      // Each handler writes into fresh holders, so output from a handler that declines never
      // reaches the caller. A handler's exception is not caught here and reaches the sender.
      mutable_data_holder out, err;
      if (!r->on_request(name, input, out, err, parameters)) continue;
      // The caller's holders change only when a handler takes the request; with none, they stay as
      // they were.
      output = std::move(out);
      error = std::move(err);
      return true;
    }
    return false;
  }

  // After the handler is added, the name is raised as text on the default router with
  // request_handler_registered_event.
  void Register(registration_handle& handle, const std::string& name, int32_t priority, request_handler handler,
                const std::string& owner) override {
    auto r = std::make_shared<registration>(name, priority, owner);
    r->on_request = std::move(handler);
    handle = table_.add(std::move(r));
    // Waiting senders look again.
    named_routers().get("")->Raise(request_handler_registered_event, make_text(name), {}, {});
  }

 private:
  table table_;
};

class snowball_router final : public tyk::sdk::implements<snowball_router, ISnowballRouting> {
 public:
  int interface_version() const override { return reported_version(snowballs_slot, ISnowballRouting::version); }
  bool Send(const std::string& name, const data_holder& data, mutable_data_holder& first, mutable_data_holder& second,
            const routing_parameters& parameters) override {
    bool handled = false;
    // Unlike requests, every matching handler runs, in offering order, each seeing what the
    // earlier ones wrote to first and second.
    for (const auto& r : table_.find(name)) {
      call_scope scope(*r);
      if (!scope || !r->on_snowball) continue;
      r->on_snowball(name, data, first, second, parameters);
      handled = true;
    }
    // True when at least one handler ran, even if it changed nothing.
    return handled;
  }

  void Register(registration_handle& handle, const std::string& name, snowball_handler handler,
                const std::string& owner) override {
    auto r = std::make_shared<registration>(name, 0, owner);
    r->on_snowball = std::move(handler);
    handle = table_.add(std::move(r));
  }

 private:
  table table_;
};

std::atomic<int> g_rpc_created{0};
std::atomic<int> g_rpc_destroyed{0};

class routing_module final : public tyk::sdk::implements_module<routing_module, IModule> {
 public:
  int interface_version() const override { return reported_version(module_slot, IModule::version); }
  void RpcServiceCreated() override { ++g_rpc_created; }
  void RpcServiceDestroyed() override { ++g_rpc_destroyed; }
  void GetEventRouting(std::shared_ptr<IEventRouting>& router) override { router = named_routers().get(""); }
  void GetNamedEventRouting(std::shared_ptr<IEventRouting>& router, const std::string& name) override {
    router = named_routers().get(name);
  }
  void GetRequestRouting(std::shared_ptr<IRequestRouting>& router) override { router = requests_; }
  void GetSnowballRouting(std::shared_ptr<ISnowballRouting>& router) override { router = snowballs_; }

 private:
  std::shared_ptr<request_router> requests_ = std::make_shared<request_router>();
  std::shared_ptr<snowball_router> snowballs_ = std::make_shared<snowball_router>();
};

const std::shared_ptr<tyk::sdk::library_lifetime>& lifetime() {
  static const auto& object = keep(std::make_shared<tyk::sdk::library_lifetime>());
  return object;
}

const std::shared_ptr<routing_module>& the_module() {
  const auto& module = tyk::sdk::pinned_module<routing_module>(lifetime());
  // The static initializer runs once, so the machine's events are followed from the first call
  // only. Raised events go to the default router.
  static const bool following = [&module] {
    std::shared_ptr<IRequestRouting> requests;
    module->GetRequestRouting(requests);
    start_system_events(
        [](const std::string& name, const data_holder& data) { named_routers().get("")->Raise(name, data, {}, {}); },
        requests);
    return true;
  }();
  (void)following;
  return module;
}

}  // namespace

std::shared_ptr<tyk::serialization::IDataHolder> make_data_holder(const char* type_name) {
  using create_function = decltype(&::tyk_serialization_detail_bin_ser_CreateBinSerializationModule);
  // The factory is looked up once; a failed load is printed once and cached, so later calls return
  // empty without trying again.
  static create_function create = [] {
    HMODULE library = LoadLibraryW(L"tykserdes.dll");
    auto found = library ? reinterpret_cast<create_function>(
                               GetProcAddress(library, "tyk_serialization_detail_bin_ser_CreateBinSerializationModule"))
                         : nullptr;
    if (!found) std::fprintf(stderr, "tykrouter: the serialization module cannot be loaded\n");
    return found;
  }();
  if (!create) return {};
  // Each call makes a new serialization module through the factory; an empty module gives an empty
  // holder.
  std::shared_ptr<tyk::serialization::IBinSerializationModule> module = create();
  if (!module) return {};
  std::shared_ptr<tyk::serialization::IDataHolder> holder;
  module->CreateDataHolder(holder, type_name);
  return holder;
}

}  // namespace router

std::shared_ptr<tyk::event_routing::IModule> tyk_event_routing_detail_CreateModule() { return router::the_module(); }

std::shared_ptr<tyk::mi::IModuleLifetime> tyk_event_routing_detail_GetModuleLifetimeObject() {
  return router::lifetime();
}

void tyk_event_routing_rpc_service_counts(int* created, int* destroyed) {
  // Either pointer may be null, and that count is then skipped.
  if (created) *created = router::g_rpc_created.load();
  if (destroyed) *destroyed = router::g_rpc_destroyed.load();
}

void tyk_event_routing_report_versions(int module, int events, int requests, int snowballs) {
  int versions[] = {module, events, requests, snowballs};
  // All four slots are set at once; zero puts a kind back to its own version.
  for (int slot = 0; slot < 4; ++slot) router::g_reported_versions[slot] = versions[slot];
}

int tyk_event_routing_version_queries() { return router::g_version_queries.load(); }
