// Accounts, tokens and sessions.
#include <windows.h>
#include <wtsapi32.h>

#include <functional>

#include "exceptions/exceptions.h"
#include "kq/testing/machine_test.h"
#include "utils/accounts.h"
#include "utils/sessions.h"

namespace {

using kq::testing::json;
namespace systools = tyk::systools;

// The user SID expected on the token of the image's session 1.
constexpr wchar_t kUserSid[] = L"S-1-5-21-1004336348-1177238915-682003330-1001";

// Impersonates the session user (the limited half of an administrator's token).
class AsSessionUser {
 public:
  // Impersonates the user of session 1 on this thread. The destructor reverts the thread and
  // closes the token, so the impersonation ends with the scope.
  AsSessionUser() {
    EXPECT_TRUE(WTSQueryUserToken(1, &token_));
    EXPECT_TRUE(ImpersonateLoggedOnUser(token_));
  }
  ~AsSessionUser() {
    RevertToSelf();
    CloseHandle(token_);
  }

 private:
  HANDLE token_ = nullptr;
};

// Only tyk errors are caught and turned into their message. Any other exception leaves the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const tyk::exceptions::error& e) {
    return e.what();
  }
  return "no error";
}

class Accounts : public kq::testing::MachineTest {};

TEST_F(Accounts, ServiceProcessAndInteractiveUser) {
  // The test process runs as LocalSystem, as the service does.
  EXPECT_TRUE(RunningUnderServiceAccount());
  EXPECT_TRUE(RunningUnderAdminAccount());
  EXPECT_EQ(systools::get_active_session_id(), 1u);
  HANDLE user = systools::get_interactive_user_token();
  EXPECT_EQ(systools::get_token_user_sid(user), kUserSid);
  // The token is still the user's, but filtered: the Administrators group is present for deny
  // only.
  EXPECT_FALSE(systools::is_admin_token(user));  // UAC: Administrators for deny only
  CloseHandle(user);
  DWORD session = 0;
  EXPECT_TRUE(systools::find_user_session(session));
  EXPECT_EQ(session, 1u);
  EXPECT_EQ(systools::get_session_user_name(1), L"kqUser");
  // Session 0 and the nonexistent session 42 yield empty names rather than errors.
  EXPECT_EQ(systools::get_session_user_name(0), L"");
  EXPECT_EQ(systools::get_session_user_name(42), L"");

  // From here to the end of the test the thread runs as the session user, so the account checks
  // see a limited, non-service token.
  AsSessionUser as_user;
  EXPECT_FALSE(RunningUnderServiceAccount());
  EXPECT_FALSE(RunningUnderAdminAccount());
  EXPECT_EQ(systools::get_active_session_id(), 1u);  // from the console session
}

TEST_F(Accounts, NoSuchEventInTheUsersSession) {
  EXPECT_FALSE(systools::session_event_exists(L"KqNoSuchEvent"));
}

// No session is active: session 0 is disconnected and the console session 1 is connected without a
// user.
class NobodyActive : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return json(R"({"sessions": [
      {"id": 0, "user": null, "state": "disconnected"},
      {"id": 1, "user": null, "state": "connected", "console": true}]})");
  }
};

TEST_F(NobodyActive, NoActiveSessionIsAnError) {
  EXPECT_EQ(message_of([] { systools::get_active_session_id(); }), "Cannot get active session ID.");
  EXPECT_EQ(message_of([] { CloseHandle(systools::get_interactive_user_token()); }), "Cannot get active session ID.");
  DWORD session = 0;
  // find_user_session returns false yet still writes the console session's id.
  EXPECT_FALSE(systools::find_user_session(session));  // the console session has nobody
  EXPECT_EQ(session, 1u);
  EXPECT_FALSE(systools::session_event_exists(L"Anything"));
}

// The console session 3 is active but has no user, so the session id is found while a user token
// is not.
class ActiveWithoutUser : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return json(R"({"sessions": [
      {"id": 0, "user": null, "state": "disconnected"},
      {"id": 3, "user": null, "state": "active", "console": true}]})");
  }
};

TEST_F(ActiveWithoutUser, FindsNoUserSession) {
  EXPECT_EQ(systools::get_active_session_id(), 3u);
  DWORD session = 0;
  EXPECT_FALSE(systools::find_user_session(session));
  EXPECT_EQ(session, 3u);
  try {
    CloseHandle(systools::get_interactive_user_token());
    ADD_FAILURE() << "a token of nobody";
  } catch (const tyk::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "failed to get token of user on interactive session");
    // The error carries ERROR_NO_TOKEN as its code, not only a message.
    EXPECT_EQ(e.code(), static_cast<unsigned>(ERROR_NO_TOKEN));
  }
}

}  // namespace
