// The event-routing RPC module of tykrouterrpc.dll: endpoints of this process (listening
// sockets in <root>/run/rpc), links to other processes' endpoints, forwarding rules and
// the delivery of what arrives to the process's routers. The module lives until the
// process ends.
#include <sys/stat.h>
#include <unistd.h>

#include <rpc.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/machine/text.h"
#include "local.h"
#include "rpc_log.h"
#include "transport.h"
#include "tyk/event_routing/rpc.h"
#include "tyk/sdk/pinned.h"

namespace rpcx {

namespace {

using namespace tyk::event_routing::rpc;
namespace er = tyk::event_routing;

constexpr std::chrono::seconds kReplyTimeout(120);
constexpr int32_t kForwardingPriority = -1000;

using tyk::sdk::keep;

bool name_matches(const std::string& pattern, const std::string& name) {
  if (!pattern.empty() && pattern.back() == '*') return name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == name;
}

std::string utf8(const std::wstring& text) { return kq::text::to_utf8(text); }

// The socket name of an endpoint: its name, with ":<session>" for a per-session one.
std::string address_of(const endpoint_descr& descr, uint32_t number) {
  std::string name = utf8(descr.name);
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    throw std::runtime_error("'" + name + "' is no endpoint name");
  return descr.kind == 1 ? name + ":" + std::to_string(number) : name;
}

std::string endpoints_folder() { return kq::machine::root() + "/run/rpc"; }
std::string socket_path(const std::string& address) { return endpoints_folder() + "/" + address; }

// The folder of the machine's endpoints, owner-only.
void make_endpoints_folder() {
  std::string folder = endpoints_folder();
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  ::chmod(folder.c_str(), 0700);
}

void raise(const std::string& router, const char* event, const std::string& name) {
  try {
    event_router(router)->Raise(event, text_holder(name), {}, {});
  } catch (const std::exception& e) {
    rpc_log(std::string(event) + " not raised: " + e.what());
  }
}

routing_parameters parameters_of(const frame& f) {
  routing_parameters parameters;
  for (const wire_parameter& p : f.parameters) parameters[p.key] = {p.number, p.text};
  return parameters;
}

// A holder of what arrived that keeps the message's share of the receive budget for as
// long as any copy of it lives (in a router's queue, in a handler).
mutable_data_holder held(mutable_data_holder holder, const budget_hold& hold) {
  if (!holder) return holder;
  struct both {
    mutable_data_holder holder;
    budget_hold hold;
  };
  auto owner = std::make_shared<both>(both{holder, hold});
  return mutable_data_holder(owner, owner->holder.get());
}

void put_parameters(frame& f, const routing_parameters& parameters) {
  for (const auto& [key, value] : parameters) f.parameters.push_back({key, value.number, value.text});
}

// The local RPC string binding of an endpoint's address (rpcrt4's composition).
std::string binding_of(const endpoint_descr& descr, const std::string& address) {
  std::wstring object;
  UUID uuid = descr.uuid;
  RPC_STATUS status = RPC_S_OK;
  if (!UuidIsNil(&uuid, &status)) {
    RPC_WSTR text = nullptr;
    if (UuidToStringW(&uuid, &text) == RPC_S_OK && text) object = text;
    RpcStringFreeW(&text);
  }
  std::wstring endpoint = kq::text::from_utf8(address);
  RPC_WSTR binding = nullptr;
  if (RpcStringBindingComposeW(object.empty() ? nullptr : object.data(), const_cast<RPC_WSTR>(L"ncalrpc"), nullptr,
                               endpoint.data(), nullptr, &binding) != RPC_S_OK)
    return {};
  std::string text = utf8(binding);
  RpcStringFreeW(&binding);
  return text;
}

// What the receiver states about a message: where it arrived and who sent it. Whatever
// the sender put under these names is replaced.
routing_parameters arrived_parameters(const frame& f, const std::string& receiver, const std::string& receiver_id,
                                      const peer_identity& peer, const std::string& peer_endpoint) {
  routing_parameters parameters = parameters_of(f);
  for (auto it = parameters.begin(); it != parameters.end();)
    it = it->first.rfind("rpc_caller_", 0) == 0 ? parameters.erase(it) : std::next(it);
  parameters[receiver_endpoint_parameter] = {0, receiver};
  parameters[receiver_endpoint_id_parameter] = {0, receiver_id};
  parameters[caller_pid_parameter] = {peer.pid, ""};
  parameters[caller_session_parameter] = {static_cast<int64_t>(peer.session), ""};
  parameters[caller_user_parameter] = {0, peer.user_sid};
  parameters[caller_elevated_parameter] = {peer.elevated ? 1 : 0, ""};
  parameters[caller_endpoint_parameter] = {0, peer_endpoint};
  return parameters;
}

// --- links to other endpoints -------------------------------------------------------

class links {
 public:
  std::shared_ptr<link> to(const std::string& address, const std::string& sender) {
    std::string path = socket_path(address);
    std::lock_guard<std::mutex> hold(lock_);
    std::shared_ptr<link>& slot = links_[path + '\n' + sender];
    if (!slot)
      slot = open_link(path, sender,
                       {[address] { raise({}, er::endpoint_connected_event, address); },
                        [address] { raise({}, er::endpoint_disconnected_event, address); }});
    return slot;
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<link>> links_;
};

links& all_links() {
  static auto* made = new links;
  return *made;
}

frame message(kind k, const std::string& address, const std::string& name, const routing_parameters& parameters) {
  frame f;
  f.kind = k;
  f.address = address;
  f.name = name;
  put_parameters(f, parameters);
  return f;
}

void send_event(const std::string& sender, const std::string& address, const std::string& name, const data_holder& data,
                const routing_parameters& parameters) {
  frame f = message(kind::event, address, name, parameters);
  try {
    f.holders.push_back(to_wire(data));
  } catch (const std::exception& e) {
    rpc_log(address + ": event " + name + " not sent: " + e.what());
    return;
  }
  all_links().to(address, sender)->post(std::move(f));
}

// The reply's status: processed, not processed (false) or a failure (thrown).
bool reply_status(const std::optional<frame>& reply) {
  if (!reply || reply->status == status::not_processed) return false;
  if (reply->status == status::failed) throw std::runtime_error(reply->name);
  return reply->status == status::processed;
}

bool send_request(const std::string& sender, const std::string& address, const std::string& name,
                  const data_holder& data, mutable_data_holder& output, mutable_data_holder& error,
                  const routing_parameters& parameters) {
  frame f = message(kind::request, address, name, parameters);
  f.holders.push_back(to_wire(data));
  std::optional<frame> reply = all_links().to(address, sender)->call(std::move(f), kReplyTimeout);
  if (!reply_status(reply)) return false;
  output = reply->holders.size() > 0 ? from_wire(reply->holders[0]) : nullptr;
  error = reply->holders.size() > 1 ? from_wire(reply->holders[1]) : nullptr;
  return true;
}

bool send_snowball(const std::string& sender, const std::string& address, const std::string& name,
                   const data_holder& data, mutable_data_holder& first, mutable_data_holder& second,
                   const routing_parameters& parameters) {
  frame f = message(kind::snowball, address, name, parameters);
  f.holders = {to_wire(data), to_wire(first), to_wire(second)};
  std::optional<frame> reply = all_links().to(address, sender)->call(std::move(f), kReplyTimeout);
  if (!reply_status(reply)) return false;
  first = reply->holders.size() > 0 ? from_wire(reply->holders[0]) : nullptr;
  second = reply->holders.size() > 1 ? from_wire(reply->holders[1]) : nullptr;
  return true;
}

// --- forwarding rules ---------------------------------------------------------------

// The process's own notifications of a name pattern, sent to a target.
class rule {
 public:
  rule(const std::string& pattern, const endpoint_descr& target, notification_filter filter, const std::string& sender) {
    auto addresses = [target, filter = std::move(filter)](notification_type kind, const std::string& name,
                                                          const routing_parameters& parameters) {
      std::vector<std::string> out;
      if (!filter) return out;
      for (uint32_t number : filter(kind, name, parameters)) out.push_back(address_of(target, number));
      return out;
    };
    // Through a queue: events leave in the order they were raised.
    std::shared_ptr<IEventRouting> events = event_router();
    events->Subscribe(
        event_, events->CreateSubscriptionContext(), pattern, {},
        [addresses, sender](const std::string& name, const data_holder& data, const routing_parameters& parameters) {
          for (const std::string& address : addresses(event_notification, name, parameters))
            send_event(sender, address, name, data, parameters);
        },
        "tykrouterrpc forwarding");
    request_router()->Register(
        request_, pattern, kForwardingPriority,
        [addresses, sender](const std::string& name, const data_holder& data, mutable_data_holder& output,
                            mutable_data_holder& error, const routing_parameters& parameters) {
          for (const std::string& address : addresses(request_notification, name, parameters))
            if (send_request(sender, address, name, data, output, error, parameters)) return true;
          return false;
        },
        "tykrouterrpc forwarding");
    snowball_router()->Register(
        snowball_, pattern,
        [addresses, sender](const std::string& name, const data_holder& data, mutable_data_holder& first,
                            mutable_data_holder& second, const routing_parameters& parameters) {
          for (const std::string& address : addresses(snowball_notification, name, parameters))
            send_snowball(sender, address, name, data, first, second, parameters);
        },
        "tykrouterrpc forwarding");
  }

