// Registrations of the routers: a name (exact, or a prefix when it ends with "*"), a
// handler and what a call of it needs; a table per router finds the ones of a name.
//
// Ending a registration (its handle's last reference goes): no new call starts, and the
// calls running on other threads are waited for; a call on the ending thread itself is
// not (a handler may drop its own handle).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "tyk/event_routing/routing.h"

namespace router {

using namespace tyk::event_routing;

struct registration {
  registration(const std::string& name, int32_t priority, std::string owner);

  std::string name;
  bool prefix;         // the name ended with "*"
  std::string stem;    // the name without its "*"
  int32_t priority;
  uint64_t sequence = 0;  // set by the table: older first
  std::string owner;

  request_handler on_request;
  event_handler on_event;
  snowball_handler on_snowball;
  event_filter filter;
  std::shared_ptr<tyk::tasklib::task_queue_ifc> queue;

  bool matches(const std::string& message) const {
    return prefix ? message.compare(0, stem.size(), stem) == 0 : message == name;
  }
  // Offered earlier: higher priority, then exact, then the longer prefix, then older.
  bool before(const registration& other) const;

  // A call: false when the registration has ended (the call must not be made).
  bool enter();
  void leave();
  // No new calls; waits for those of other threads.
  void end();

 private:
  std::mutex lock_;
  std::condition_variable left_;
  bool ended_ = false;
  std::vector<std::thread::id> callers_;
};

// Holds a call of a registration for a scope.
class call_scope {
 public:
  explicit call_scope(registration& r) : r_(r), entered_(r.enter()) {}
  ~call_scope() {
    if (entered_) r_.leave();
  }
  call_scope(const call_scope&) = delete;
  call_scope& operator=(const call_scope&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  registration& r_;
  bool entered_;
};

class table {
 public:
  // Adds the registration; the handle ends it.
  registration_handle add(std::shared_ptr<registration> r);
  // The registrations of the name, in the order of offering.
  std::vector<std::shared_ptr<registration>> find(const std::string& name) const;
  size_t size() const;

 private:
  void remove(const registration* r);

  mutable std::shared_mutex lock_;
  uint64_t last_sequence_ = 0;
  std::map<std::string, std::vector<std::shared_ptr<registration>>> exact_;
  std::vector<std::shared_ptr<registration>> prefixes_;
};

}  // namespace router
