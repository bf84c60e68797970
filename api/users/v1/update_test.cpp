/*
 * Sends real PUT requests to a served router and checks the reply, the stored row, the audit log
 * and the mail. Each test creates its users, calls ServeWithMail and then uses Put; Reload reads
 * the row back, so a check does not rest on the reply alone. Mail goes to a double that records it
 * and can be told to fail. The tests are parameterized and run once for each backend given by the
 * macro at the end.
 */
#include "api/users/v1/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/router/testing/endpoint_fixture.h"
#include "api/users/v1/mail_testing.h"
#include "store/audit.h"
#include "store/temp_passwords.h"
#include "store/testing/identity_test_fixture.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::api::users::v1 {
namespace {

using store::testing::ValueOf;

// Adds the mail double and the request helpers to the endpoint fixture; googletest builds a new
// instance for each test, so recorded mail does not carry over.
class UpdateUserTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    cfg_->Server.Address = "https://halyard.example.com/";
    cfg_->Server.SenderEmail = "halyard@example.com";
    // The lowest cost bcrypt accepts, which keeps password hashing quick.
    cfg_->Password.BcryptCost = 4;
  }
  // Returns void because ASSERT_TRUE needs that. A failed assertion leaves this helper only, and
  // the calling test goes on.
  void ServeWithMail() {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services) << services.error().Message();
    services->msf = mail_;
    Serve(*services);
  }

  // code stays 0 and error empty unless the reply is an object with a "code" member, so tests
  // expect code 0 on success.
  struct answer {
    int status = 0;
    int code = 0;
    std::string error;
    nlohmann::json json;
    std::string body;
  };
  // The caller is named by Id in a header and the target by Guid in the path. Nothing else of the
  // two records is sent, so a copy with outdated fields still works.
  answer Put(const store::UserRecord& caller, const store::UserRecord& target, const nlohmann::json& body) {
    auto r = server_->Do("PUT", "/__api__/v1/users/" + target.Guid.String(), body.dump(),
                         {"X-Test-User: " + std::to_string(caller.Id)});
    answer a;
    a.status = r.status;
    a.body = r.body;
    // The false turns off exceptions: a body that is not JSON gives a discarded value, is_object()
    // is false, and the test can still check the status.
    a.json = nlohmann::json::parse(r.body, nullptr, false);
    if (a.json.is_object() && a.json.contains("code")) {
      a.code = a.json["code"].get<int>();
      a.error = a.json["error"].get<std::string>();
    }
    return a;
  }
  store::UserRecord Reload(const store::UserRecord& u) { return ValueOf(store::GetUserRecord(*store_, u.Id)); }

  std::shared_ptr<factory> mail_ = std::make_shared<factory>();
};