 private:
  registration_handle event_, request_, snowball_;
};

// Rules by pattern and target; a new rule of both replaces the old one.
class rule_set {
 public:
  void set(const std::string& pattern, const endpoint_descr& target, notification_filter filter,
           const std::string& sender) {
    auto made = std::make_shared<rule>(pattern, target, std::move(filter), sender);
    std::shared_ptr<rule> replaced;
    std::lock_guard<std::mutex> hold(lock_);
    std::string key = pattern + '\n' + utf8(target.name) + '\n' + std::to_string(target.kind);
    replaced = std::move(rules_[key]);
    rules_[key] = std::move(made);
  }
  void clear() {
    std::map<std::string, std::shared_ptr<rule>> dropped;
    std::lock_guard<std::mutex> hold(lock_);
    dropped.swap(rules_);
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<rule>> rules_;
};

// --- endpoints ---------------------------------------------------------------------

class endpoint final : public tyk::sdk::implements<endpoint, IRpcEndpoint>, public std::enable_shared_from_this<endpoint> {
 public:
  // A listening endpoint, or the default one (no descriptor).
  endpoint(endpoint_descr descr, std::string address, accept_filter accept)
      : descr_(std::move(descr)),
        name_(utf8(descr_.name)),
        address_(std::move(address)),
        binding_(address_.empty() ? std::string() : binding_of(descr_, address_)),
        accept_(std::move(accept)) {}

