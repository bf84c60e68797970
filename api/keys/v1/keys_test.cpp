/*
 * Drives both generations of the key endpoints through the served API and checks status, error
 * code, body, audit entries and stored keys. The fixture sets up a publisher, ann_, and an
 * administrator, root_, and small helpers build their paths and identity headers. Most requests
 * name their caller in an X-Test-User header. Where an answer alone could mislead, the tests also
 * look in the store or count audit rows, so a refused request is shown to have changed nothing.
 */
#include "api/keys/v1/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/router/testing/endpoint_fixture.h"
#include "config/configuration.h"
#include "store/apikeys.h"
#include "util/nlohmann_json.h"

namespace halyard::api::keys::v1 {
namespace {

using router::testing::Reply;
using store::testing::ValueOf;
using ::testing::MatchesRegex;

nlohmann::json bodyOf(const Reply& r) {
  // Parsing with exceptions off gives a discarded value for an empty or broken body; it becomes
  // null so that the checks fail normally instead of throwing.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}
int codeOf(const Reply& r) {
  // Gives 0 for a body without a code, which the table below uses for accepted requests.
  nlohmann::json j = bodyOf(r);
  return j.is_object() && j.contains("code") ? j["code"].get<int>() : 0;
}

// Both generations of the key endpoints behind the API service.
class KeysTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    // 4 is the lowest cost bcrypt accepts; it keeps the many key creations quick.
    cfg_->Authentication.APIKeyBcryptCost = 4;
    cfg_->Password.WebSudoMode = true;
    // Five minutes is the window that the recent-login test oversteps with an hour-old cookie.
    cfg_->Password.WebSudoModeDuration = config::Duration(halyard::Duration(std::chrono::minutes(5)));
    ann_ = Confirmed("ann", "publisher");
    root_ = Confirmed("root", "administrator");
    // Called last, once the settings and both users are in place.
    Serve();
  }

  static std::string as(const store::UserRecord& u) { return "X-Test-User: " + std::to_string(u.Id); }
  static std::string keysOf(const store::UserRecord& u) { return "/__api__/v1/users/" + u.Guid.String() + "/keys"; }

  Reply create(const store::UserRecord& caller, const nlohmann::json& body) {
    return server_->Do("POST", keysOf(caller), body.dump(), {as(caller)});
  }
  Reply legacyCreate(const store::UserRecord& caller, const nlohmann::json& body) {
    return server_->Do("POST", "/__api__/keys", body.dump(), {as(caller)});
  }
  int64_t Audits(const std::string& action) {
    return Count("SELECT COUNT(*) FROM audit_logs WHERE action = '" + action + "'");
  }

  store::UserRecord ann_, root_;
};

TEST_P(KeysTest, TheFullKeyIsShownOnceAndMaskedEverywhereAfter) {
  Reply made = create(ann_, {{"name", "deploy"}});
  ASSERT_EQ(made.status, 200) << made.body;
  nlohmann::json k = bodyOf(made);
  std::string key = k["key"];
  // One letter and 31 letters or digits: 32 characters in all.
  EXPECT_THAT(key, MatchesRegex("[a-zA-Z][a-zA-Z0-9]{31}"));
  ASSERT_TRUE(k["id"].is_string());
  EXPECT_EQ(k["user_role"], "publisher");
  // A key that was never used reports its creation time as its last activity.
  EXPECT_EQ(k["created_time"], k["active_time"]);
  EXPECT_THAT(std::string(k["created_time"]), MatchesRegex("[0-9-]+T[0-9:]+Z"));
  // Positions 28 to 31 of the 32 characters, so the mask shows the last four.
  const std::string masked = "***********" + key.substr(28);

  // A content job's key of the same user stays out of the lists.
  store::APIKeyRecord job;
  job.Name = "<ephemeral>";
  job.UserId = ann_.Id;
  job.UserRole = "publisher";
  job.Type = store::APIKeyTypeEphemeral;
  job.JobKey = store::NullString{"j1", true};
  // Goes straight to the store, past the endpoints, and so leaves no audit entry; the count of 1
  // below relies on that.
  ASSERT_TRUE(store::CreateKey(*store_, job));

  Reply list = server_->Do("GET", keysOf(ann_), "", {as(ann_)});
  ASSERT_EQ(list.status, 200);
  // ann_ now owns two keys, yet one row comes back.
  ASSERT_EQ(bodyOf(list).size(), 1u);
  EXPECT_EQ(bodyOf(list)[0]["key"], masked);
  std::string id = k["id"];
  Reply one = server_->Do("GET", keysOf(ann_) + "/" + id, "", {as(ann_)});
  EXPECT_EQ(bodyOf(one)["key"], masked);
  EXPECT_EQ(bodyOf(one)["name"], "deploy");

  Reply legacy = server_->Do("GET", "/__api__/keys", "", {as(ann_)});
  ASSERT_EQ(legacy.status, 200);
  EXPECT_EQ(legacy.headers["x-deprecated-endpoint"], "/__api__/v1/users/{guid}/keys");
  nlohmann::json rows = bodyOf(legacy);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["key"], masked);
  // The legacy ID is a number and the version 1 ID a string, hence the conversion.
  EXPECT_EQ(rows[0]["id"], std::stoll(id));
  EXPECT_EQ(rows[0]["user_id"], ann_.Id);
  EXPECT_EQ(rows[0]["created"], rows[0]["last_used_time"]);

