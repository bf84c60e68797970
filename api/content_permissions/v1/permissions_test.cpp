/*
 * Exercises the access list routes over HTTP, checking status, error code and body along with the
 * audit rows and the mails caught by a fake sender. SetUp builds a cast with different server
 * roles, two items of one owner and a group, and the tests then act as one user or another. call
 * turns each reply into an answer that the tests compare. The tables run their cases in sequence
 * on the same data, so a case sees what earlier ones changed. Every test runs once per store
 * backend.
 */
#include "api/content_permissions/v1/permissions.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "api/users/v1/mail_testing.h"
#include "store/groups.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"

namespace halyard::api::content_permissions::v1 {
namespace {

using nlohmann::json;

class AccessListTest : public router::testing::EndpointTest {
 protected:
  // The base SetUp must run first, as it provides store_ and cfg_. The mail factory has to be in
  // the services before Serve starts the server with them.
  void SetUp() override {
    EndpointTest::SetUp();
    cfg_->Server.Address = "https://halyard.example.com/";
    cfg_->Server.SenderEmail = "halyard@example.com";
    admin_ = Confirmed("ada", "administrator");
    owner_ = Confirmed("pat", "publisher");
    editor_ = Confirmed("eddie", "publisher");
    pub_ = Confirmed("pia", "publisher");
    viewer_ = Confirmed("vera", "viewer");
    app_ = MakeApp(owner_.PrincipalId, "report");
    other_ = MakeApp(owner_.PrincipalId, "other");
    // Written straight to the store because the API refuses "editor" with 112. Every test
    // therefore begins with one row on app_ and none on other_.
    Permit(editor_.PrincipalId, app_.Id, "editor");
    // vera gets no row of her own; her later reads of app_ follow once this group is given viewer.
    group_ = MakeGroup("analysts", viewer_);
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services) << services.error().Message();
    services->msf = mail_;
    Serve(*services);
  }
  struct answer {
    int status = 0;
    int code = 0;
    json body;
  };
  // The path is relative to the content prefix, and the acting user goes in a header as an id, so
  // one server serves the whole cast.
  answer call(const std::string& method, const std::string& path, const std::string& body,
              const store::UserRecord& as) const {
    auto r = server_->Do(method, "/__api__/v1/content/" + path, body,
                         {"X-Test-Key-User: " + std::to_string(as.Id), "Content-Type: application/json"});
    // Parsing does not throw: the empty body of a 204 gives a discarded value, the check below
    // skips it and code stays 0.
    answer a{r.status, 0, json::parse(r.body, nullptr, false)};
    if (a.body.is_object() && a.body.contains("code")) a.code = a.body["code"].get<int>();
    return a;
  }
  std::string list(const store::AppRecord& app) const { return app.Guid.String() + "/permissions"; }
  // Builds the three members that each add or change sends; tests add "send_email" or a wrong key
  // to the result.
  static json body(const store::GUID& principal, const std::string& type, const std::string& role) {
    return {{"principal_guid", principal.String()}, {"principal_type", type}, {"role", role}};
  }
  // The pattern takes in assignments and removals for users and groups alike, and ordering by id
  // gives the order in which they were written.
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    Status s = store_->Select(out, "SELECT action || ' ' || event_desc FROM audit_logs WHERE action LIKE '%app_role' "
                                   "ORDER BY id");
    EXPECT_TRUE(s) << s.error().Message();
    return out;
  }

  std::shared_ptr<users::v1::factory> mail_ = std::make_shared<users::v1::factory>();
  store::UserRecord admin_, owner_, editor_, pub_, viewer_;
  store::AppRecord app_, other_;
  store::GroupRecord group_;
};

