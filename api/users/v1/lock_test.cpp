/*
 * Sends lock and preference requests over HTTP as an administrator, a publisher or a viewer, and
 * checks the reply together with what was stored. The viewer is the target throughout, apart from
 * one unknown guid. Refused requests run first, so that the lock state and the audit count can be
 * checked as untouched before the accepted ones change them.
 */
#include "api/users/v1/lock.h"

#include <gtest/gtest.h>

#include "api/router/testing/endpoint_fixture.h"
#include "store/user_preferences.h"
#include "store/users.h"
#include "util/nlohmann_json.h"

namespace halyard::api::users::v1 {
namespace {

using store::testing::ValueOf;

class LockUserTest : public router::testing::EndpointTest {
 protected:
  // The base SetUp comes first, since creating the users needs its store. The users exist before
  // the endpoints are served.
  void SetUp() override {
    EndpointTest::SetUp();
    admin_ = Confirmed("ann", "administrator");
    publisher_ = Confirmed("pat", "publisher");
    viewer_ = Confirmed("vic", "viewer");
    Serve();
  }
  router::testing::Reply Send(const std::string& method, const store::UserRecord& caller, const std::string& path,
                              const std::string& body) {
    return server_->Do(method, "/__api__/v1/users/" + path, body, {"X-Test-User: " + std::to_string(caller.Id)});
  }
  // Gives 0 for an empty body or one without a "code" member; parsing does not throw.
  static int Code(const router::testing::Reply& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("code") ? j["code"].get<int>() : 0;
  }
  static std::string Message(const router::testing::Reply& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
  }
  // Reads the record anew, because the fixture's copies do not follow changes made by requests.
  bool Locked(const store::UserRecord& u) { return ValueOf(store::GetUserRecord(*store_, u.Id)).Locked; }
  int64_t Audited() { return Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'update_lock_user'"); }

  store::UserRecord admin_, publisher_, viewer_;
};

// Each row is refused, and the order of checks shows in the codes: the publisher lacks the
// privilege in both of the last two rows, but the unknown user yields 4 before 49 can arise.
TEST_P(LockUserTest, LockRequestsAreJudgedInOrderAndOnlyAGivenValueIsStored) {
  const std::string unknown = "0b4e3f1c-2d5a-4c6b-9e8f-1a2b3c4d5e6f/lock";
  const std::string nullLocked = "invalid request JSON: parameter locked must be true or false";
  // An empty message means that the reply must not carry nullLocked. This tells the two sources of
  // code 121 apart: a body that fails to parse, and one that parses without a value.
  struct Case {
    std::string name;
    const store::UserRecord* caller;
    std::string path, body;
    int status, code;
    std::string message;
  } cases[] = {
      {"no value", &admin_, viewer_.Guid.String() + "/lock", "{}", 400, 121, nullLocked},
      {"a null value", &admin_, viewer_.Guid.String() + "/lock", R"({"locked":null})", 400, 121, nullLocked},
      {"a text value", &admin_, viewer_.Guid.String() + "/lock", R"({"locked":"yes"})", 400, 121, ""},
      {"an empty body", &admin_, viewer_.Guid.String() + "/lock", "", 400, 121, ""},
      {"an unknown user before the privilege", &publisher_, unknown, R"({"locked":true})", 404, 4, ""},
      {"no lock_users", &publisher_, viewer_.Guid.String() + "/lock", R"({"locked":true})", 403, 49,
       "You don't have permission to lock/unlock this user."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send("POST", *c.caller, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Code(r), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(Message(r), c.message);
    } else {
      EXPECT_NE(Message(r), nullLocked);
    }
  }
  // None of the refused rows may have locked the viewer or written an audit entry.
  EXPECT_FALSE(Locked(viewer_));
  EXPECT_EQ(Audited(), 0);

  // Locking an account that is already locked succeeds again and is audited again, hence the count
  // of 2 below.
  for (int i = 0; i < 2; i++) {
    auto r = Send("POST", admin_, viewer_.Guid.String() + "/lock", R"({"locked":true})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(Locked(viewer_));
  EXPECT_EQ(Audited(), 2);
  // The description has to record the value that was set, not merely that the lock was touched.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE event_desc LIKE 'Updated lock for user %: true'"), 2);
  EXPECT_EQ(Send("POST", admin_, viewer_.Guid.String() + "/lock", R"({"locked":false})").status, 200);
  EXPECT_FALSE(Locked(viewer_));
}

TEST_P(LockUserTest, PreferencesAreOnesOwnOrAnAdministratorsAndMergeOverTheStoredOnes) {
  const std::string path = viewer_.Guid.String() + "/preferences";
  // Stores two preferences, so that the later request for one of them can show that the other
  // survives.
  auto own = Send("PUT", viewer_, path, R"({"jump_start_language":"Python","hide_jump_start":false})");
  EXPECT_EQ(own.status, 204) << own.body;
  EXPECT_EQ(own.headers["content-type"], "text/plain; charset=utf-8");

  auto other = Send("PUT", publisher_, path, R"({"hide_jump_start":true})");
  // API error 9 is sent with status 404, not 403.
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(Code(other), 9);
  EXPECT_EQ(Message(other), "Only one's own preferences may be modified");
  EXPECT_EQ(Code(Send("PUT", viewer_, path, R"({"hide_jump_start":"yes"})")), 121);

  // Sends hide_jump_start alone: it turns from false to true, and "Python" from the viewer's own
  // request must remain.
  EXPECT_EQ(Send("PUT", admin_, path, R"({"hide_jump_start":true})").status, 204);
  auto stored = ValueOf(store::GetUserPreferences(*store_, viewer_.Id));
  // Fatal, because the pointer is dereferenced next.
  ASSERT_NE(stored, nullptr);
  EXPECT_TRUE(stored->HideJumpStart.Valid && stored->HideJumpStart.Bool);
  EXPECT_EQ(stored->JumpStartLanguage.String, "Python");
}

HALYARD_INSTANTIATE_BACKENDS(LockUserTest);

}  // namespace
}  // namespace halyard::api::users::v1
