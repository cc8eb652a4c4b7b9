// The service's schedule timer, registered as "ScheduleTimer", with a record of the
// timers made through it (due time and period) and a gate that the callbacks of the timers
// of one period pass before they run: a test closes it (`hold`) to hold such a callback
// once it has begun.
#pragma once
#include <windows.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kq/testing/event.h"
#include "standalone/schedule_timer.h"

namespace standalone_test {

class RecordingTimer : public tyk::standalone::IScheduleTimer {
 public:
  struct Made {
    DWORD due_ms;
    DWORD period_ms;
  };

  RecordingTimer() { gate.set(); }
  // Opens the gate for good.
  ~RecordingTimer() override { gate.set(); }
  std::wstring GetName() override { return plugin_name; }
  bool CreateTimer(HANDLE* timer, WAITORTIMERCALLBACK callback, void* parameter, DWORD due_time, DWORD period,
                   ULONG flags) override {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back({this, callback, parameter, period});
    if (!real_.CreateTimer(timer, &pass_gate, &calls_.back(), due_time, period, flags)) return false;
    made_.push_back({due_time, period});
    return true;
  }
  void DeleteTimer(HANDLE timer, bool wait) override { real_.DeleteTimer(timer, wait); }

  std::vector<Made> made() {
    std::lock_guard<std::mutex> hold(lock_);
    return made_;
  }

  // Closes the gate for the callbacks of the timers of that period (0: all).
  void hold(DWORD period_ms = 0) {
    gated_period_ms = period_ms;
    gate.reset();
    holding_ = true;
  }

  // With a callback held at the closed gate: releases the last reference to `object` on
  // another thread, opens the gate once that release has taken half a second (or
  // returned), and answers how many held callbacks had finished when it returned; -1 when
  // it returned before the gate was opened.
  template <class T>
  int release_while_held(std::shared_ptr<T>& object) {
    kq::testing::Event released;
    int finished_at_return = -1;
    std::thread release([&] {
      object.reset();
      finished_at_return = finished.load();
      released.set();
    });
    const bool early = released.wait(500);
    gate.set();
    release.join();
    return early ? -1 : finished_at_return;
  }

  kq::testing::Event entered;  // a held callback reached the gate
  std::atomic<int> finished{0};  // held callbacks that have run
  kq::testing::Event gate;       // set: callbacks run

 private:
  struct Call {
    RecordingTimer* owner;
    WAITORTIMERCALLBACK callback;
    void* parameter;
    DWORD period_ms;
  };
  static void CALLBACK pass_gate(PVOID context, BOOLEAN fired) {
    auto* call = static_cast<Call*>(context);
    const DWORD gated = call->owner->gated_period_ms.load();
    if (!call->owner->holding_ || (gated != 0 && call->period_ms != gated))
      return call->callback(call->parameter, fired);
    call->owner->entered.set();
    call->owner->gate.wait_until_set();  // held through the step; the destructor opens it
    call->callback(call->parameter, fired);
    ++call->owner->finished;
  }

  std::atomic<DWORD> gated_period_ms{0};
  std::atomic<bool> holding_{false};
  std::mutex lock_;
  std::list<Call> calls_;  // stable addresses
  std::vector<Made> made_;
  tyk::standalone::ScheduleTimer real_;  // last: its destruction ends the callbacks first
};

}  // namespace standalone_test