// Each case passes the checks before the one it names. A wrong role is thus paired with a good
// principal, and the owner case is asked by the administrator. Roles and types must match in case:
// "Owner" gives 112 and "User" gives 152.
TEST_P(AccessListTest, AddRefusesInTheOrderOfItsChecks) {
  // A well-formed GUID that belongs to no user and no group, so it passes the GUID check and fails
  // in the lookup.
  const store::GUID nobody = store::NewGUID();
  json unknownKey = body(pub_.Guid, "user", "viewer");
  unknownKey["note"] = "x";
  json noGuid = {{"principal_type", "user"}, {"role", "viewer"}};
  json badGuid = body(pub_.Guid, "user", "viewer");
  // Fails while the body is decoded and gives 121, unlike the absent GUID, which decodes to the
  // nil one and gives 3.
  badGuid["principal_guid"] = "not-a-guid";
  struct Case {
    std::string name;
    store::UserRecord as;
    json body;
    int status, code;
  } cases[] = {
      {"viewer caller", viewer_, body(pub_.Guid, "user", "viewer"), 403, 22},
      {"publisher without a role on the item", pub_, body(admin_.Guid, "user", "viewer"), 403, 22},
      {"role editor", owner_, body(pub_.Guid, "user", "editor"), 400, 112},
      {"role none", owner_, body(pub_.Guid, "user", "none"), 400, 112},
      {"role Owner", owner_, body(pub_.Guid, "user", "Owner"), 400, 112},
      {"empty role", owner_, body(pub_.Guid, "user", ""), 400, 112},
      {"editor giving owner", editor_, body(pub_.Guid, "user", "owner"), 403, 23},
      {"absent principal", owner_, noGuid, 400, 3},
      {"type User", owner_, body(pub_.Guid, "User", "viewer"), 400, 152},
      {"unknown user", owner_, body(nobody, "user", "viewer"), 404, 9},
      {"the item's owner", admin_, body(owner_.Guid, "user", "viewer"), 400, 34},
      {"viewer as collaborator", owner_, body(viewer_.Guid, "user", "owner"), 403, 33},
      {"unknown group", owner_, body(nobody, "group", "viewer"), 404, 153},
      {"unknown key", owner_, unknownKey, 400, 121},
      {"text that is no GUID", owner_, badGuid, 400, 121},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer a = call("POST", list(app_), c.body.dump(), c.as);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    EXPECT_EQ(a.code, c.code) << a.body.dump();
  }
  EXPECT_EQ(call("POST", list(app_), noGuid.dump(), owner_).body["error"],
            "invalid GUID: 00000000-0000-0000-0000-000000000000");
  answer rows = call("GET", list(app_), "", owner_);
  // The single row is the editor's from SetUp, so none of the refused adds stored anything.
  EXPECT_EQ(rows.body.size(), 1u) << rows.body.dump();
}

// The group is added before pia, so a list in order of insertion would fail the check on the
// order.
TEST_P(AccessListTest, AddInsertsThenReplacesAndListsUsersBeforeGroups) {
  answer group = call("POST", list(app_), body(group_.Guid, "group", "viewer").dump(), owner_);
  ASSERT_EQ(group.status, 201) << group.body.dump();
  answer first = call("POST", list(app_), body(pub_.Guid, "user", "viewer").dump(), editor_);
  ASSERT_EQ(first.status, 201) << first.body.dump();
  // The administrator has no row on the item and may still give owner, through the server role.
  // pia is listed already, so this replaces her role and gives 200 with the id of the first add.
  answer again = call("POST", list(app_), body(pub_.Guid, "user", "owner").dump(), admin_);
  ASSERT_EQ(again.status, 200) << again.body.dump();
  const std::string id = first.body["id"].get<std::string>();
  // Both sides are sorted by key when dumped, so this compares the members and their values, not
  // their order on the wire.
  EXPECT_EQ(again.body.dump(), json({{"id", id},
                                     {"content_guid", app_.Guid.String()},
                                     {"principal_guid", pub_.Guid.String()},
                                     {"principal_type", "user"},
                                     {"role", "owner"}})
                                   .dump());
  answer rows = call("GET", list(app_), "", viewer_);
  ASSERT_EQ(rows.status, 200) << rows.body.dump();
  std::vector<std::string> order;
  for (const json& r : rows.body) order.push_back(r["principal_type"].get<std::string>() + ":" + r["role"].get<std::string>());
  // eddie's row from SetUp comes first, then pia's with the replaced role, and the group last
  // although it was added before hers.
  EXPECT_EQ(order, (std::vector<std::string>{"user:editor", "user:owner", "group:viewer"}));
  EXPECT_EQ(call("GET", list(app_) + "/" + id, "", viewer_).body, again.body);
  const std::string item = Sprintf("%s (%s)", app_.Guid.String(), app_.AuditIdentifier());
  // Three entries for three adds, the replacing one included; the row that SetUp wrote to the
  // store has none. The run of blanks before "(pia)" is part of the expected text.
  EXPECT_EQ(audits(), (std::vector<std::string>{
                          "assign_group_app_role Assigned group analysts role 'viewer' in app " + item,
                          "assign_user_app_role Assigned user   (pia) role 'viewer' in app " + item,
                          "assign_user_app_role Assigned user   (pia) role 'owner' in app " + item,
                      }));
  answer empty = call("GET", list(other_), "", owner_);
  // An item without rows has to give an empty array, not null or an error.
  EXPECT_EQ(empty.body, json::array());
}