  void AddEventPattern(const std::string& pattern) override {
    std::lock_guard<std::mutex> hold(lock_);
    event_patterns_.push_back(pattern);
  }
  void AddRequestPattern(const std::string& pattern) override {
    std::lock_guard<std::mutex> hold(lock_);
    request_patterns_.push_back(pattern);
  }
  void SetNotificationFilter(const std::string& pattern, endpoint_descr target, notification_filter filter) override {
    rules_.set(pattern, target, std::move(filter), name_);
  }
  void Open() override {
    if (address_.empty()) return;
    listen();
    raise(adhoc_router_name, endpoint_initialized_event, name_);
  }
  void SendEvent(const endpoint_descr& target, uint32_t number, const std::string& name, const data_holder& data,
                 const routing_parameters& parameters) override {
    send_event(name_, address_of(target, number), name, data, parameters);
  }
  bool SendRequest(const endpoint_descr& target, uint32_t number, const std::string& name, const data_holder& data,
                   mutable_data_holder& output, mutable_data_holder& error,
                   const routing_parameters& parameters) override {
    return send_request(name_, address_of(target, number), name, data, output, error, parameters);
  }
  void SendSnowball(const endpoint_descr& target, uint32_t number, const std::string& name, const data_holder& data,
                    mutable_data_holder& first, mutable_data_holder& second,
                    const routing_parameters& parameters) override {
    send_snowball(name_, address_of(target, number), name, data, first, second, parameters);
  }

  // Listens unless it does; throws what listen_at throws.
  void listen() {
    std::lock_guard<std::mutex> hold(listen_lock_);
    if (listener_) return;
    std::weak_ptr<endpoint> weak = weak_from_this();
    listener_callbacks callbacks;
    callbacks.accept = [weak](const peer_identity& peer) {
      auto self = weak.lock();
      return self && (!self->accept_ || self->accept_(peer.session));
    };
    callbacks.opened = [weak](const std::shared_ptr<server_session>& s) {
      if (auto self = weak.lock()) raise({}, er::endpoint_connected_event, self->peer_name(*s));
    };
    callbacks.closed = [weak](const std::shared_ptr<server_session>& s) {
      if (auto self = weak.lock()) raise({}, er::endpoint_disconnected_event, self->peer_name(*s));
    };
    callbacks.message = [weak](const std::shared_ptr<server_session>& s, frame&& f, budget_hold hold) {
      if (auto self = weak.lock()) self->arrived(s, std::move(f), std::move(hold));
    };
    listener_ = listen_at(socket_path(address_), std::move(callbacks));
  }

  void stop() {
    std::shared_ptr<listener> stopped;
    {
      std::lock_guard<std::mutex> hold(listen_lock_);
      stopped = std::move(listener_);
    }
    if (stopped) stopped->close();
    rules_.clear();
  }

