/*
 * Drives the vanity endpoints over HTTP against a served test instance, once per storage backend.
 * SetUp grants publishers the vanity privileges and creates users of three roles and two items
 * with different owners. The helpers set and call send a request as a chosen user and reduce the
 * reply to status, error code and body. The tests cover the path rules, the life of a path from
 * setting to removal, and very long paths.
 */
#include "api/vanities/v1/vanities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "auth/privileges.h"
#include "util/nlohmann_json.h"

namespace halyard::api::vanities::v1 {
namespace {

using nlohmann::json;

class VanityApiTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    // As the server's start does with Authorization.PublishersCanManageVanities
    // on (its default); the table is the process's, so the setting's off side
    // is shown by the real server's tests.
    auth::PublisherGrants grants;
    // Without this grant the publishers in the tests below would be refused with 22 before their
    // paths were looked at.
    grants.canManageVanities = true;
    ASSERT_TRUE(auth::GrantPublisherPrivileges(auth::rolePrivileges(), grants));
    admin_ = Confirmed("ada", "administrator");
    owner_ = Confirmed("pat", "publisher");
    pub_ = Confirmed("pia", "publisher");
    // Kept in no member because only the name matters: it is what makes "/Alice/reports/" collide
    // with a user.
    Confirmed("alice", "viewer");
    viewer_ = Confirmed("vera", "viewer");
    // Two items with different owners are needed for the conflict and force cases.
    a_ = MakeApp(owner_.PrincipalId, "a");
    b_ = MakeApp(pub_.PrincipalId, "b");
    Serve();
  }
  struct answer {
    int status = 0;
    // Stays 0 when the reply carries no "code" member, so 0 in an expectation means success.
    int code = 0;
    json body;
  };
  answer call(const std::string& method, const std::string& path, const json& body,
              const store::UserRecord& as) const {
    // A null body is sent as an empty request. The X-Test-Key-User header names the user the
    // request runs as.
    auto r = server_->Do(method, "/__api__/v1" + path, body.is_null() ? "" : body.dump(),
                         {"X-Test-Key-User: " + std::to_string(as.Id), "Content-Type: application/json"});
    // Exceptions are turned off, so an empty 204 reply parses to a discarded value. That is not an
    // object, and the code stays 0.
    answer a{r.status, 0, json::parse(r.body, nullptr, false)};
    if (a.body.is_object() && a.body.contains("code")) a.code = a.body["code"].get<int>();
    return a;
  }
  static std::string vanity(const store::AppRecord& app) { return "/content/" + app.Guid.String() + "/vanity"; }
  answer set(const store::AppRecord& app, const std::string& path, const store::UserRecord& as, bool force = false) {
    return call("PUT", vanity(app), {{"path", path}, {"force", force}}, as);
  }

  store::UserRecord admin_, owner_, pub_, viewer_;
  store::AppRecord a_, b_;
};

TEST_P(VanityApiTest, PathRulesRefuseInOrderWithTheirMessages) {
  // Several paths also fix how letter case is treated: "/Users/x" is caught by the '/users/' rule,
  // and "/Alice/" matches the user alice while the message repeats the spelling of the request.
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"/", "Vanity URL may not be '/'."},
      {"/Users/x", "Vanity URL may not begin with '/users/'."},
      {"/__api__/x", "Vanity URL may not begin with '/__'."},
      {"/a/__b/", "Vanity URL may not contain '/__'."},
      {"/a.b/", "Vanity URL may include only alphanumeric characters, hyphens, underscores, and slashes."},
      {"../x", "Vanity URL may include only alphanumeric characters, hyphens, underscores, and slashes."},
      {"/a\r\nb/", "Vanity URL may include only alphanumeric characters, hyphens, underscores, and slashes."},
      {"/Alice/reports/", "Vanity URL cannot begin with the username 'Alice'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    answer r = set(a_, c.path, owner_);
    EXPECT_EQ(r.status, 400) << r.body.dump();
    EXPECT_EQ(r.code, 52);
    EXPECT_EQ(r.body["error"], c.message);
  }
  // Only administrators may take a user's name.
  EXPECT_EQ(set(a_, "/alice/", admin_).status, 200);
  // The unknown member "note" is refused with 121, although the path itself is acceptable.
  EXPECT_EQ(call("PUT", vanity(a_), {{"path", "/x/"}, {"note", 1}}, owner_).code, 121);
}