// Guards the upsert against a race in which both requests find no row and both try to insert one.
TEST_P(AccessListTest, TwoAddsOfOnePrincipalAtOnceBothSucceed) {
  std::vector<answer> answers(2);
  // Each thread writes its own element of a vector sized beforehand, so no lock is needed, and
  // both are joined before the answers are read.
  std::thread a([&] { answers[0] = call("POST", list(app_), body(pub_.Guid, "user", "viewer").dump(), owner_); });
  std::thread b([&] { answers[1] = call("POST", list(app_), body(pub_.Guid, "user", "owner").dump(), owner_); });
  a.join();
  b.join();
  std::vector<int> statuses{answers[0].status, answers[1].status};
  // Either thread may win, so the statuses are sorted before they are compared. For the same
  // reason the test leaves the final role open.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 201})) << answers[0].body.dump() << answers[1].body.dump();
  // Equal ids show that both requests ended on one row.
  EXPECT_EQ(answers[0].body["id"], answers[1].body["id"]);
}

TEST_P(AccessListTest, ShareMailGoesToTheAddedUserOnlyWhenAsked) {
  json user = body(pub_.Guid, "user", "viewer");
  user["send_email"] = true;
  // pia needs an address before the add, or there would be nowhere to send the mail.
  auto s = store_->Exec(store_->Rebind("UPDATE users SET email = ? WHERE id = ?"), "pia@example.com", pub_.Id);
  ASSERT_TRUE(s) << s.error().Message();
  answer added = call("POST", list(app_), user.dump(), owner_);
  ASSERT_EQ(added.status, 201) << added.body.dump();
  ASSERT_EQ(mail_->sender->sent.size(), 1u);
  EXPECT_EQ(mail_->sender->sent[0].header["Subject"][0], "[Orvane Halyard] Shared with you - report");
  EXPECT_EQ(mail_->sender->sent[0].header["To"][0], "\"pia\" <pia@example.com>");
  EXPECT_EQ(mail_->sender->triggers[0], "sharing.direct");
  // A change mails nobody; so does a group without members.
  store::GroupRecord empty;
  // Created straight in the store and given no members, so the share itself succeeds with nobody
  // to write to.
  empty.Name = "empty";
  empty.ProviderKey = store::ProviderKey("empty");
  ASSERT_TRUE(store::CreateGroupRecord(*store_, empty));
  json group = body(empty.Guid, "group", "viewer");
  group["send_email"] = true;
  EXPECT_EQ(call("POST", list(app_), group.dump(), owner_).status, 201);
  // Sends the body of the add again, "send_email" included: the key is accepted on a change and
  // has no effect.
  EXPECT_EQ(call("PUT", list(app_) + "/" + added.body["id"].get<std::string>(), user.dump(), owner_).status, 200);
  // A mail that cannot go out is only a warning.
  json mute = body(admin_.Guid, "user", "viewer");
  // ada is given no address in this test, so her share is stored and answered with 201 while the
  // mail is not sent.
  mute["send_email"] = true;
  EXPECT_EQ(call("POST", list(app_), mute.dump(), owner_).status, 201);
  // Four requests asked for mail and only the first one sent any.
  EXPECT_EQ(mail_->sender->sent.size(), 1u);
}