  EXPECT_EQ(Audits("add_api_key"), 1);
  std::string desc;
  ASSERT_TRUE(store_->Get(desc, "SELECT event_desc FROM audit_logs WHERE action = 'add_api_key'"));
  EXPECT_EQ(desc, "Created API key deploy with ID " + id + ", owner " + std::to_string(ann_.Id) + ", and role publisher");
}

TEST_P(KeysTest, NameAndRoleRulesOnBothGenerations) {
  // Each row is sent to both generations. The letter é takes two bytes in UTF-8, so 78 + 2 = 80
  // passes and 79 + 2 = 81 fails, which shows that bytes are counted and not letters. The row
  // without a name has a valid role, so that the name rule alone can refuse it.
  const struct {
    std::string name;
    nlohmann::json body;
    int status, code;
    std::string role;
  } cases[] = {
      {"80 bytes", {{"name", std::string(80, 'n')}}, 200, 0, "publisher"},
      {"81 bytes", {{"name", std::string(81, 'n')}}, 400, 62, ""},
      {"80 bytes of which some multi-byte", {{"name", std::string(78, 'n') + "é"}}, 200, 0, "publisher"},
      {"81 bytes with a multi-byte letter", {{"name", std::string(79, 'n') + "é"}}, 400, 62, ""},
      {"no name", {{"user_role", "viewer"}}, 400, 62, ""},
      {"capital letter", {{"name", "k"}, {"user_role", "Publisher"}}, 400, 112, ""},
      {"above the caller", {{"name", "k"}, {"user_role", "administrator"}}, 403, 234, ""},
      {"below the caller", {{"name", "k"}, {"user_role", "viewer"}}, 200, 0, "viewer"},
      {"a number for a name", {{"name", 7}}, 400, 121, ""},
  };
  for (const auto& c : cases) {
    for (bool legacy : {false, true}) {
      SCOPED_TRACE(c.name + (legacy ? " (legacy)" : ""));
      Reply r = legacy ? legacyCreate(ann_, c.body) : create(ann_, c.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(codeOf(r), c.code);
      if (c.status == 200) {
        EXPECT_EQ(bodyOf(r)["user_role"], c.role);
      }
    }
  }
  // Three of the nine rows are accepted, each by both generations: 3 * 2 = 6. The twelve refusals
  // leave no entry.
  EXPECT_EQ(Audits("add_api_key"), 6);

  // The legacy body may carry a key and unknown members: both are ignored.
  std::string chosen = "Zz" + std::string(30, 'q');
  // chosen has the 32-character form of a real key, so its absence from the answer is not due to a
  // bad shape. Naming root_ as the owner must not work either: the key goes to ann_ and root_
  // still has none.
  Reply legacy = legacyCreate(ann_, {{"name", "k"}, {"key", chosen}, {"user_id", root_.Id}, {"extra", 1}});
  ASSERT_EQ(legacy.status, 200) << legacy.body;
  EXPECT_NE(bodyOf(legacy)["key"], chosen);
  EXPECT_EQ(bodyOf(legacy)["user_id"], ann_.Id);
  EXPECT_EQ(ValueOf(store::ListKeysByOwner(*store_, root_.Id)).size(), 0u);
  // The version 1 body is strict.
  EXPECT_EQ(codeOf(create(ann_, {{"name", "k"}, {"extra", 1}})), 121);
}

TEST_P(KeysTest, OtherUsersKeysAreOutOfReachEvenForAdministrators) {
  std::string annKey = bodyOf(create(ann_, {{"name", "mine"}}))["id"];
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", keysOf(ann_)}, {"POST", keysOf(ann_)}, {"GET", keysOf(ann_) + "/" + annKey},
           {"DELETE", keysOf(ann_) + "/" + annKey}}) {
    // The POST body is valid, so the refusal can only come from the path.
    Reply r = server_->Do(method, path, method == "POST" ? R"({"name":"x"})" : "", {as(root_)});
    EXPECT_EQ(r.status, 403) << method << " " << path;
    EXPECT_EQ(codeOf(r), 22) << method << " " << path;
  }
  // Their key's number under the administrator's own GUID is unknown.
  EXPECT_EQ(codeOf(server_->Do("GET", keysOf(root_) + "/" + annKey, "", {as(root_)})), 4);
  EXPECT_EQ(codeOf(server_->Do("DELETE", keysOf(root_) + "/" + annKey, "", {as(root_)})), 4);
  // The legacy path has no GUID. The key is found by its number and then its owner compared, which
  // gives 22 where version 1 gives 4.
  EXPECT_EQ(codeOf(server_->Do("DELETE", "/__api__/keys/" + annKey, "", {as(root_)})), 22);
  // Text that is no GUID has its own code, apart from the 22 for a GUID of someone else.
  EXPECT_EQ(codeOf(server_->Do("GET", "/__api__/v1/users/not-a-guid/keys", "", {as(root_)})), 3);
  EXPECT_EQ(Audits("remove_api_key"), 0);
  // After the refused removals the key is still there.
  EXPECT_EQ(ValueOf(store::ListKeysByOwner(*store_, ann_.Id)).size(), 1u);
}