// The cases share one set of users and may run in this order because none changes a row: all but
// one are refused, and the accepted one repeats stored values. The first four cases drop one
// leading field at a time to show which is judged first.
TEST_P(UpdateUserTest, RefusalsFollowTheFieldOrderAndThePolicy) {
  store::UserRecord admin = Confirmed("ann", "administrator");
  store::UserRecord publisher = Confirmed("pat", "publisher");
  store::UserRecord viewer = Confirmed("vic", "viewer");
  // With this setting the fields are read-only for the publisher even on their own record, which
  // yields the adminsOnly text.
  cfg_->Authorization.UserInfoEditableBy = config::UserInfoEditableType("Admin");
  ServeWithMail();
  const std::string adminsOnly = " attribute of a user is managed by administrators only. Contact your Orvane Halyard "
                                 "administrator.";
  struct Case {
    std::string name;
    const store::UserRecord* caller;
    const store::UserRecord* target;
    nlohmann::json body;
    int status, code;
    std::string message;
  } cases[] = {
      {"the first name is judged first", &publisher, &publisher,
       {{"username", "x"}, {"last_name", "L"}, {"first_name", "F"}}, 403, 21, "The first name" + adminsOnly},
      {"then the last name", &publisher, &publisher, {{"username", "x"}, {"last_name", "L"}}, 403, 21,
       "The last name" + adminsOnly},
      {"then the address", &publisher, &publisher, {{"username", "x"}, {"email", "p@example.com"}}, 403, 21,
       "The email" + adminsOnly},
      {"then the username", &publisher, &publisher, {{"username", "x"}}, 403, 21, "The username" + adminsOnly},
      {"unchanged values pass read-only fields", &viewer, &viewer,
       {{"username", "vic"}, {"first_name", ""}, {"user_role", "viewer"}}, 200, 0, ""},
      {"a role the caller may not set", &publisher, &publisher, {{"user_role", "administrator"}}, 403, 21,
       "The role" + adminsOnly},
      {"the only remaining administrator", &admin, &admin, {{"user_role", "viewer"}}, 403, 21,
       "You cannot change the role of the only remaining administrator."},
      {"an unknown role", &admin, &viewer, {{"user_role", "Publisher"}}, 400, 25, "Unrecognized auth role."},
      {"a taken name in another case", &admin, &viewer, {{"username", "PAT"}}, 409, 8, ""},
      {"no such user", &admin, nullptr, {{"first_name", "F"}}, 404, 4, ""},
      {"a number for a name", &admin, &viewer, {{"first_name", 7}}, 400, 121, ""},
  };
  // A well-formed Guid that belongs to no user, so the request fails at the lookup and not at
  // reading the key.
  store::UserRecord missing = viewer;
  missing.Guid = ValueOf(store::GUIDFromString("0b4e3f1c-2d5a-4c6b-9e8f-1a2b3c4d5e6f"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer a = Put(*c.caller, c.target ? *c.target : missing, c.body);
    EXPECT_EQ(a.status, c.status) << a.json.dump();
    EXPECT_EQ(a.code, c.code);
    // An empty message means the text is not compared, only status and code.
    if (!c.message.empty()) {
      EXPECT_EQ(a.error, c.message);
    }
  }
  // Refused requests must leave the rows untouched, not just answer with an error.
  EXPECT_EQ(Reload(publisher).Username, "pat");
  EXPECT_EQ(Reload(admin).UserRole, "administrator");
  EXPECT_EQ(Reload(viewer).Username, "vic");
}

TEST_P(UpdateUserTest, UsersChangeTheirOwnFieldsAndKeepWhatTheBodyLeavesOut) {
  store::UserRecord publisher = Confirmed("pat", "publisher");
  ASSERT_TRUE(store::ChangeUserLock(*store_, publisher.Id, false));
  ServeWithMail();
  // The role field itself is writable here, but administrator is not available to a publisher. The
  // role has no helper message, so Authorize falls back to its own text; the step down to viewer
  // below is allowed.
  answer refused = Put(publisher, publisher, {{"user_role", "administrator"}});
  EXPECT_EQ(refused.code, 21);
  EXPECT_EQ(refused.error, "You don't have permission to give the user this role.");

  answer a = Put(publisher, publisher, {{"first_name", "Pat"}, {"user_role", "viewer"}});
  ASSERT_EQ(a.status, 200) << a.json.dump();
  store::UserRecord saved = Reload(publisher);
  EXPECT_EQ(saved.FirstName, "Pat");
  EXPECT_EQ(saved.UserRole, "viewer");
  EXPECT_EQ(saved.Username, "pat");
  EXPECT_EQ(saved.ProviderKey, publisher.ProviderKey);
  std::vector<std::string> keys;
  // Parsed a second time with the ordered type, because a.json sorts its keys and would hide the
  // order of the members.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(a.body);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"email", "username", "first_name", "last_name", "user_role",
                                            "updated_time"}));
  EXPECT_EQ(a.json["first_name"], "Pat");
  // Exactly one: the accepted request is audited and the refused one before it is not.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'edit_user'"), 1);
}

// A viewer sends this for another user and is still answered with 200, since no field differs and
// so no permission is consulted. The second body names members but repeats their stored values,
// which must count as no change too.
TEST_P(UpdateUserTest, AnUpdateThatChangesNothingWritesNothing) {
  store::UserRecord viewer = Confirmed("vic", "viewer");
  store::UserRecord other = Confirmed("oz", "publisher");
  ServeWithMail();
  // Read back from the store, so the times compared below have both been through the database.
  const store::UserRecord before = Reload(other);
  for (const nlohmann::json& body : {nlohmann::json::object(), nlohmann::json{{"username", "oz"}, {"confirmed", true}}}) {
    SCOPED_TRACE(body.dump());
    answer a = Put(viewer, other, body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json["updated_time"], util::FormatTime(before.UpdatedTime, util::kRFC3339, true));
  }
  EXPECT_EQ(Reload(other).UpdatedTime, before.UpdatedTime);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'edit_user'"), 0);
}

