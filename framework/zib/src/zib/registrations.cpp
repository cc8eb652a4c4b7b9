#include "registrations.h"

#include "wire_protocol.h"

namespace tyk::zib::detail {

namespace {

thread_local bool t_inside_callback = false;

}  // namespace

bool inside_callback() { return t_inside_callback; }

callback_scope::callback_scope() : outer_(t_inside_callback) { t_inside_callback = true; }
callback_scope::~callback_scope() { t_inside_callback = outer_; }

registrations::registrations(std::mutex& lock, std::shared_ptr<storage_if> storage)
    : lock_(lock), storage_(std::move(storage)) {}

void registrations::complete(registration& entry, std::exception_ptr error) {
  completion* waiter = entry.waiter;
  if (!waiter) return;
  waiter->done = true;
  waiter->error = std::move(error);
  waiter->cv.notify_all();
  entry.waiter = nullptr;
}

void registrations::raise_work() {
  if (connection_state_ != kIdle) return;
  work_.raise();
  connection_state_ = kWorkRaised;
}

void registrations::schedule_deregistration() {
  deregistrations_pending_ = true;
  raise_work();
}

void registrations::add(service_id id, const std::vector<char>& user_id, client_owner& owner,
                        notification_callback callback) {
  if (owner.canceled) throw tyk::zib::exceptions::canceled();
  // Such an entry would fail every connection until released: refused here instead.
  if (user_id.size() > 255) throw tyk::exceptions::error("service id too long");
  const auto at = entries_.find(id);
  if (at == entries_.end()) {
    if (logs(0)) log(0, "service id %s uid %s register new watcher", to_string(id).c_str(), to_hex(user_id).c_str());
    registration entry;
    entry.owner = &owner;
    entry.user_id = user_id;
    entry.callback = std::move(callback);
    entries_.emplace(id, std::move(entry));
    registrations_pending_ = true;
    raise_work();
  } else {
    if (logs(0))
      log(0, "service id %s uid %s register watcher: old registration still not deregistered", to_string(id).c_str(),
          to_hex(user_id).c_str());
    registration& entry = at->second;
    entry.owner = &owner;
    entry.new_user_id = user_id;
    entry.current = false;
    entry.callback = std::move(callback);
    // The old user id goes at once, so that the new one follows without waiting for
    // another pass.
    if (entry.state == kRegistered) schedule_deregistration();
  }
  ++owner.registrations;
  have_registrations_.raise();
}

bool registrations::check_sync_wait(service_id id, completion& record) {
  const std::string text = to_string(id);
  if (last_error_) {
    try {
      std::rethrow_exception(last_error_);
    } catch (const std::exception& e) {
      log(0, "service id %s: registration failed (sync): %s", text.c_str(), e.what());
    } catch (...) {
      log(0, "service id %s: registration failed (sync)", text.c_str());
    }
    std::rethrow_exception(last_error_);
  }
  const auto at = entries_.find(id);
  if (at == entries_.end()) throw tyk::exceptions::error(tyk::exceptions::no_code, "service id %s is not registered", text.c_str());
  // A replaced user id counts once the new one is registered.
  if (at->second.state == kRegistered && at->second.current && initial_response_received_) {
    log(0, "service id %s: already registered (sync)", text.c_str());
    return false;
  }
  at->second.waiter = &record;
  log(0, "service id %s: registration pending; waiting", text.c_str());
  return true;
}

void registrations::detach_waiter(service_id id, const completion& record) {
  const auto at = entries_.find(id);
  if (at != entries_.end() && at->second.waiter == &record) at->second.waiter = nullptr;
}

void registrations::cancel(client_owner& owner) {
  for (auto it = entries_.begin(); it != entries_.end() && owner.registrations > 0;) {
    const auto next = std::next(it);
    registration& entry = it->second;
    if (entry.owner != &owner) {
      it = next;
      continue;
    }
    log(0, "service id %s: canceling registration for service in state %i", to_string(it->first).c_str(), entry.state);
    complete(entry, std::make_exception_ptr(tyk::zib::exceptions::canceled()));
    entry.callback = nullptr;
    entry.owner = nullptr;
    --owner.registrations;
    if (!entry.current) {
      entry.current = true;
      entry.new_user_id.clear();
      if (entry.state == kPending) erase(it);
      else if (entry.state == kRegistered) schedule_deregistration();
    } else if (shutting_down_) {
      erase(it);
    } else if (entry.state == kRegistered) {
      log(0, "cancel: want to deregister watcher");
      schedule_deregistration();
    } else if (entry.state == kPending) {
      erase(it);
    }
    it = next;
  }
}

void registrations::set_shutting_down() { shutting_down_ = true; }

void registrations::erase(std::map<service_id, registration>::iterator at) {
  complete(at->second, std::make_exception_ptr(tyk::zib::exceptions::canceled()));
  entries_.erase(at);
  if (!entries_.empty()) return;
  have_registrations_.reset();
  // The connection closes once it sees the empty table.
  if (connection_) raise_work();
}

void registrations::start_connection(const std::shared_ptr<conn_holder>& connection) {
  {
    std::lock_guard hold(lock_);
    if (entries_.empty()) return;
    connection_ = connection;
    registrations_pending_ = true;
    raise_work();
  }
  connection->bytes_to_read = kHeaderSize;
  try {
    socket_io(
        *connection, work_, [this] { on_work_signalled(); }, [this] { on_message_sent(); },
        [this](std::vector<char> bytes) { on_bytes_received(std::move(bytes)); },
        [this] {
          // The server's initial response, or the rest of a message it began.
          std::lock_guard hold(lock_);
          return !initial_response_received_ || !header_.empty();
        });
  } catch (...) {
    std::lock_guard hold(lock_);
    last_error_ = std::current_exception();
    reset_connection();
    throw;
  }
  std::lock_guard hold(lock_);
  reset_connection();
}

void registrations::reset_connection() {
  header_.clear();
  connection_.reset();
  connection_state_ = kIdle;
  registrations_pending_ = deregistrations_pending_ = false;
  registration_message_sent_ = initial_response_received_ = false;
  if (!last_error_) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto next = std::next(it);
    registration& entry = it->second;
    complete(entry, last_error_);
    // A released entry was on its way out: the server forgot it with the connection.
    if (!entry.owner) {
      erase(it);
    } else {
      entry.state = kPending;
      if (!entry.current) {
        entry.user_id = std::move(entry.new_user_id);
        entry.new_user_id.clear();
        entry.current = true;
      }
    }
    it = next;
  }
}

