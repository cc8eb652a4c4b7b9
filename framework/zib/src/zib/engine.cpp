#include "engine.h"

#include <windows.h>

#include <atomic>
#include <chrono>

namespace tyk::zib {

namespace detail {

namespace {

using exceptions::shutdown;

// A client: owns itself from create_client until release.
class client_holder final : public client_holder_if {
 public:
  explicit client_holder(engine_state& state) : state_(&state) {}

  void adopt(std::shared_ptr<client_holder> self) { self_ = std::move(self); }

  void register_watcher(service_id id, const std::vector<char>& user_id, notification_callback callback) override {
    check_usable();
    std::lock_guard hold(state_->lock());
    state_->table().add(id, user_id, owner_, std::move(callback));
  }

  bool wait_for_registration(service_id id, int timeout) override {
    check_usable();
    const std::string text = to_string(id);
    std::unique_lock hold(state_->lock());
    if (owner_.canceled) {
      log(0, "service id %s: canceled", text.c_str());
      throw tyk::zib::exceptions::canceled();
    }
    completion record;
    if (!state_->table().check_sync_wait(id, record)) return true;
    const auto done = [&record] { return record.done; };
    if (timeout < 0) {
      record.cv.wait(hold, done);
    } else if (!record.cv.wait_for(hold, std::chrono::milliseconds(timeout), done)) {
      state_->table().detach_waiter(id, record);
      log(0, "service id %s: waiting for registration timeouted", text.c_str());
      return false;
    }
    if (record.error) {
      log(0, "service id %s: registration failed", text.c_str());
      std::rethrow_exception(record.error);
    }
    log(0, "service id %s: registration finished", text.c_str());
    return true;
  }

  void register_connection_watcher(connection_callback callback) override {
    check_usable();
    std::lock_guard hold(state_->lock());
    state_->register_connection_watcher(std::move(callback), owner_);
  }

  std::shared_ptr<client_holder_if> shared_self() override {
    std::lock_guard hold(self_lock_);
    return self_;
  }

  void release() override {
    if (inside_callback()) throw tyk::exceptions::error("ZIB client called from inside its callback");
    if (released_.exchange(true)) return;
    {
      std::lock_guard hold(state_->lock());
      owner_.canceled = true;
      state_->table().cancel(owner_);
      if (owner_.watchers != 0) state_->remove_watchers(owner_);
    }
    std::shared_ptr<client_holder> self;
    {
      std::lock_guard hold(self_lock_);
      self = std::move(self_);
    }
    // The object may go with this reference: nothing touches it afterwards.
  }

 private:
  // The engine lock is not recursive, and a released client may have outlived its engine.
  void check_usable() const {
    if (inside_callback()) throw tyk::exceptions::error("ZIB client called from inside its callback");
    if (released_) throw tyk::zib::exceptions::canceled();
  }