TEST_P(KeysTest, RemovalAnswersEmptyAndASecondRemovalFindsNothing) {
  std::string v1 = bodyOf(create(ann_, {{"name", "a"}}))["id"];
  Reply gone = server_->Do("DELETE", keysOf(ann_) + "/" + v1, "", {as(ann_)});
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_TRUE(gone.body.empty());
  // The key is already missing when the path check looks it up, so the removal step is not
  // reached.
  EXPECT_EQ(codeOf(server_->Do("DELETE", keysOf(ann_) + "/" + v1, "", {as(ann_)})), 4);

  // The legacy answer carries a number, which reads directly into an int64_t.
  int64_t v0 = bodyOf(legacyCreate(ann_, {{"name", "b"}}))["id"];
  Reply legacyGone = server_->Do("DELETE", "/__api__/keys/" + std::to_string(v0), "", {as(ann_)});
  EXPECT_EQ(legacyGone.status, 200);
  EXPECT_EQ(legacyGone.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_TRUE(legacyGone.body.empty());
  EXPECT_EQ(codeOf(server_->Do("DELETE", "/__api__/keys/" + std::to_string(v0), "", {as(ann_)})), 4);
  // Four removals were sent and two succeeded; the failed repeats add nothing.
  EXPECT_EQ(Audits("remove_api_key"), 2);
  std::string desc;
  // Two entries match by now; the lowest ID is that of key "a", removed first.
  ASSERT_TRUE(store_->Get(desc, "SELECT event_desc FROM audit_logs WHERE action = 'remove_api_key' ORDER BY id LIMIT 1"));
  EXPECT_EQ(desc, "Removed API key a with ID " + v1 + ", owner " + std::to_string(ann_.Id) + ", and role publisher");
}

TEST_P(KeysTest, ChangesNeedARecentLoginAndPassTheXSRFCheck) {
  // Dates the session cookie 3600 seconds back, well past the window of 300 seconds set in SetUp.
  std::string old = "X-Test-Cookie-Created: " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                                   std::chrono::system_clock::now().time_since_epoch())
                                                                   .count() -
                                                               3600);
  const std::string body = R"({"name":"k"})";
  EXPECT_EQ(codeOf(server_->Do("POST", keysOf(ann_), body, {as(ann_), old})), 99);
  EXPECT_EQ(codeOf(server_->Do("POST", "/__api__/keys", body, {as(ann_), old})), 99);
  // Reading works with the same old cookie; the recent login matters for changes.
  EXPECT_EQ(server_->Do("GET", keysOf(ann_), "", {as(ann_), old}).status, 200);
  // A key is no session: it passes.
  Reply byKey = server_->Do("POST", keysOf(ann_), body, {"X-Test-Key-User: " + std::to_string(ann_.Id)});
  EXPECT_EQ(byKey.status, 200) << byKey.body;
  std::string id = bodyOf(byKey)["id"];
  EXPECT_EQ(codeOf(server_->Do("DELETE", keysOf(ann_) + "/" + id, "", {as(ann_), old})), 99);

  // The cookie age is not set here, so the failing XSRF check is what refuses the request.
  Reply forged = server_->Do("POST", keysOf(ann_), body, {as(ann_), "X-Test-XSRF-Failure: 1"});
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(codeOf(forged), 92);
  // No identity header at all: 24 stands for a missing login, unlike the 22 for a wrong owner.
  EXPECT_EQ(codeOf(server_->Do("GET", keysOf(ann_), "")), 24);
  // Only the key made by key authentication exists: the other creations were refused, and so was
  // its removal.
  EXPECT_EQ(ValueOf(store::ListKeysByOwner(*store_, ann_.Id)).size(), 1u);
}

// TEST_P cases run only when instantiated, here with the store backends as the parameter.
HALYARD_INSTANTIATE_BACKENDS(KeysTest);

}  // namespace
}  // namespace halyard::api::keys::v1