  const std::string& address() const { return address_; }
  const std::string& name() const { return name_; }

 private:
  std::string peer_name(const server_session& s) const { return s.peer_endpoint().empty() ? name_ : s.peer_endpoint(); }

  bool accepts(const std::vector<std::string>& patterns, const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    if (patterns.empty()) return true;
    for (const std::string& pattern : patterns)
      if (name_matches(pattern, name)) return true;
    return false;
  }

  // In the I/O strand: events go to the router at once (it delivers them elsewhere);
  // requests and snowballs run as jobs of the transport (on the thread that read them)
  // and are answered from there, or at once "busy" when the endpoint holds as many as it
  // may.
  void arrived(const std::shared_ptr<server_session>& s, frame&& f, budget_hold hold) {
    routing_parameters parameters = arrived_parameters(f, name_, binding_, s->peer(), s->peer_endpoint());
    if (f.kind == kind::event) {
      if (!accepts(event_patterns_, f.name)) return;
      // The default router carries it to the process's subscribers; "rpc_adhoc" to those
      // that listen to what the process's endpoints receive, except names of the module's
      // own endpoint events, which only the module raises there.
      data_holder data = f.holders.empty() ? nullptr : held(from_wire(f.holders[0]), hold);
      bool own_name = f.name.rfind("event_routing.rpc.", 0) == 0;
      for (const char* router : {"", adhoc_router_name}) {
        if (own_name && *router) continue;
        try {
          event_router(router)->Raise(f.name, data, parameters, {});
        } catch (const std::exception& e) {
          rpc_log(address_ + ": event " + f.name + " not delivered: " + e.what());
        }
      }
      return;
    }
    frame reply;
    reply.kind = f.kind == kind::request ? kind::reply : kind::snowball_reply;
    reply.id = f.id;
    if (!accepts(request_patterns_, f.name)) {
      reply.status = status::not_processed;
      s->send(std::move(reply));
      return;
    }
    if (requests_.load() >= max_requests_per_endpoint) {
      if (!busy_.exchange(true))
        rpc_log(address_ + ": busy, " + std::to_string(max_requests_per_endpoint) + " requests waiting or running");
      reply.status = status::failed;
      reply.name = "busy: the endpoint " + name_ + " holds " + std::to_string(max_requests_per_endpoint) + " requests";
      s->send(std::move(reply));
      return;
    }
    ++requests_;
    auto incoming = std::make_shared<frame>(std::move(f));
    auto self = shared_from_this();
    run_job([self, s, incoming, hold, reply = std::move(reply), parameters = std::move(parameters)]() mutable {
      struct done {
        endpoint& e;
        ~done() {
          if (--e.requests_ == 0) e.busy_ = false;
        }
      } count{*self};
      try {
        auto wire = [&](size_t i) {
          return incoming->holders.size() > i ? held(from_wire(incoming->holders[i]), hold) : nullptr;
        };
        if (incoming->kind == kind::request) {
          mutable_data_holder output, error;
          bool taken = request_router()->Send(incoming->name, wire(0), output, error, parameters);
          reply.status = taken ? status::processed : status::not_processed;
          if (taken) reply.holders = {to_wire(output), to_wire(error)};
        } else {
          mutable_data_holder first = wire(1), second = wire(2);
          bool taken = snowball_router()->Send(incoming->name, wire(0), first, second, parameters);
          reply.status = taken ? status::processed : status::not_processed;
          reply.holders = {to_wire(first), to_wire(second)};
        }
      } catch (const std::exception& e) {
        reply.status = status::failed;
        reply.holders.clear();
        reply.name = e.what();
      } catch (...) {
        reply.status = status::failed;
        reply.holders.clear();
        reply.name = "the handler threw something that is no standard exception";
      }
      s->answer(std::move(reply));
    });
  }

  endpoint_descr descr_;
  std::string name_;
  std::string address_;  // empty: the default endpoint
  std::string binding_;  // the endpoint's id for "rpc_receiver_endpoint_id"
  accept_filter accept_;
  std::mutex lock_;
  std::vector<std::string> event_patterns_;
  std::vector<std::string> request_patterns_;
  std::mutex listen_lock_;
  std::shared_ptr<listener> listener_;
  rule_set rules_;
  std::atomic<int> requests_{0};   // waiting or running
  std::atomic<bool> busy_{false};  // turned requests away since it last ran dry
};

class session_endpoints final : public tyk::sdk::implements<session_endpoints, IEndpoints> {
 public:
  void ConnectSessionEndpoint(const std::string& filter, const endpoint_descr& descr,
                              notification_filter target_sessions) override {
    rules_.set(filter, descr, std::move(target_sessions), {});
  }
  endpoint_descr GetServiceEndpoint() override {
    std::lock_guard<std::mutex> hold(lock_);
    return service_;
  }
  // The first one-endpoint endpoint made becomes the service endpoint.
  void endpoint_made(const endpoint_descr& descr) {
    std::lock_guard<std::mutex> hold(lock_);
    if (service_.name.empty() && descr.kind == 0) service_ = descr;
  }
  void clear() {
    rules_.clear();
    std::lock_guard<std::mutex> hold(lock_);
    service_ = {};
  }

