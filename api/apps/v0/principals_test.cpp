/*
 * Exercises granting and removing roles over HTTP against a served store, and checks the answer
 * together with what it left behind: permission rows, audit entries and recorded mail. The group
 * fixture builds the people, the item and the helpers, and the user fixture extends it with two
 * more publishers and helpers for users and removals. A test must call serve before it sends
 * requests, which also lets it choose between recorded mail and none. Case tables run top to
 * bottom on one store, so later rows depend on the grants of earlier ones.
 */
#include "api/apps/v0/principals.h"

#include <gtest/gtest.h>

#include "api/router/testing/endpoint_fixture.h"
#include "api/users/v1/mail_testing.h"
#include "store/permissions.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v0 {
namespace {

using nlohmann::json;
using router::testing::Reply;

// Mail switched off: the notifier refuses with API error 89.
class noMail final : public mailsender::MailSenderFactory {
 public:
  std::shared_ptr<const mailsender::MailSender> Create() const override { return nullptr; }
};

// One item with an owner, an editor and a viewer, plus an administrator and a group whose single
// member has no role on the item. The tests vary who calls, so each of these stands for one level
// of rights.
class GroupPrincipalTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    cfg_->Server.Address = "https://halyard.example.com/";
    cfg_->Server.SenderEmail = "halyard@example.com";
    admin_ = Confirmed("ada", "administrator");
    owner_ = Confirmed("pat", "publisher");
    editor_ = Confirmed("eddie", "publisher");
    viewer_ = Confirmed("vera", "viewer");
    member_ = Confirmed("mia", "viewer");
    auto mail = store_->Exec("UPDATE users SET email = username || '@example.com'");
    ASSERT_TRUE(mail) << mail.error().Message();
    // The owner gets no Permit call, unlike the editor and the viewer below, because ownership is
    // recorded on the item itself.
    app_ = MakeApp(owner_.PrincipalId, "report");
    Permit(editor_.PrincipalId, app_.Id, "editor");
    Permit(viewer_.PrincipalId, app_.Id, "viewer");
    group_ = MakeGroup("analysts", member_);
  }
  // Kept out of SetUp so that each test picks its own mail factory. An ASSERT in here leaves only
  // this helper, not the test that called it.
  void serve(std::shared_ptr<const mailsender::MailSenderFactory> msf) {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services) << services.error().Message();
    services->msf = std::move(msf);
    Serve(*services);
  }
  // A null user leaves out the key header, which makes the request anonymous. An empty item means
  // the fixture's own item; the table passes "999999" to name one that doesn't exist.
  Reply post(const std::string& body, const store::UserRecord* as, const std::string& item = "") const {
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (as) headers.push_back("X-Test-Key-User: " + std::to_string(as->Id));
    return server_->Do("POST", "/__api__/applications/" + (item.empty() ? std::to_string(app_.Id) : item) + "/groups",
                       body, headers);
  }
  // An empty role leaves the key out of the body altogether, which is how the default role is
  // tested, rather than sending an empty string.
  std::string grant(const std::string& role) const {
    json b{{"guid", group_.Guid.String()}};
    if (!role.empty()) b["app_role"] = role;
    return b.dump();
  }
  // Returns an empty string when the group has no row, so a case can expect "" to say that a
  // refusal stored nothing.
  std::string storedRole() {
    std::vector<std::string> out;
    Status s = store_->Select(out, store_->Rebind("SELECT app_role FROM permissions WHERE app_id = ? AND principal_id = ?"),
                              app_.Id, group_.PrincipalId.Int64());
    EXPECT_TRUE(s) << s.error().Message();
    return out.empty() ? "" : out[0];
  }
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    Status s = store_->Select(out, "SELECT event_desc FROM audit_logs WHERE action = 'assign_group_app_role' ORDER BY id");
    EXPECT_TRUE(s) << s.error().Message();
    return out;
  }
  // Parsing is told not to throw: an empty or non-JSON body gives a discarded value, which is no
  // object, and so 0. Successful cases therefore list 0 as their code.
  static int codeOf(const Reply& r) {
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("code") ? j["code"].get<int>() : 0;
  }
  // An open access request of the group's member.
  void openRequest() {
    store::PermissionRequest req;
    req.AppId = app_.Id;
    req.RequesterId = member_.Id;
    req.Role = "viewer";
    // The counter gives each request of a test its own token: tok-1, then tok-2.
    req.Token = "tok-" + std::to_string(++requests_);
    ASSERT_TRUE(store::CreatePermissionRequest(*store_, req));
  }

  store::UserRecord admin_, owner_, editor_, viewer_, member_;
  store::AppRecord app_;
  store::GroupRecord group_;
  int requests_ = 0;
  std::shared_ptr<users::v1::factory> mail_ = std::make_shared<users::v1::factory>();
};