  std::mutex self_lock_;
  std::shared_ptr<client_holder> self_;
  client_owner owner_;
  std::atomic<bool> released_{false};
  engine_state* state_;
};

}  // namespace

engine_state::engine_state(std::shared_ptr<config_if> config, std::shared_ptr<proxy_if> proxy,
                           std::shared_ptr<storage_if> storage)
    : config_(std::move(config)),
      proxy_(std::move(proxy)),
      storage_(std::move(storage)),
      timeouts_(config_),
      finder_(config_, proxy_, stop_),
      table_(lock_, storage_) {
  thread_ = std::thread([this] { run_engine(); });
}

engine_state::~engine_state() {
  stop_.raise();
  if (thread_.joinable()) thread_.join();
}

void engine_state::register_connection_watcher(connection_callback callback, client_owner& owner) {
  if (owner.canceled) throw tyk::zib::exceptions::canceled();
  watchers_.push_back({std::move(callback), &owner});
  ++owner.watchers;
  log(0, "registering connection watcher: connected is %i", connected_ ? 1 : 0);
  callback_scope scope;
  watchers_.back().callback(connected_);
}

void engine_state::remove_watchers(client_owner& owner) {
  for (auto it = watchers_.begin(); it != watchers_.end() && owner.watchers > 0;) {
    if (it->owner == &owner) {
      it = watchers_.erase(it);
      --owner.watchers;
    } else {
      ++it;
    }
  }
}

void engine_state::report_connection(bool up) {
  log(0, up ? "connection up callback" : "connection down callback");
  callback_scope scope;
  for (auto& watcher : watchers_) {
    try {
      watcher.callback(up);
    } catch (const std::exception& e) {
      log(7, up ? "callback report connection establishment threw exception! %s"
                : "callback report connection loss threw exception! %s",
          e.what());
    }
  }
}

void engine_state::run_engine() {
  for (;;) {
    try {
      run_cycle();
    } catch (const shutdown&) {
      log(2, "shutting down");
      table_.fail_all(std::current_exception());
      return;
    } catch (const std::exception& e) {
      log(7, "fatal error; background thread dying: %s", e.what());
      table_.fail_all(std::current_exception());
      return;
    }
  }
}

void engine_state::run_cycle() {
  table_.clear_last_error();
  try {
    signal_waiter waiter;
    waiter.subscribe(table_.have_registrations());
    waiter.subscribe(stop_);
    waiter.wait();
    if (stop_.is_set()) throw shutdown();
  } catch (const std::exception& e) {
    log(2, "failed to wait for registrations: %s", e.what());
    table_.fail_all(std::current_exception());
    wait_before_retry(ewait);
    return;
  }
  log(2, "initiating process of connecting to ZIB server");
  try {
    timeouts_.refresh();
  } catch (const std::exception& e) {
    log(2, "failed to refresh timeouts: %s", e.what());
  }
  std::vector<std::string> servers;
  try {
    servers = finder_.find();
  } catch (const std::exception& e) {
    log(2, "failed to find zib servers: %s", e.what());
    table_.fail_all(std::current_exception());
    wait_before_retry(ewait);
    return;
  }
  std::shared_ptr<conn_holder> connection;
  try {
    connection = connect_to_servers(servers);
  } catch (const std::exception& e) {
    log(2, "connect error: %s", e.what());
    table_.fail_all(std::current_exception());
    wait_before_retry(ewait);
    return;
  }
  if (!connection) {
    log(2, "failed to connect to all servers");
    table_.fail_all(std::make_exception_ptr(tyk::exceptions::error("failed to connect to all servers")));
    wait_before_retry(retry);
    return;
  }
  log(2, "connection active");
  try {
    run_connection(connection);
  } catch (const std::exception& e) {
    // Closed now: the server is not held through the wait.
    connection.reset();
    log(2, "connection no longer usable: %s", e.what());
    wait_before_retry(rwait);
    return;
  }
  log(2, "gracefully disconnected");
}

void engine_state::wait_before_retry(timeout_key key) {
  signal_waiter waiter;
  waiter.subscribe(stop_);
  waiter.wait(timeouts_.get(key));
  if (stop_.is_set()) throw shutdown();
}

std::shared_ptr<conn_holder> engine_state::connect_to_servers(const std::vector<std::string>& servers) {
  const char* via = proxy_ ? " via proxy" : "";
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i != 0) wait_before_retry(cwait);
    try {
      return connect_to(servers[i]);
    } catch (const tyk::exceptions::error& e) {
      log(0, "failed to connect to %s%s: %s", servers[i].c_str(), via, e.what());
    } catch (const std::exception& e) {
      log(0, "failed to connect to %s%s (%s)", servers[i].c_str(), via, e.what());
      table_.fail_all(std::current_exception());
    }
  }
  return nullptr;
}

std::shared_ptr<conn_holder> engine_state::connect_to(const std::string& server) {
  const size_t colon = server.find(':');
  if (colon == std::string::npos) throw tyk::exceptions::error("wrong server format");
  const std::string digits = server.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(digits) >= 65536)
    throw tyk::exceptions::error("wrong port format");
  const auto port = static_cast<uint16_t>(std::stoul(digits));
  const std::string host = server.substr(0, colon);
  const DWORD limit = timeouts_.get(ctimeout);

  std::unique_ptr<socket_if> socket;
  if (proxy_) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    socket = open_tunnel(host, port, *proxy_, [&] {
      if (std::chrono::steady_clock::now() > deadline) throw tyk::exceptions::error("connection timeout");
      if (stop_.is_set()) throw shutdown();
    });
  } else {
    socket = connect_direct(host, port, limit, stop_);
  }
  auto connection = std::make_shared<conn_holder>(std::move(socket), stop_);
  const ULONG time = timeouts_.get(kainterval), interval = timeouts_.get(karetry);
  enable_keepalive(connection->handle, time, interval);
  // Keep-alive finds a dead peer, not a silent one: the connection bounds its own waits.
  connection->idle_limit = idle_limit(time, interval);
  return connection;
}

void engine_state::run_connection(const std::shared_ptr<conn_holder>& connection) {
  {
    std::lock_guard hold(lock_);
    connected_ = true;
    report_connection(true);
  }
  try {
    table_.start_connection(connection);
  } catch (...) {
    std::lock_guard hold(lock_);
    report_connection(false);
    connected_ = false;
    throw;
  }
  std::lock_guard hold(lock_);
  report_connection(false);
  connected_ = false;
}

}  // namespace detail

engine::engine(std::shared_ptr<config_if> config, std::shared_ptr<proxy_if> proxy, std::shared_ptr<storage_if> storage)
    : state_(std::move(config), std::move(proxy), std::move(storage)) {}

client_holder_if* engine::create_client() {
  auto client = std::make_shared<detail::client_holder>(state_);
  client->adopt(client);
  return client.get();
}

}  // namespace tyk::zib