// The order of the cases matters. The refused removal of pia's row needs it to be owner still, so
// it comes before the change that lowers it, and the group's row has to be removed before the last
// case can find it gone.
TEST_P(AccessListTest, ChangeAndRemovalKeepToTheItemsOwnRowsAndTheCallersRole) {
  answer pub = call("POST", list(app_), body(pub_.Guid, "user", "owner").dump(), owner_);
  answer grp = call("POST", list(app_), body(group_.Guid, "group", "viewer").dump(), owner_);
  answer foreign = call("POST", list(other_), body(pub_.Guid, "user", "viewer").dump(), owner_);
  ASSERT_EQ(foreign.status, 201) << foreign.body.dump();
  const std::string pubRow = list(app_) + "/" + pub.body["id"].get<std::string>();
  const std::string grpRow = list(app_) + "/" + grp.body["id"].get<std::string>();
  // The id of a row on other_ under the path of app_. The caller owns both items, so only the
  // match between row and item can refuse it.
  const std::string foreignRow = list(app_) + "/" + foreign.body["id"].get<std::string>();
  // Names eddie, who has a row on app_ already; sending this to pia's row would list him twice.
  const json toEditorUser = body(editor_.Guid, "user", "viewer");
  const json toGroup = body(group_.Guid, "group", "viewer");
  struct Case {
    std::string name, method, path;
    json body;
    store::UserRecord as;
    int status, code;
  } cases[] = {
      {"read a foreign row", "GET", foreignRow, nullptr, owner_, 404, 4},
      {"change a foreign row", "PUT", foreignRow, body(pub_.Guid, "user", "viewer"), owner_, 404, 4},
      {"remove a foreign row", "DELETE", foreignRow, nullptr, owner_, 404, 4},
      {"to a user listed already", "PUT", pubRow, toEditorUser, owner_, 409, 154},
      {"to a group listed already", "PUT", pubRow, toGroup, owner_, 409, 155},
      {"viewer changing", "PUT", grpRow, toGroup, viewer_, 403, 22},
      {"editor removing an owner row", "DELETE", pubRow, nullptr, editor_, 403, 20},
      {"editor lowering an owner row", "PUT", pubRow, body(pub_.Guid, "user", "viewer"), editor_, 200, 0},
      {"editor removing a viewer row", "DELETE", grpRow, nullptr, editor_, 204, 0},
      {"removed already", "DELETE", grpRow, nullptr, owner_, 404, 4},
  };
  // An editor may lower the owner row but not remove it: a change compares the new role with the
  // caller's, viewer against editor, while a removal compares the role the row holds, owner
  // against editor.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null body stands for a request without one, so it is sent as empty text and not as "null".
    answer a = call(c.method, c.path, c.body.is_null() ? "" : c.body.dump(), c.as);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    EXPECT_EQ(a.code, c.code) << a.body.dump();
  }
  // The last entry is still the editor's removal of the group, so the refused DELETE after it
  // wrote none.
  EXPECT_EQ(audits().back(), Sprintf("remove_group_app_role Removed group analysts role 'viewer' in app %s (%s)",
                                     app_.Guid.String(), app_.AuditIdentifier()));
}

// Without this line the TEST_P bodies above have no parameters to run with.
HALYARD_INSTANTIATE_BACKENDS(AccessListTest);

}  // namespace
}  // namespace halyard::api::content_permissions::v1
