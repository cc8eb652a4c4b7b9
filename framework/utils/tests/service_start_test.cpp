// Starting a service.
#include <windows.h>

#include "exceptions/exceptions.h"
#include "kq/machine/machine.h"
#include "kq/testing/machine_test.h"
#include "utils/service_start.h"

namespace {

using kq::testing::json;

// Fixture whose machine image adds two services, KqIdle stopped and KqBusy already running, so
// each test starts from those states.
class ServiceStart : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return json(R"({"services": [
      {"name": "KqIdle", "type": 32, "start": 3, "state": "stopped", "start_ms": 10},
      {"name": "KqBusy", "type": 16, "start": 2, "state": "running"}]})");
  }
  // Reads the service's current state; st is zero-initialised, so a failed open or query returns 0
  // instead of an uninitialised value.
  static DWORD state(const wchar_t* name) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = OpenServiceW(scm, name, SERVICE_QUERY_STATUS);
    SERVICE_STATUS st{};
    QueryServiceStatus(s, &st);
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
    return st.dwCurrentState;
  }
  // Counts recorded service.state changes, or -1 when the query yields no row; the reset lets the
  // same prepared statement be stepped again on the next call.
  static int64_t state_changes() {
    auto& s = kq::machine::db().prepare("SELECT COUNT(*) FROM changes WHERE kind='service.state'");
    int64_t n = s.step() ? s.int64(0) : -1;
    s.reset();
    return n;
  }
  static bool key_exists(const wchar_t* name) {
    HKEY k = nullptr;
    std::wstring path = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + name;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }
};

// A stopped service is started and ends pending or running. Calling again, or starting the running
// KqBusy, still returns true, and the KqBusy call records no service.state change.
TEST_F(ServiceStart, StartsAStoppedServiceAndLeavesARunningOneAlone) {
  EXPECT_TRUE(tyk::systools::start_service(L"KqIdle"));
  DWORD s = state(L"KqIdle");
  EXPECT_TRUE(s == SERVICE_START_PENDING || s == SERVICE_RUNNING) << s;
  EXPECT_TRUE(tyk::systools::start_service(L"KqIdle"));  // pending or running: no second start

  int64_t before = state_changes();
  EXPECT_TRUE(tyk::systools::start_service(L"KqBusy"));
  EXPECT_EQ(state_changes(), before);
}

// With the service key deleted beforehand, the start still succeeds and the service leaves the
// stopped state, and afterwards the key is gone again.
TEST_F(ServiceStart, AMissingKeyExistsOnlyForTheStart) {
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\KqIdle"), ERROR_SUCCESS);
  ASSERT_FALSE(key_exists(L"KqIdle"));
  // The manager reads the key when it starts a service: the start works only because the
  // key is there for it.
  EXPECT_TRUE(tyk::systools::start_service(L"KqIdle"));
  EXPECT_NE(state(L"KqIdle"), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_FALSE(key_exists(L"KqIdle"));
}

// An unknown name throws rather than returning false; ADD_FAILURE flags the case where nothing is
// thrown.
TEST_F(ServiceStart, UnknownServicesAreErrors) {
  try {
    tyk::systools::start_service(L"KqNowhere");
    ADD_FAILURE();
  } catch (const tyk::exceptions::error& e) {
    EXPECT_EQ(e.code(), static_cast<unsigned>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_STREQ(e.what(), "Unable to open the service 'KqNowhere'!");
  }
}

}  // namespace
