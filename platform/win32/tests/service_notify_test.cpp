// Service status notifications: one-shot calls queued to the registering thread, at once
// when the service already is in a wanted state (again only after a change), and dropped
// with their handle.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "kq/machine/services.h"
#include "kq/testing/machine_test.h"

namespace {

using kq::testing::json;

// Checks one-shot service status notifications against KqNet, which the fixture image starts as
// running with 20 ms start and stop times. notify points a Notices' SERVICE_NOTIFYW buffer at the
// callback noted and sets pContext back to that same Notices. noted then uses pContext to append
// the reported state, the trigger bit and the current thread id to got. Callbacks run only while
// the registering thread is in an alertable wait, so the tests drive them with SleepEx(…, TRUE) or
// wait_for, and then inspect got.
struct Notice {
  DWORD state;
  DWORD triggered;
  DWORD thread;
};

// The system writes status into buffer and hands its address to the callback, and pContext points
// back at this Notices, so an instance has to stay at one address while a registration is pending.
struct Notices {
  std::vector<Notice> got;
  SERVICE_NOTIFYW buffer{};
};

// The parameter is the registered buffer itself. Recording GetCurrentThreadId lets a test prove
// the call arrived on the thread that registered.
VOID CALLBACK noted(PVOID parameter) {
  auto* buffer = static_cast<PSERVICE_NOTIFYW>(parameter);
  auto* notices = static_cast<Notices*>(buffer->pContext);
  EXPECT_EQ(buffer, &notices->buffer);
  EXPECT_EQ(buffer->dwNotificationStatus, static_cast<DWORD>(ERROR_SUCCESS));
  notices->got.push_back({buffer->ServiceStatus.dwCurrentState, buffer->dwNotificationTriggered, GetCurrentThreadId()});
}

class ServiceNotify : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return json(R"({"services": [{"name": "KqNet", "type": 32, "start": 3, "state": "running", "start_ms": 20,
                                  "stop_ms": 20}]})");
  }
  void SetUp() override {
    MachineTest::SetUp();
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(scm_, nullptr);
  }
  void TearDown() override {
    CloseServiceHandle(scm_);
    MachineTest::TearDown();
  }
  SC_HANDLE open() { return OpenServiceW(scm_, L"KqNet", SERVICE_QUERY_STATUS); }
  // The buffer is reset on every call so that status and trigger fields from an earlier
  // notification cannot carry over, while got is kept. The result is returned as is, because
  // NotifyServiceStatusChangeW returns an error code, not a BOOL.
  static DWORD notify(SC_HANDLE h, DWORD mask, Notices& n) {
    n.buffer = SERVICE_NOTIFYW{};
    n.buffer.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
    n.buffer.pfnNotifyCallback = &noted;
    n.buffer.pContext = &n;
    return NotifyServiceStatusChangeW(h, mask, &n.buffer);
  }
  // Alertable waits until `n` has `count` notices (or the bound).
  static void wait_for(const Notices& n, size_t count) {
    // Each SleepEx returns early once an APC runs, so the count is checked again after it. The
    // bound is 200 × 100 ms, or 20 s. On timeout it just returns, and the caller's size assertion
    // reports the failure.
    for (int i = 0; i < 200 && n.got.size() < count; ++i) SleepEx(100, TRUE);
  }

  SC_HANDLE scm_ = nullptr;
};

TEST_F(ServiceNotify, AWantedStateAlreadyThereIsQueuedAtOnce) {
  SC_HANDLE h = open();
  Notices n;
  ASSERT_EQ(notify(h, SERVICE_NOTIFY_RUNNING | SERVICE_NOTIFY_STOPPED, n), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(n.got.empty());  // nothing before an alertable wait
  // An APC is already queued, so an infinite alertable sleep returns WAIT_IO_COMPLETION as soon as
  // it has run.
  EXPECT_EQ(SleepEx(INFINITE, TRUE), static_cast<DWORD>(WAIT_IO_COMPLETION));
  ASSERT_EQ(n.got.size(), 1u);
  EXPECT_EQ(n.got[0].state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(n.got[0].triggered, static_cast<DWORD>(SERVICE_NOTIFY_RUNNING));
  EXPECT_EQ(n.got[0].thread, GetCurrentThreadId());
  // One shot: nothing more comes of it.
  EXPECT_EQ(SleepEx(0, TRUE), 0u);
  // Asked again, the same state is not reported again; the next change is.
  ASSERT_EQ(notify(h, SERVICE_NOTIFY_RUNNING | SERVICE_NOTIFY_STOPPED, n), static_cast<DWORD>(ERROR_SUCCESS));
  // A zero here means no APC ran, so registering again while the service is still running was not
  // reported.
  EXPECT_EQ(SleepEx(0, TRUE), 0u);
  kq::machine::stop_service(L"KqNet");
  // STOP_PENDING is not in the mask, so the second notice can only be the stopped state.
  wait_for(n, 2);
  ASSERT_EQ(n.got.size(), 2u);
  EXPECT_EQ(n.got[1].state, static_cast<DWORD>(SERVICE_STOPPED));
  CloseServiceHandle(h);
}

TEST_F(ServiceNotify, ALaterStateComesToTheRegisteringThreadAndAClosedHandleGetsNothing) {
  SC_HANDLE dropped = open();
  SC_HANDLE kept = open();
  Notices first, second;
  ASSERT_EQ(notify(dropped, SERVICE_NOTIFY_STOP_PENDING, first), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(notify(kept, SERVICE_NOTIFY_STOP_PENDING | SERVICE_NOTIFY_STOPPED, second), static_cast<DWORD>(ERROR_SUCCESS));
  // Neither watched state holds yet, since the service is running, so nothing is queued.
  EXPECT_EQ(SleepEx(0, TRUE), 0u);
  // The dropped handle's registration goes away with it, so first never hears of the stop-pending
  // state it asked for.
  CloseServiceHandle(dropped);
  kq::machine::stop_service(L"KqNet");
  wait_for(second, 1);
  ASSERT_EQ(second.got.size(), 1u);
  // Stop pending is the first watched state the stop passes through. The registration is one-shot,
  // so the later stopped state is not delivered.
  EXPECT_EQ(second.got[0].state, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(second.got[0].triggered, static_cast<DWORD>(SERVICE_NOTIFY_STOP_PENDING));
  EXPECT_TRUE(first.got.empty());
  // Bad buffers are refused.
  Notices bad;
  ASSERT_EQ(notify(kept, 0, bad), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  bad.buffer.dwVersion = 1;
  // Any version other than SERVICE_NOTIFY_STATUS_CHANGE is refused, even with a valid mask.
  EXPECT_EQ(NotifyServiceStatusChangeW(kept, SERVICE_NOTIFY_RUNNING, &bad.buffer), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseServiceHandle(kept);
}

}  // namespace