 private:
  rule_set rules_;
  std::mutex lock_;
  endpoint_descr service_;
};

class rpc_module final : public tyk::sdk::implements_module<rpc_module, tyk::event_routing::rpc::IModule> {
 public:
  std::shared_ptr<IRpcEndpoint> GetDefaultEndpoint() override {
    prepare();
    return default_endpoint_;
  }

  void CreateEndpoint(std::shared_ptr<IRpcEndpoint>& out, const endpoint_descr& descr, uint32_t, uint32_t, uint32_t,
                      accept_filter accept, std::function<void()>) override {
    prepare();
    std::string address = address_of(descr, kq::machine::self_process().session);
    std::shared_ptr<endpoint> made;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto found = endpoints_.find(address);
      if (found != endpoints_.end()) {
        out = found->second;
        return;
      }
      made = std::make_shared<endpoint>(descr, address, std::move(accept));
      made->listen();
      endpoints_[address] = made;
      own_addresses_.insert(address);
    }
    out = made;
    sessions_->endpoint_made(descr);
    raise(adhoc_router_name, endpoint_created_event, made->name());
    raise(adhoc_router_name, endpoint_initialized_event, made->name());
  }

  void CloseEndpoints() override {
    std::map<std::string, std::shared_ptr<endpoint>> closing;
    {
      std::lock_guard<std::mutex> hold(lock_);
      closing.swap(endpoints_);
      own_addresses_.clear();
    }
    for (auto& [address, e] : closing) e->stop();
    sessions_->clear();
  }

  std::shared_ptr<IEndpoints> GetEndpoints() override { return sessions_; }
  uint32_t GetPublicEndpointContext() override { return 0; }

  bool CreatePublicEndpoint(const endpoint_descr& descr, uint32_t number) override {
    prepare();
    try {
      return can_connect(socket_path(address_of(descr, number)));
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  // The machine this process works on now: its endpoints folder and its watch (again
  // after the process was pointed at another machine).
  void prepare() {
    uint64_t generation = kq::machine::generation();
    std::shared_ptr<folder_watch> old;  // ended after the lock: its end waits for the I/O strand
    std::lock_guard<std::mutex> hold(lock_);
    if (generation == generation_ && watch_) return;
    generation_ = generation;
    kq::machine::register_self();
    make_endpoints_folder();
    old = std::move(watch_);
    watch_ = watch_folder(endpoints_folder(), [this](const std::string& address) { appeared(address); });
  }

  // Another process's endpoint listens now.
  void appeared(const std::string& address) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (own_addresses_.count(address)) return;
    }
    raise(adhoc_router_name, endpoint_created_event, address);
    raise(adhoc_router_name, endpoint_initialized_event, address);
  }

  std::mutex lock_;
  uint64_t generation_ = 0;
  std::shared_ptr<folder_watch> watch_;
  std::map<std::string, std::shared_ptr<endpoint>> endpoints_;
  std::set<std::string> own_addresses_;
  std::shared_ptr<endpoint> default_endpoint_ = std::make_shared<endpoint>(endpoint_descr{}, std::string(), nullptr);
  std::shared_ptr<session_endpoints> sessions_ = std::make_shared<session_endpoints>();
};

const std::shared_ptr<tyk::sdk::library_lifetime>& lifetime() {
  static const auto& object = keep(std::make_shared<tyk::sdk::library_lifetime>());
  return object;
}

const std::shared_ptr<rpc_module>& the_module() { return tyk::sdk::pinned_module<rpc_module>(lifetime()); }

}  // namespace

}  // namespace rpcx

std::shared_ptr<tyk::event_routing::rpc::IModule> tyk_event_routing_rpc_detail_CreateRpcModule() {
  return rpcx::the_module();
}

std::shared_ptr<tyk::mi::IModuleLifetime> tyk_event_routing_rpc_detail_GetModuleLifetimeObject() {
  return rpcx::lifetime();
}
