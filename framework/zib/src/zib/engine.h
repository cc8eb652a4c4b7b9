// The push engine: one background thread that keeps a connection to a push server while
// registrations exist (wait for them, refresh the time-outs, find the servers, connect,
// run the connection, wait before trying again), the connection watchers, and the client
// objects made from it.
#pragma once
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "discovery.h"
#include "registrations.h"
#include "zib_types.h"

namespace tyk::zib {

class client_if {
 public:
  virtual ~client_if() = default;
  // Adds or replaces the service id's registration; tyk::zib::exceptions::canceled after
  // release, tyk::exceptions::error "service id too long" for a user id over 255 bytes.
  virtual void register_watcher(service_id id, const std::vector<char>& user_id, notification_callback callback) = 0;
  // Waits until the server confirmed the registration (a negative time-out: no limit):
  // true when confirmed, false when the time passed first; rethrows the connection's error.
  virtual bool wait_for_registration(service_id id, int timeout) = 0;
  // Called at once with the connection state, then at each change.
  virtual void register_connection_watcher(connection_callback callback) = 0;
};

class client_holder_if : public client_if {
 public:
  // The client's own reference; empty after release.
  virtual std::shared_ptr<client_holder_if> shared_self() = 0;
  // Cancels the client's registrations and watchers and drops its own reference.
  virtual void release() = 0;
};

class engine_if {
 public:
  virtual ~engine_if() = default;
  // A new client; it owns itself until release(). The caller keeps the engine until every
  // client made from it is released.
  virtual client_holder_if* create_client() = 0;
};

namespace detail {

class engine_state {
 public:
  engine_state(std::shared_ptr<config_if> config, std::shared_ptr<proxy_if> proxy,
               std::shared_ptr<storage_if> storage);
  // Raises the stop signal and joins the thread.
  ~engine_state();
  engine_state(const engine_state&) = delete;
  engine_state& operator=(const engine_state&) = delete;

  // Under the engine lock.
  void register_connection_watcher(connection_callback callback, client_owner& owner);
  void remove_watchers(client_owner& owner);

  std::mutex& lock() { return lock_; }
  registrations& table() { return table_; }

 private:
  struct connection_watcher {
    connection_callback callback;
    client_owner* owner;
  };

  void run_engine();
  void run_cycle();
  void wait_before_retry(timeout_key key);
  std::shared_ptr<conn_holder> connect_to_servers(const std::vector<std::string>& servers);
  std::shared_ptr<conn_holder> connect_to(const std::string& server);
  void run_connection(const std::shared_ptr<conn_holder>& connection);
  void report_connection(bool up);

  signal_ctx stop_;
  std::shared_ptr<config_if> config_;
  std::shared_ptr<proxy_if> proxy_;
  std::shared_ptr<storage_if> storage_;
  std::list<connection_watcher> watchers_;
  timeouts timeouts_;
  server_finder finder_;
  std::mutex lock_;
  registrations table_;
  bool connected_ = false;
  std::thread thread_;
};

}  // namespace detail

class engine : public engine_if {
 public:
  engine(std::shared_ptr<config_if> config, std::shared_ptr<proxy_if> proxy, std::shared_ptr<storage_if> storage);
  client_holder_if* create_client() override;
  detail::engine_state& state() { return state_; }

 private:
  detail::engine_state state_;
};

}  // namespace tyk::zib