// uma is neither confirmed nor locked, so true differs from the stored value and false repeats it.
// The text "yes" fails earlier, while the body is read, and gives 121 instead of 46. A refused
// flag also stops the first name sent beside it.
TEST_P(UpdateUserTest, InternalFieldsAreRefusedUnlessTheyRepeatTheStoredValue) {
  store::UserRecord admin = Confirmed("ann", "administrator");
  store::UserRecord pending = MakeUser("uma", "uma", "viewer");
  ServeWithMail();
  struct Case {
    nlohmann::json body;
    int status, code;
  } cases[] = {
      {{{"confirmed", true}}, 400, 46},
      {{{"first_name", "Uma"}, {"locked", true}}, 400, 46},
      {{{"confirmed", "yes"}}, 400, 121},
      {{{"confirmed", false}, {"locked", false}, {"first_name", "Uma"}}, 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    answer a = Put(admin, pending, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.code, c.code);
  }
  store::UserRecord stored = Reload(pending);
  EXPECT_FALSE(stored.Confirmed);
  EXPECT_FALSE(stored.Locked);
  EXPECT_EQ(stored.FirstName, "Uma");
}

// An empty setting leaves the role to the provider, so even an administrator is refused at first.
TEST_P(UpdateUserTest, AnOverridingAdministratorChangesProviderOwnedFields) {
  store::UserRecord admin = Confirmed("ann", "administrator");
  store::UserRecord viewer = Confirmed("vic", "viewer");
  cfg_->Authorization.UserInfoEditableBy = config::UserInfoEditableType("");
  ServeWithMail();
  answer refused = Put(admin, admin, {{"user_role", "viewer"}});
  EXPECT_EQ(refused.error, "The role attribute of a user is managed by the authentication provider.");
  // Takes effect without serving again, because Authorize reads the configuration on each request.
  cfg_->Authorization.APIEditableProviderFields = true;
  answer a = Put(admin, viewer, {{"first_name", "Vic"}, {"user_role", "publisher"}});
  EXPECT_EQ(a.status, 200) << a.json.dump();
  EXPECT_EQ(Reload(viewer).UserRole, "publisher");
}

TEST_P(UpdateUserTest, AChangedAddressMailsALinkOrTheOldAddress) {
  store::UserRecord admin = Confirmed("ann", "administrator");
  store::UserRecord confirmed = Confirmed("cora", "viewer");
  // Stored directly, so that the first request has a known old address to notify and this step
  // sends no mail.
  confirmed.Email = "cora@example.com";
  ASSERT_TRUE(store::UpdateUserRecord(*store_, confirmed));
  store::UserRecord pending = MakeUser("uma", "uma", "viewer");
  ServeWithMail();

  answer a = Put(admin, confirmed, {{"email", "cora@new.example.com"}});
  ASSERT_EQ(a.status, 200) << a.json.dump();
  ASSERT_EQ(mail_->sender->sent.size(), 1u);
  // The notice goes to the old address and names the new one in its text.
  EXPECT_THAT(mail_->sender->sent[0].header["To"].at(0), ::testing::HasSubstr("<cora@example.com>"));
  EXPECT_THAT(mail_->sender->sent[0].body, ::testing::HasSubstr("cora@new.example.com"));

  answer b = Put(admin, pending, {{"email", "uma@example.com"}});
  ASSERT_EQ(b.status, 200) << b.json.dump();
  // The count is cumulative: one notice for cora and one link for uma.
  ASSERT_EQ(mail_->sender->sent.size(), 2u);
  // Only the confirmation link needs a temp_passwords row; the notice to cora added none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM temp_passwords"), 1);

  // From here on sending fails. A lost notice is logged and still answered with 200, while a lost
  // link is reported with code 89, yet uma's new address stays saved.
  mail_->sender->fail = true;
  answer lostNotice = Put(admin, confirmed, {{"email", "cora@third.example.com"}});
  EXPECT_EQ(lostNotice.status, 200);
  answer lostLink = Put(admin, pending, {{"email", "uma@new.example.com"}});
  EXPECT_EQ(lostLink.code, 89);
  EXPECT_EQ(Reload(pending).Email, "uma@new.example.com");
}

// A TEST_P body runs only for parameters that an instantiation supplies, so this line is what
// makes the tests above run.
HALYARD_INSTANTIATE_BACKENDS(UpdateUserTest);

}  // namespace
}  // namespace halyard::api::users::v1