void registrations::fail_all(std::exception_ptr error) {
  std::lock_guard hold(lock_);
  last_error_ = error;
  for (auto& [id, entry] : entries_) complete(entry, error);
}

void registrations::clear_last_error() {
  std::lock_guard hold(lock_);
  last_error_ = nullptr;
}

void registrations::on_work_signalled() {
  std::lock_guard hold(lock_);
  work_.reset();
  if (connection_state_ != kWorkRaised) return;
  connection_state_ = kIdle;
  prepare_next_message();
}

void registrations::prepare_next_message() {
  if (entries_.empty()) {
    log(2, "no more registrations; close the connection");
    connection_->finish();
    return;
  }
  if (registrations_pending_) {
    const bool first = !registration_message_sent_;
    registration_message_sent_ = true;
    message_builder message(kTypeRegistration, first);
    bool every_entry = true;
    for (auto& [id, entry] : entries_) {
      if (entry.state != kPending) continue;
      const std::string key = to_string(id);
      uint32_t last = 0;
      if (!storage_->get_value(key, last)) last = 0;
      if (!message.add_registration(id, entry.user_id, last)) {
        every_entry = false;
        break;
      }
      if (logs(0))
        log(0, "adding registration payload for service id %s, uid %s, msgid %d", key.c_str(),
            to_hex(entry.user_id).c_str(), static_cast<int>(last));
      entry.state = kRegistering;
    }
    if (every_entry) registrations_pending_ = false;
    if (message.records() != 0) {
      log(0, "sending registration");
      connection_->outgoing = message.finish();
      connection_state_ = kWritingRegistration;
      return;
    }
  }
  if (deregistrations_pending_) {
    message_builder message(kTypeDeregistration, false);
    for (auto& [id, entry] : entries_) {
      if (entry.state != kRegistered || (entry.owner && entry.current)) continue;
      if (!message.add_deregistration(id, entry.user_id)) break;
      // A waiter of a new user id waits on for it; one of a released entry is told.
      if (!entry.owner) complete(entry, std::make_exception_ptr(tyk::zib::exceptions::canceled()));
      log(0, "adding deregistration payload for service id %s", to_string(id).c_str());
      entry.state = kDeregistering;
    }
    if (message.records() != 0) {
      log(0, "sending deregistration");
      connection_->outgoing = message.finish();
      connection_state_ = kWritingDeregistration;
    }
  }
}

