// Cross-process change notification: every write of the machine appends to the change
// log in its own transaction; a process that watches holds an inotify watch on the
// database's commit file and reads the log past its last sequence when woken. No polling, unless
// the user's inotify instances have run out: then it reads the log every 50 ms.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace kq::machine {

struct Change {
  int64_t seq;
  std::string kind;  // "reg.name", "reg.value", "reg.delete", later "power.*", "session.*", ...
  std::string path;
  std::string detail;
};

class ChangeFeed {
 public:
  // The kind of what a subscriber gets in place of rows the log dropped before this
  // process read them (it fell more than the log's length behind): seq is the last row
  // lost, path and detail are empty. Anything may have changed then.
  static constexpr const char* kChangesLost = "changes.lost";

  using Callback = std::function<void(const Change&)>;
  // Callbacks run on the feed's thread, in sequence order, for changes committed after
  // the subscription; the returned id unsubscribes. Unsubscribe waits for a running
  // callback of that subscriber unless called from the feed's own thread.
  static uint64_t subscribe(Callback cb);
  static void unsubscribe(uint64_t id);
  // Wakes the feed at once (after a write of this process, to skip the inotify hop).
  static void poke();
  // Stops the feed thread (machine switch, process exit).
  static void shutdown();
};

}  // namespace kq::machine