TEST_P(VanityApiTest, PathsAreSetChangedMovedAndRemoved) {
  // Sent without slashes to show the normalising: "sales" is stored and answered as "/sales/".
  answer first = set(a_, "sales", owner_);
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["path"], "/sales/");
  EXPECT_EQ(first.body["content_guid"], a_.Guid.String());
  // The viewer role alone gives no access to this item, hence 19 from the item check.
  EXPECT_EQ(call("GET", vanity(a_), nullptr, viewer_).code, 19);
  EXPECT_EQ(call("GET", vanity(a_), nullptr, owner_).body, first.body);
  // The cases run in order on shared state. While a_ holds "/sales/", paths below it, and the same
  // path in other letters or with force, are refused to b_. The fourth case then respells a_'s
  // path as "/SALES/", and the fifth gives b_ the path "/b/".
  struct Case {
    std::string name;
    store::AppRecord app;
    std::string path;
    store::UserRecord as;
    bool force;
    int status, code;
  } cases[] = {
      {"under another item's path", b_, "/sales/q1/", pub_, false, 409, 51},
      {"above another item's path", b_, "/SALES/", pub_, false, 409, 51},
      {"forced by a non-owner of the holder", b_, "/sales/", pub_, true, 409, 51},
      {"letter case of its own path", a_, "/SALES/", owner_, false, 200, 0},
      {"publishers manage any item's path", b_, "/b/", owner_, false, 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer r = set(c.app, c.path, c.as, c.force);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    EXPECT_EQ(r.code, c.code);
  }
  // The owner of the holder may take its path by force; the holder then has none.
  Permit(owner_.PrincipalId, b_.Id, "owner");
  // Force succeeds now because this caller owns the holder a_; pia's forced attempt above failed
  // for lack of that. The new path replaces b_'s earlier "/b/", which is why the list below has a
  // single entry.
  answer moved = set(b_, "/SALES/", owner_, true);
  ASSERT_EQ(moved.status, 200) << moved.body.dump();
  EXPECT_EQ(moved.body["path"], "/SALES/");
  EXPECT_EQ(call("GET", vanity(a_), nullptr, owner_).code, 4);
  EXPECT_EQ(call("DELETE", vanity(a_), nullptr, owner_).status, 204);

  answer list = call("GET", "/vanities", nullptr, admin_);
  ASSERT_EQ(list.body.size(), 1u) << list.body.dump();
  EXPECT_EQ(list.body[0]["content_guid"], b_.Guid.String());
  EXPECT_EQ(call("GET", "/vanities", nullptr, owner_).code, 22);
  // Refused by role with 22 before the item is read, unlike the viewer's GET, which reached the
  // item check and got 19.
  EXPECT_EQ(call("DELETE", vanity(b_), nullptr, viewer_).code, 22);
  EXPECT_EQ(call("DELETE", vanity(b_), nullptr, owner_).status, 204);
  EXPECT_EQ(call("GET", "/vanities", nullptr, admin_).body, json::array());

  std::vector<std::string> audits;
  // Ordering by id puts the entries in the order they were written, so the first is the original
  // "/sales/" and the last is the removal from b_.
  ASSERT_TRUE(store_->Select(audits, "SELECT event_desc FROM audit_logs WHERE action LIKE '%vanity' ORDER BY id"));
  EXPECT_EQ(audits.front(), "Added vanity url /sales/ for app " + std::to_string(a_.Id));
  EXPECT_EQ(audits.back(), "Removed vanity url /SALES/ for app " + std::to_string(b_.Id));
}

TEST_P(VanityApiTest, LongPathsAreRefusedAsNotPermitted) {
  // Both end at 65536 bytes: wide is one slash and 65535 letters in a single segment, deep is "/a"
  // repeated 32768 times.
  std::string deep, wide = "/";
  while (deep.size() < 64 * 1024) deep += "/a";
  // Letters that do not compress, so that no index keeps them whole.
  for (uint32_t x = 12345; wide.size() < 64 * 1024;) {
    // Unsigned arithmetic wraps at 32 bits by definition, so every run builds the same letters.
    // The shift takes the upper bits because the low bits of such a generator repeat quickly.
    x = x * 1103515245u + 12345u;
    wide += static_cast<char>('a' + (x >> 16) % 26);
  }
  for (const std::string& path : {wide, deep}) {
    SCOPED_TRACE(path.size());
    answer r = set(a_, path, owner_);
    // Cuts the failure message to 200 characters in case the reply repeats the long path.
    EXPECT_EQ(r.status, 400) << r.body.dump().substr(0, 200);
    EXPECT_EQ(r.code, 52);
  }
}

// TEST_P bodies run only when the suite is instantiated, so without this line none of the tests
// above would execute.
HALYARD_INSTANTIATE_BACKENDS(VanityApiTest);

}  // namespace
}  // namespace halyard::api::vanities::v1
