/*
 * Sends HTTP requests to the unversioned read endpoints and checks the status, the API error code
 * and the JSON that callers of different standing get back. The fixture fills the store with one
 * item, its users and its groups before each test. A test then adds rows or changes settings,
 * calls Serve() and sends its requests through get. Replies are parsed by bodyOf, and lists of
 * names are sorted before they are compared, so the order in which the store returns rows plays no
 * part.
 */
#include "api/apps/v0/read.h"

#include <gtest/gtest.h>

#include "api/router/testing/endpoint_fixture.h"
#include "store/variants.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v0 {
namespace {

using nlohmann::json;
using router::testing::Reply;

class LegacyReadTest : public router::testing::EndpointTest {
 protected:
  // Olga owns the item, eddy and vic hold direct permits, and each of the two groups is tied to
  // one of them. Sam has no tie to the item, and ada has nothing but her user role, so the tests
  // can tell a role on the item from a role of the account. Serve() is left to the tests, since
  // some change settings first.
  void SetUp() override {
    EndpointTest::SetUp();
    owner_ = Confirmed("olga", "publisher");
    editor_ = Confirmed("eddy", "publisher");
    stranger_ = Confirmed("sam", "publisher");
    viewer_ = Confirmed("vic", "viewer");
    admin_ = Confirmed("ada", "administrator");
    auto mail = store_->Exec("UPDATE users SET email = username || '@example.com'");
    ASSERT_TRUE(mail) << mail.error().Message();
    app_ = MakeApp(owner_.PrincipalId, "report");
    // Both columns are filled so that a null in a reply can be read as hidden from the caller.
    exec("UPDATE apps SET cluster_name = 'local', r_version = '4.3.1' WHERE id = ?", app_.Id);
    Permit(editor_.PrincipalId, app_.Id, "editor");
    Permit(viewer_.PrincipalId, app_.Id, "viewer");
    store::GroupRecord in = MakeGroup("analysts", viewer_);
    Permit(in.PrincipalId, app_.Id, "viewer");
    store::GroupRecord out = MakeGroup("auditors", editor_);
    Permit(out.PrincipalId, app_.Id, "viewer");
  }
  // The fatal assertion ends this helper, not the test that called it: after a failed statement
  // the test is marked failed but runs on.
  void exec(const std::string& q, int64_t id) {
    auto r = store_->Exec(store_->Rebind(q), id);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // A null caller sends no key header, which is how the tests act as an anonymous caller. The path
  // starts at the item, so "12/variants" and a bare GUID both work.
  Reply get(const std::string& path, const store::UserRecord* as) const {
    std::vector<std::string> headers;
    if (as) headers.push_back("X-Test-Key-User: " + std::to_string(as->Id));
    return server_->Do("GET", "/__api__/applications/" + path, "", headers);
  }
  // Exceptions are off for the parse, so a body that is not JSON gives a discarded value here
  // instead of throwing.
  static json bodyOf(const Reply& r) { return json::parse(r.body, nullptr, false); }
  // The elements are const, so each must have a "username": reading an absent key from a const
  // json is undefined.
  static std::vector<std::string> usernames(const json& users) {
    std::vector<std::string> out;
    for (const auto& u : users) out.push_back(u["username"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> groupNames(const json& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) out.push_back(g["name"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  store::UserRecord owner_, editor_, stranger_, viewer_, admin_;
  store::AppRecord app_;
};

TEST_P(LegacyReadTest, TheCallersStrongestRoleDecidesWhatTheRecordShows) {
  Serve();
  // A zero code marks a row that must succeed and go through the checks of the whole record; the
  // other rows stop after their code. Role and runtime keys are separate questions: vic has a role
  // but gets no runtime keys, while ada has the role "none" and gets them.
  struct Case {
    const store::UserRecord* as;
    int status;
    int code;
    std::string role;
    bool runtime;  // runtime keys shown
  } cases[] = {
      {&owner_, 200, 0, "owner", true},     {&editor_, 200, 0, "editor", true}, {&viewer_, 200, 0, "viewer", false},
      {&admin_, 200, 0, "none", true},      {&stranger_, 404, 4, "", false},    {nullptr, 401, 24, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.as ? c.as->Username : "anonymous");
    Reply r = get(std::to_string(app_.Id), c.as);
    ASSERT_EQ(r.status, c.status) << r.body;
    json j = bodyOf(r);
    if (c.code) {
      EXPECT_EQ(j["code"], c.code);
      continue;
    }
    EXPECT_EQ(j["app_role"], c.role);
    EXPECT_EQ(j["is_scheduled"], false);
    EXPECT_TRUE(j["git"].is_null());
    EXPECT_EQ(j["owner_username"], "olga");
    EXPECT_EQ(j["url"], server_->base() + "/content/" + app_.Guid.String() + "/");
    // Nullness is the opposite of the flag: for vic runtime is false, so is_null() must be true.
    EXPECT_EQ(j["cluster_name"].is_null(), !c.runtime);
    EXPECT_EQ(j["r_version"].is_null(), !c.runtime);
    EXPECT_EQ(usernames(j["users"]), (std::vector<std::string>{"eddy", "vic"}));
    EXPECT_EQ(groupNames(j["groups"]), (std::vector<std::string>{"analysts", "auditors"}));
    EXPECT_TRUE(j["vanities"].is_array());
    EXPECT_FALSE(j["users"][0].contains("password_hash"));
  }
  // The GUID names the item too.
  EXPECT_EQ(get(app_.Guid.String(), &owner_).status, 200);
}

TEST_P(LegacyReadTest, RestrictedViewersSeeThemselvesAndTheirGroupsAndAddressesHide) {
  cfg_->Authorization.ViewersCanOnlySeeThemselves = true;
  cfg_->Server.HideEmailAddresses = true;
  Serve();
  json seen = bodyOf(get(std::to_string(app_.Id), &viewer_));
  EXPECT_EQ(usernames(seen["users"]), (std::vector<std::string>{"vic"}));
  EXPECT_EQ(groupNames(seen["groups"]), (std::vector<std::string>{"analysts"}));
  // Withheld details take two forms: the owner's name becomes an empty string and the owner's
  // address null, while addresses inside "users" become empty strings.
  EXPECT_EQ(seen["owner_username"], "");
  EXPECT_TRUE(seen["owner_email"].is_null());
  EXPECT_EQ(seen["users"][0]["email"], "");

  // Others see everyone, without addresses unless they administer.
  json owner = bodyOf(get(std::to_string(app_.Id), &owner_));
  EXPECT_EQ(usernames(owner["users"]), (std::vector<std::string>{"eddy", "vic"}));
  EXPECT_TRUE(owner["owner_email"].is_null());
  for (const auto& u : owner["users"]) EXPECT_EQ(u["email"], "");
  for (const auto& g : owner["groups"]) {
    for (const auto& m : g["members"]) EXPECT_EQ(m["email"], "");
  }
  json admin = bodyOf(get(std::to_string(app_.Id), &admin_));
  EXPECT_EQ(admin["owner_email"], "olga@example.com");
  for (const auto& u : admin["users"]) EXPECT_EQ(u["email"], u["username"].get<std::string>() + "@example.com");
}

TEST_P(LegacyReadTest, VariantsFollowTheCallersAccess) {
  store::Variant shown, hidden;
  shown.AppId = hidden.AppId = app_.Id;
  shown.Key = store::storetypes::VariantKey("pubkey01");
  shown.Name = "public";
  hidden.Key = store::storetypes::VariantKey("prvkey01");
  hidden.Name = "mine";
  // The private variant belongs to olga, so vic's viewer role on the item is not enough to list
  // it. The other variant keeps its default visibility and is listed for both.
  hidden.Visibility = store::VisibilityPrivate;
  hidden.OwnerId = owner_.Id;
  ASSERT_TRUE(store::CreateVariant(*store_, shown));
  ASSERT_TRUE(store::CreateVariant(*store_, hidden));
  // This item is open to everyone but has no variants, so the anonymous request below shows two
  // things: access is granted, and an empty list is written as "[]", not null.
  store::AppRecord open = MakeApp(owner_.PrincipalId, "open");
  exec("UPDATE apps SET access_type = 'all' WHERE id = ?", open.Id);
  Serve();
  auto names = [](const Reply& r) {
    std::vector<std::string> out;
    for (const auto& v : bodyOf(r)) out.push_back(v["name"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string path = std::to_string(app_.Id) + "/variants";
  EXPECT_EQ(names(get(path, &owner_)), (std::vector<std::string>{"mine", "public"}));
  EXPECT_EQ(names(get(path, &viewer_)), (std::vector<std::string>{"public"}));
  // The two refusals differ: a signed-in caller without a role is told the item is not found, an
  // anonymous one that access is forbidden.
  Reply stranger = get(path, &stranger_);
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(bodyOf(stranger)["code"], 4);
  Reply anonymous = get(path, nullptr);
  EXPECT_EQ(anonymous.status, 403);
  EXPECT_EQ(bodyOf(anonymous)["code"], 22);
  Reply openToAll = get(std::to_string(open.Id) + "/variants", nullptr);
  EXPECT_EQ(openToAll.status, 200) << openToAll.body;
  EXPECT_EQ(openToAll.body, "[]");
}

TEST_P(LegacyReadTest, ConfigureLinksAreForEditors) {
  cfg_->Server.DashboardPath = "/board";
  Serve();
  Reply r = get(std::to_string(app_.Id) + "/config", &editor_);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string guid = app_.Guid.String();
  // Both sides are compared as parsed JSON, so the order of the members does not matter. The
  // configured "/board" must land between the server's base and "/#/apps/".
  EXPECT_EQ(bodyOf(r), json::parse(R"({"config_url":")" + server_->base() + "/board/#/apps/" + guid +
                                   R"(/access","logs_url":")" + server_->base() + "/board/#/apps/" + guid + R"(/logs"})"));
  Reply viewer = get(std::to_string(app_.Id) + "/config", &viewer_);
  EXPECT_EQ(viewer.status, 404);
  EXPECT_EQ(bodyOf(viewer)["code"], 4);
  EXPECT_EQ(get(std::to_string(app_.Id) + "/config", nullptr).status, 401);
  // An administrator asks here, so the 404 comes from the unknown id and not from a lack of
  // rights.
  EXPECT_EQ(get("999999/config", &admin_).status, 404);
}

HALYARD_INSTANTIATE_BACKENDS(LegacyReadTest);

}  // namespace
}  // namespace halyard::api::apps::v0