// The rows build on each other: the group has no role through the first seven, becomes viewer,
// then editor, stays editor when the raise to owner is refused, and ends as owner.
TEST_P(GroupPrincipalTest, RefusalsAndGrantsFollowTheCallersRole) {
  serve(mail_);
  const std::string wrongGroup = json{{"guid", store::NewGUID().String()}}.dump();
  struct Case {
    std::string name;
    const store::UserRecord* as;
    std::string body;
    std::string item;
    int status, code;
    std::string stored;  // the group's role afterwards
  } cases[] = {
      {"anonymous", nullptr, grant("viewer"), "", 401, 24, ""},
      {"a viewer of the item", &viewer_, grant("viewer"), "", 403, 22, ""},
      {"unknown item", &owner_, grant("viewer"), "999999", 404, 4, ""},
      {"unknown group", &owner_, wrongGroup, "", 404, 4, ""},
      {"role with a capital", &owner_, grant("Editor"), "", 400, 25, ""},
      {"broken body", &owner_, "{", "", 400, 121, ""},
      {"editor gives owner", &editor_, grant("owner"), "", 403, 23, ""},
      {"no role means viewer", &editor_, grant(""), "", 200, 0, "viewer"},
      {"editor changes to editor", &editor_, grant("editor"), "", 200, 0, "editor"},
      {"editor may not raise to owner", &editor_, grant("owner"), "", 403, 23, "editor"},
      {"administrator gives owner", &admin_, grant("owner"), "", 200, 0, "owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = post(c.body, c.as, c.item);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(codeOf(r), c.code) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    }
    // Checked after refusals too, since a right status alone wouldn't show that the stored role
    // was left untouched.
    EXPECT_EQ(storedRole(), c.stored);
  }
  const std::string guid = app_.Guid.String();
  // Three of the eleven cases succeed, so exactly three entries are expected, in the order of the
  // grants; a refusal that wrote one would show up here.
  EXPECT_EQ(audits(), (std::vector<std::string>{
                          "Assigned group analysts role 'viewer' in app " + guid + " (report)",
                          "Assigned group analysts role 'editor' in app " + guid + " (report)",
                          "Assigned group analysts role 'owner' in app " + guid + " (report)",
                      }));
  // None of the bodies asks for mail and no access request is open, so even the three successful
  // grants send nothing.
  EXPECT_TRUE(mail_->sender->sent.empty());
}

TEST_P(GroupPrincipalTest, MembersAreMailedTheApprovalAndTheShareWhenAsked) {
  serve(mail_);
  // The request has to be open before the grant is posted, as it is the grant that approves it.
  openRequest();
  json b = json::parse(grant("viewer"));
  b["send_email"] = true;
  Reply r = post(b.dump(), &owner_);
  ASSERT_EQ(r.status, 200) << r.body;
  // Both mails go out for one grant, the approval first, because for a group the share mail
  // doesn't depend on the outcome of the approval.
  ASSERT_EQ(mail_->sender->triggers, (std::vector<std::string>{"sharing.approval", "sharing.direct"}));
  for (const auto& m : mail_->sender->sent) EXPECT_EQ(m.header.at("To").at(0), "\"mia\" <mia@example.com>");
  // Approved requests are not approved twice; no share mail unless asked.
  EXPECT_EQ(post(grant("editor"), &owner_).status, 200);
  // The second grant changes the role to editor but finds no open request and doesn't ask for
  // mail, so the count stays at the two sent before.
  EXPECT_EQ(mail_->sender->sent.size(), 2u);
}

TEST_P(GroupPrincipalTest, AGrantWhoseApprovalMailFailsStaysAudited) {
  serve(std::make_shared<noMail>());
  // Without open requests the approval needs no mail; a share mail that
  // cannot go is only a warning.
  json b = json::parse(grant("viewer"));
  b["send_email"] = true;
  EXPECT_EQ(post(b.dump(), &owner_).status, 200);
  // Opened only now, so the same mail setup that let the first grant pass makes the second one
  // fail.
  openRequest();
  Reply r = post(grant("editor"), &owner_);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(codeOf(r), 89);
  EXPECT_EQ(storedRole(), "editor");
  // One entry for each of the two grants: the second counts although its answer was error 89,
  // which shows that the audit is written before the approval is tried.
  EXPECT_EQ(audits().size(), 2u);
}

// Parameterized tests need an instantiation to run; this supplies the backends for the group
// suite.
HALYARD_INSTANTIATE_BACKENDS(GroupPrincipalTest);

// Inherits the people and helpers of the group fixture but not its tests, which GoogleTest ties to
// the suite they were declared for.
class UserPrincipalTest : public GroupPrincipalTest {
 protected:
  void SetUp() override {
    GroupPrincipalTest::SetUp();
    pub_ = Confirmed("pia", "publisher");
    other_ = Confirmed("oli", "publisher");
    // Repeated because the base ran it before these two users existed; without it they would lack
    // the addresses the mail tests need.
    auto mail = store_->Exec("UPDATE users SET email = username || '@example.com'");
    ASSERT_TRUE(mail) << mail.error().Message();
  }
  // The caller is dereferenced without a check, so unlike in post it must not be null.
  Reply add(const store::UserRecord& who, const std::string& role, const store::UserRecord* as,
            bool sendEmail = false) const {
    json b{{"guid", who.Guid.String()}};
    if (!role.empty()) b["app_role"] = role;
    if (sendEmail) b["send_email"] = true;
    return server_->Do("POST", "/__api__/applications/" + std::to_string(app_.Id) + "/users", b.dump(),
                       {"Content-Type: application/json", "X-Test-Key-User: " + std::to_string(as->Id)});
  }
  // The kind is the path segment, "users" or "groups", and the key is passed as given so that a
  // case can send one that is no GUID.
  Reply remove(const std::string& kind, const std::string& key, const store::UserRecord& as) const {
    return server_->Do("DELETE", "/__api__/applications/" + std::to_string(app_.Id) + "/" + kind + "/" + key, "",
                       {"X-Test-Key-User: " + std::to_string(as.Id)});
  }
  std::string roleOf(const store::UserRecord& u) {
    std::vector<std::string> out;
    Status s = store_->Select(out, store_->Rebind("SELECT app_role FROM permissions WHERE app_id = ? AND principal_id = ?"),
                              app_.Id, u.PrincipalId.Int64());
    EXPECT_TRUE(s) << s.error().Message();
    return out.empty() ? "" : out[0];
  }
  // The pattern matches assignments and removals for users and groups alike, so one list shows the
  // order of all role changes in a test.
  std::vector<std::string> userAudits() {
    std::vector<std::string> out;
    Status s = store_->Select(out, "SELECT action FROM audit_logs WHERE action LIKE '%app_role' ORDER BY id");
    EXPECT_TRUE(s) << s.error().Message();
    return out;
  }

  store::UserRecord pub_, other_;
};

// The first five rows follow one publisher from no role through viewer and editor to owner. The
// next two show that a server viewer is refused editor even from the owner, then accepted as
// viewer.
TEST_P(UserPrincipalTest, AddingAUserFollowsTheirRoleAndTheCallers) {
  serve(mail_);
  struct Case {
    std::string name;
    const store::UserRecord* who;
    std::string role;
    const store::UserRecord* as;
    int status, code;
    std::string stored;
  } cases[] = {
      {"a viewer of the item", &pub_, "viewer", &viewer_, 403, 22, ""},
      {"editor gives owner", &pub_, "owner", &editor_, 403, 23, ""},
      {"only a guid", &pub_, "", &editor_, 200, 0, "viewer"},
      {"editor gives editor", &pub_, "editor", &editor_, 200, 0, "editor"},
      {"administrator gives owner", &pub_, "owner", &admin_, 200, 0, "owner"},
      {"a viewer-role user as editor", &member_, "editor", &owner_, 403, 33, ""},
      {"a viewer-role user as viewer", &member_, "viewer", &owner_, 200, 0, "viewer"},
      {"the owner", &owner_, "viewer", &admin_, 400, 34, ""},
      {"a role with a capital", &other_, "Owner", &owner_, 400, 25, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = add(*c.who, c.role, c.as);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(codeOf(r), c.code) << r.body;
    EXPECT_EQ(roleOf(*c.who), c.stored);
  }
  // Three grants to the same user must leave one row: the first adds it and the other two change
  // it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM permissions WHERE principal_id = " + std::to_string(pub_.PrincipalId.Int64())), 1);
  // Three entries for the publisher and one for the viewer-role user; the five refusals add none.
  EXPECT_EQ(userAudits().size(), 4u);
  // A GUID of content names no user.
  Reply item = server_->Do("POST", "/__api__/applications/" + std::to_string(app_.Id) + "/users",
                           json{{"guid", app_.Guid.String()}}.dump(),
                           {"Content-Type: application/json", "X-Test-Key-User: " + std::to_string(owner_.Id)});
  EXPECT_EQ(item.status, 404);
  EXPECT_EQ(codeOf(item), 4);
}

TEST_P(UserPrincipalTest, AnOpenRequestIsApprovedInsteadOfASharedMail) {
  serve(mail_);
  // This user has no open request, so asking for mail brings the share mail.
  ASSERT_EQ(add(other_, "viewer", &owner_, true).status, 200);
  ASSERT_EQ(mail_->sender->triggers, (std::vector<std::string>{"sharing.direct"}));
  openRequest();
  ASSERT_EQ(add(member_, "viewer", &owner_, true).status, 200);
  // The list grows across both grants. The second also asked for mail, yet adds just the approval,
  // as an approved user isn't mailed the share as well.
  EXPECT_EQ(mail_->sender->triggers, (std::vector<std::string>{"sharing.direct", "sharing.approval"}));
  EXPECT_EQ(mail_->sender->sent.back().header.at("To").at(0), "\"mia\" <mia@example.com>");
}

TEST_P(UserPrincipalTest, AFailedApprovalMailLeavesTheRoleAudited) {
  serve(std::make_shared<noMail>());
  openRequest();
  // No mail is asked for, but the open request makes the approval need one, so the grant still
  // ends in error 89.
  Reply r = add(member_, "viewer", &owner_);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(codeOf(r), 89);
  EXPECT_EQ(roleOf(member_), "viewer");
  EXPECT_EQ(userAudits(), (std::vector<std::string>{"assign_user_app_role"}));
}

// The order of the rows matters: the group is removed once and then again to show error 4, and the
// publisher's owner role must survive the editor's attempt so that the owner can take it away.
TEST_P(UserPrincipalTest, RemovalsNeverTakeAStrongerRoleThanTheCallers) {
  serve(mail_);
  Permit(pub_.PrincipalId, app_.Id, "owner");
  Permit(group_.PrincipalId, app_.Id, "viewer");
  struct Case {
    std::string name, kind, key;
    const store::UserRecord* as;
    int status, code;
  } cases[] = {
      {"not a GUID", "users", "12", &owner_, 400, 3},
      {"unknown user", "users", store::NewGUID().String(), &owner_, 404, 4},
      {"the item's GUID", "groups", app_.Guid.String(), &owner_, 404, 4},
      {"a user without a role", "users", other_.Guid.String(), &owner_, 404, 4},
      {"someone else as viewer", "users", editor_.Guid.String(), &viewer_, 403, 20},
      {"an owner-role user by an editor", "users", pub_.Guid.String(), &editor_, 403, 20},
      {"oneself as viewer", "users", viewer_.Guid.String(), &viewer_, 200, 0},
      {"a group by an editor", "groups", group_.Guid.String(), &editor_, 200, 0},
      {"the group again", "groups", group_.Guid.String(), &editor_, 404, 4},
      {"an owner-role user by the owner", "users", pub_.Guid.String(), &owner_, 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = remove(c.kind, c.key, *c.as);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(codeOf(r), c.code) << r.body;
  }
  EXPECT_EQ(roleOf(viewer_), "");
  // The viewer's attempt on the editor was refused, so that row must still be there.
  EXPECT_EQ(roleOf(editor_), "editor");
  // Only the three successful removals are audited, in table order: the viewer, the group and the
  // publisher. The roles set up with Permit leave no entries here.
  EXPECT_EQ(userAudits(), (std::vector<std::string>{"remove_user_app_role", "remove_group_app_role",
                                                    "remove_user_app_role"}));
}

// The derived suite needs its own instantiation, as the one for its base doesn't cover it.
HALYARD_INSTANTIATE_BACKENDS(UserPrincipalTest);

}  // namespace
}  // namespace halyard::api::apps::v0