void registrations::on_message_sent() {
  std::lock_guard hold(lock_);
  if (connection_state_ == kWritingRegistration) {
    log(0, "registration sent");
    for (auto& [id, entry] : entries_) {
      if (entry.state != kRegistering) continue;
      entry.state = kRegistered;
      // Replaced or released while its registration was written: deregistered next.
      if (!entry.current || !entry.owner) deregistrations_pending_ = true;
      else if (initial_response_received_) complete(entry, nullptr);
    }
  } else if (connection_state_ == kWritingDeregistration) {
    log(0, "deregistration sent");
    for (auto it = entries_.begin(); it != entries_.end();) {
      const auto next = std::next(it);
      registration& entry = it->second;
      if (entry.state == kDeregistering) {
        if (!entry.current) {
          entry.user_id = std::move(entry.new_user_id);
          entry.new_user_id.clear();
          entry.current = true;
          entry.state = kPending;
          registrations_pending_ = true;
        } else {
          erase(it);
        }
      }
      it = next;
    }
  }
  connection_state_ = kIdle;
  prepare_next_message();
}

void registrations::on_bytes_received(std::vector<char> bytes) {
  std::lock_guard hold(lock_);
  if (bytes.empty()) {
    connection_->finish(std::make_exception_ptr(tyk::exceptions::error("connection closed")));
    return;
  }
  const size_t expected = header_.empty() ? kHeaderSize : check_header(header_) - kHeaderSize;
  if (bytes.size() != expected) throw tyk::exceptions::error("unexpected end of data");
  if (header_.empty()) {
    log(0, "header received");
    header_ = std::move(bytes);
    if (check_header(header_) == kHeaderSize) {
      log(0, "no payload needed; processing");
      process_message({});
      header_.clear();
    }
  } else {
    log(0, "payload received; processing");
    process_message(bytes);
    header_.clear();
  }
  connection_->bytes_to_read = header_.empty() ? kHeaderSize : check_header(header_) - kHeaderSize;
}

void registrations::process_message(const std::vector<char>& payload) {
  const auto type = static_cast<uint8_t>(header_[7]);
  if (type == kTypeNotification) return handle_notifications(payload);
  if (type == kTypeRegistration || type == kTypeDeregistration)
    throw tyk::exceptions::error("unexpected message type");
  throw exceptions::zib_msg_parsing_error("unexpected message type");
}

void registrations::handle_notifications(const std::vector<char>& payload) {
  check_crc(header_, payload);
  // The whole message is checked before any of it takes effect.
  const std::vector<notification_record> records = parse_notifications(header_, payload);
  if (!initial_response_received_) {
    log(2, "initial response from server received");
    initial_response_received_ = true;
    for (auto& [id, entry] : entries_)
      if (entry.state == kRegistered) complete(entry, nullptr);
  }
  for (const notification_record& record : records) {
    const std::string key = to_string(record.id);
    if (logs(0))
      log(0, "service id %s: incoming notification for user'%s' with msg id %d and payload '%s'", key.c_str(),
          to_hex(record.user_id).c_str(), static_cast<int>(record.message_id), to_hex(record.payload).c_str());
    const auto at = entries_.find(record.id);
    if (at == entries_.end() || !at->second.callback || !at->second.current || at->second.user_id != record.user_id)
      continue;
    storage_->set_value(key, record.message_id);
    log(0, "relevant notification, invoking callback");
    callback_scope scope;
    try {
      at->second.callback(record.id, record.payload);
    } catch (const std::exception& e) {
      // A failing subscriber must not end everybody's connection.
      log(7, "notification callback threw exception! %s", e.what());
    }
  }
}

}  // namespace tyk::zib::detail
