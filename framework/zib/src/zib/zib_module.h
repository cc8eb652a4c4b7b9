// The push-notification client: an in-process module through which a component receives
// short notifications that the push servers address to a service id and a user id.
//
//   std::shared_ptr<tyk::zib::engine_if> engine = tyk::zib::detail::zib_module()->get_engine();
//   std::unique_ptr<tyk::zib::client_holder_if, release_deleter> client(engine->create_client());
//   client->register_watcher(id, user_id, [](tyk::zib::service_id, std::vector<char> payload) { ... });
//   client->wait_for_registration(id, 5000);  // optional
//   ...
//   client.reset();  // the deleter calls release()
//
// The engine keeps one TCP connection to a push server while registrations exist. Its
// callbacks run on the engine thread with the engine lock held: they must return quickly
// and never call the client (that throws tyk::exceptions::error). Payloads are
// unauthenticated bytes from the network. The module lives until process end (at-exit
// order 201014), which stops the engine's thread.
#pragma once
#include <memory>

#include "engine.h"
#include "mi/module.h"
#include "tyk/mi/exportable.h"
#include "tyk/mi/module_lifetime.h"

namespace tyk::zib {

class zib_module_intf : public virtual tyk::mi::IModule,
                        public virtual tyk::mi::IExportable,
                        public virtual tyk::mi::InterfaceObjectReference {
 public:
  virtual std::shared_ptr<engine_if> get_engine() = 0;
};

// Made with the configuration, the proxy of Proxy.ini (none when it cannot be used) and
// the message-id storage; its engine's thread starts at once.
class zib_module final : public tyk::mi::Module<zib_module_intf> {
 public:
  zib_module();
  // Marks the engine as shutting down and lets go of it; the engine stops when its last
  // holder lets go.
  ~zib_module() override;

  std::shared_ptr<engine_if> get_engine() override { return engine_; }

 private:
  std::shared_ptr<engine> engine_;
};

namespace detail {

// The process-wide module, made on first use; tyk::lifetime::object_already_destroyed
// after it ended at exit.
std::shared_ptr<zib_module_intf> AcquireZibModule();
std::shared_ptr<tyk::mi::IModuleLifetime> GetModuleLifetimeObject();
// The module of the process (not owning; good until the exit sweep); tyk::exceptions::error
// when it is not available.
zib_module_intf* zib_module();

}  // namespace detail

}  // namespace tyk::zib
