// The registration table: per service id, what the push server has to be told (register
// this user id, deregister that one), what it was told, who wants the notifications and
// who waits for a confirmation. While a connection is up it decides which message goes
// next, reacts to written messages and to notifications, and ends the connection once no
// registration is left. Guarded by the engine mutex throughout.
#pragma once
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "transport.h"
#include "zib_types.h"

namespace tyk::zib::detail {

// A pending wait_for_registration; signalled under the engine mutex.
struct completion {
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
};

// What the table and the watcher list know of a client: its address is the owner tag.
struct client_owner {
  int registrations = 0;
  int watchers = 0;
  bool canceled = false;  // under the engine mutex
};

// Callbacks run with the engine mutex held: a client call from inside one would deadlock,
// so client operations check this first.
bool inside_callback();
class callback_scope {
 public:
  callback_scope();
  ~callback_scope();
  callback_scope(const callback_scope&) = delete;
  callback_scope& operator=(const callback_scope&) = delete;

 private:
  bool outer_;
};

class registrations {
 public:
  registrations(std::mutex& lock, std::shared_ptr<storage_if> storage);

  // From clients, with the engine lock held.
  // Adds or replaces the service id's entry; a user id over 255 bytes throws
  // tyk::exceptions::error "service id too long".
  void add(service_id id, const std::vector<char>& user_id, client_owner& owner, notification_callback callback);
  // True when the caller must wait on the record (then attached to the entry); false when
  // the registration is confirmed. Rethrows a stored connection error.
  bool check_sync_wait(service_id id, completion& record);
  void detach_waiter(service_id id, const completion& record);
  void cancel(client_owner& owner);
  void set_shutting_down();
  bool shutting_down() const { return shutting_down_; }

  // On the engine thread. Runs the connection until it ends (see socket_io).
  void start_connection(const std::shared_ptr<conn_holder>& connection);
  // Stores the error as the last one and completes every waiter with it (takes the lock).
  void fail_all(std::exception_ptr error);
  void clear_last_error();

  signal_ctx& have_registrations() { return have_registrations_; }
  signal_ctx& work() { return work_; }

 private:
  struct registration {
    client_owner* owner = nullptr;
    std::vector<char> user_id;
    std::vector<char> new_user_id;
    bool current = true;
    int state = 3;
    notification_callback callback;
    completion* waiter = nullptr;
  };
  static constexpr int kRegistering = 0, kRegistered = 1, kDeregistering = 2, kPending = 3;
  static constexpr int kIdle = 0, kWorkRaised = 1, kWritingRegistration = 2, kWritingDeregistration = 3;

  void raise_work();
  void schedule_deregistration();
  void erase(std::map<service_id, registration>::iterator at);
  void reset_connection();
  void prepare_next_message();
  void on_work_signalled();
  void on_message_sent();
  void on_bytes_received(std::vector<char> bytes);
  void process_message(const std::vector<char>& payload);
  void handle_notifications(const std::vector<char>& payload);
  static void complete(registration& entry, std::exception_ptr error);

  std::shared_ptr<conn_holder> connection_;
  std::mutex& lock_;
  signal_ctx work_;
  bool shutting_down_ = false;
  bool registration_message_sent_ = false;
  bool initial_response_received_ = false;
  std::map<service_id, registration> entries_;
  std::vector<char> header_;
  int connection_state_ = kIdle;
  bool registrations_pending_ = false;
  bool deregistrations_pending_ = false;
  std::shared_ptr<storage_if> storage_;
  signal_ctx have_registrations_;
  std::exception_ptr last_error_;
};

}  // namespace tyk::zib::detail
