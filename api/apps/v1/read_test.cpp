/*
 * Tests the single-item, list and failing-content endpoints over HTTP with four users and four
 * items. SetUp builds one fixed arrangement of owners, roles and deployment times, and the
 * expected names and codes in the tests follow from it. Most tests only read; those that change
 * roles, times, jobs or configuration do so after SetUp and within their own body. Callers are
 * chosen per request through a test header, so one running server answers for all of them.
 */
#include "api/apps/v1/read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "store/jobs.h"
#include "store/tags.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v1 {
namespace {

using nlohmann::json;
using router::testing::Reply;

json bodyOf(const Reply& r) { return json::parse(r.body, nullptr, false); }
// Gives 0 when the body is no object or has no code, so an unexpected success cannot pass for an
// expected error code.
int codeOf(const Reply& r) {
  json j = bodyOf(r);
  return j.is_object() && j.contains("code") ? j["code"].get<int>() : 0;
}
// Keeps the order of the answer, so comparing names also checks the sorting.
std::vector<std::string> names(const json& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r["name"].get<std::string>());
  return out;
}

class ContentReadTest : public router::testing::EndpointTest {
 protected:
  // Pat owns sales-report, may view shared-sales and has no role on private-sales. Oliver owns the
  // other three. Vera has no role of her own on any item and reaches only open-board, which is
  // open to every logged-in user.
  void SetUp() override {
    EndpointTest::SetUp();
    pub_ = Confirmed("pat", "publisher");
    other_ = Confirmed("oliver", "publisher");
    admin_ = Confirmed("ada", "administrator");
    viewer_ = Confirmed("vera", "viewer");
    // Deployed in this order, so the list reads newest first.
    own_ = deployed(pub_, "sales-report", "2024-01-01 00:00:00");
    shared_ = deployed(other_, "shared-sales", "2024-02-01 00:00:00");
    Permit(pub_.PrincipalId, shared_.Id, "viewer");
    hidden_ = deployed(other_, "private-sales", "2024-03-01 00:00:00");
    open_ = deployed(other_, "open-board", "2024-04-01 00:00:00");
    exec("UPDATE apps SET access_type = 'logged_in' WHERE id = ?", open_.Id);
    Serve();
  }
  // Sets the deployment time directly, because the list is sorted by it. PostgreSQL gets an
  // explicit cast to timestamp. The returned record was read before the update and does not carry
  // the new time.
  store::AppRecord deployed(const store::UserRecord& owner, const std::string& name, const std::string& at) {
    store::AppRecord app = MakeApp(owner.PrincipalId, name);
    exec(IsPostgres() ? "UPDATE apps SET last_deployed_time = '" + at + "'::timestamp WHERE id = ?"
                      : "UPDATE apps SET last_deployed_time = '" + at + "' WHERE id = ?",
         app.Id);
    return app;
  }
  void exec(const std::string& q, int64_t id) {
    auto r = store_->Exec(store_->Rebind(q), id);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // An active job has no exit code yet, so exitCode is ignored for it and the column stays null.
  // Otherwise 0 stands for success and other values for failure.
  store::JobRecord job(int64_t app, store::JobStatus status, int64_t exitCode) {
    store::JobRecord j;
    j.AppId = app;
    j.Status = status;
    j.HostName = store::NullString{"node-a", true};
    if (status != store::JobStatus::JobStatusActive) j.ExitCode = store::NullInt64{exitCode, true};
    Status s = store::CreateJobRecord(*store_, j);
    EXPECT_TRUE(s) << s.error().Message();
    return j;
  }
  Reply get(const std::string& path, const store::UserRecord& as) const {
    return server_->Do("GET", path, "", {"X-Test-Key-User: " + std::to_string(as.Id)});
  }

  store::UserRecord pub_, other_, admin_, viewer_;
  store::AppRecord own_, shared_, hidden_, open_;
};

// Pat is a viewer of open-board through its access type alone, without a grant. The administrator
// may read private-sales but gains no role by it, so the answer says "none".
TEST_P(ContentReadTest, GetAnswersTheCallersRoleAndAdministratorsKeepNone) {
  struct Case {
    const store::UserRecord* as;
    const store::AppRecord* app;
    int status;
    std::string role;  // or the API error code's text
  } cases[] = {
      {&pub_, &own_, 200, "owner"},
      {&pub_, &shared_, 200, "viewer"},
      {&pub_, &open_, 200, "viewer"},
      {&pub_, &hidden_, 403, "19"},
      {&admin_, &hidden_, 200, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.as->Username + " " + c.app->Name);
    Reply r = get("/__api__/v1/content/" + c.app->Guid.String(), *c.as);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(bodyOf(r)["app_role"], c.role);
      EXPECT_EQ(bodyOf(r)["guid"], c.app->Guid.String());
    } else {
      EXPECT_EQ(std::to_string(codeOf(r)), c.role);
    }
  }
  // The all-zero GUID and a text that is no GUID are both refused as malformed with code 3. Only a
  // well-formed GUID that matches no item reaches the lookup and gives code 4.
  EXPECT_EQ(codeOf(get("/__api__/v1/content/00000000-0000-0000-0000-000000000000", pub_)), 3);
  EXPECT_EQ(codeOf(get("/__api__/v1/content/12", pub_)), 3);
  Reply missing = get("/__api__/v1/content/6f1e2d3c-4b5a-4978-8877-665544332211", pub_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(codeOf(missing), 4);
  // One unknown name refuses the whole request, even though owner beside it is valid.
  EXPECT_EQ(codeOf(get("/__api__/v1/content/" + own_.Guid.String() + "?include=owner,nothing", pub_)), 161);
  EXPECT_EQ(get("/__api__/v1/content/" + own_.Guid.String(), pub_).headers.at("cache-control"),
            "no-cache, no-store, must-revalidate");
}

TEST_P(ContentReadTest, GetRunsTheNamedExpansions) {
  store::TagRecord category{}, tag{};
  category.Name = "dept";
  ASSERT_TRUE(store::CreateTagRecord(*store_, category));
  tag.Name = "finance";
  // The tag hangs below a category, and only the tag is assigned to the item. The answer must list
  // finance alone, not its parent dept.
  tag.ParentId = {category.Id, true};
  ASSERT_TRUE(store::CreateTagRecord(*store_, tag));
  ASSERT_TRUE(store::AssignTagToApp(*store_, {tag.Id, own_.Id}));

  json j = bodyOf(get("/__api__/v1/content/" + own_.Guid.String() + "?include=tags,owner,bookmarked", pub_));
  ASSERT_EQ(j["tags"].size(), 1u) << j;
  EXPECT_EQ(j["tags"][0]["name"], "finance");
  EXPECT_EQ(j["owner"]["username"], "pat");
  // An expansion that was asked for appears even when its value is false; one not asked for leaves
  // no key at all.
  EXPECT_EQ(j["bookmarked"], false);
  EXPECT_FALSE(j.contains("vanity_url"));
  EXPECT_FALSE(bodyOf(get("/__api__/v1/content/" + own_.Guid.String(), pub_)).contains("owner"));

  // A viewer sees no runtime settings, and no owner while kept to themselves.
  Permit(viewer_.PrincipalId, own_.Id, "viewer");
  // The configuration is changed while the server runs, and the next request has to follow it.
  for (bool themselves : {false, true}) {
    SCOPED_TRACE(themselves);
    cfg_->Authorization.ViewersCanOnlySeeThemselves = themselves;
    json seen = bodyOf(get("/__api__/v1/content/" + own_.Guid.String() + "?include=owner", viewer_));
    // The request still succeeds when owners are hidden; the key is simply missing.
    EXPECT_EQ(seen.contains("owner"), !themselves) << seen;
    EXPECT_TRUE(seen["r_version"].is_null());
  }
}

// A refused caller is told whom to ask, unless owners are hidden from it.
TEST_P(ContentReadTest, TheRefusalNamesTheOwnerUnlessOwnersAreHidden) {
  // Of the four combinations only the viewer with the setting on gets no payload. Pat is a
  // publisher, so the setting does not touch what he is told.
  for (bool themselves : {false, true}) {
    SCOPED_TRACE(themselves);
    cfg_->Authorization.ViewersCanOnlySeeThemselves = themselves;
    for (const store::UserRecord* as : {&pub_, &viewer_}) {
      SCOPED_TRACE(as->Username);
      Reply r = get("/__api__/v1/content/" + hidden_.Guid.String(), *as);
      ASSERT_EQ(r.status, 403) << r.body;
      json j = bodyOf(r);
      EXPECT_EQ(j["code"], 19) << r.body;
      if (themselves && as == &viewer_) {
        EXPECT_TRUE(j["payload"].is_null()) << r.body;
      } else {
        EXPECT_EQ(j["payload"]["owner"]["username"], "oliver") << r.body;
      }
    }
  }
}

// An owner filter narrows the list but never widens it: pat asking for oliver's items gets
// open-board and shared-sales, while private-sales stays out. Filters combine, so pat's GUID with
// the name shared-sales matches nothing, as oliver owns that item.
TEST_P(ContentReadTest, ListKeepsWhatTheCallerMaySeeAndFilters) {
  struct Case {
    std::string query;
    const store::UserRecord* as;
    int status;
    int code;
    std::vector<std::string> names;
  } cases[] = {
      {"", &pub_, 200, 0, {"open-board", "shared-sales", "sales-report"}},
      {"", &admin_, 200, 0, {"open-board", "private-sales", "shared-sales", "sales-report"}},
      {"", &viewer_, 200, 0, {"open-board"}},
      {"?name=shared-sales", &pub_, 200, 0, {"shared-sales"}},
      {"?owner_guid=" + other_.Guid.String(), &pub_, 200, 0, {"open-board", "shared-sales"}},
      {"?owner_guid=" + other_.Guid.String() + "&name=private-sales", &admin_, 200, 0, {"private-sales"}},
      {"?owner_guid=" + pub_.Guid.String() + "&name=shared-sales", &pub_, 200, 0, {}},
      // Given but empty: no format check, and no item has the empty name.
      {"?name=", &pub_, 200, 0, {}},
      {"?name=ab", &pub_, 400, 5, {}},
      {"?name=bad%0Aname", &pub_, 400, 5, {}},
      {"?owner_guid=6f1e2d3c-4b5a-4978-8877-665544332211", &pub_, 404, 9, {}},
      {"?owner_guid=someone", &pub_, 400, 25, {}},
      {"?include=owner,nothing", &pub_, 400, 161, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " as " + c.as->Username);
    Reply r = get("/__api__/v1/content" + c.query, *c.as);
    ASSERT_EQ(r.status, c.status) << r.body;
    // Error cases are judged by status and code only, and their empty list of names is not
    // compared.
    if (c.status != 200) {
      EXPECT_EQ(codeOf(r), c.code) << r.body;
      continue;
    }
    json j = bodyOf(r);
    ASSERT_TRUE(j.is_array()) << r.body;
    EXPECT_EQ(names(j), c.names);
  }
  // Two items deployed at one time: the higher id first.
  exec(IsPostgres() ? "UPDATE apps SET last_deployed_time = '2024-01-01 00:00:00'::timestamp WHERE id = ?"
                    : "UPDATE apps SET last_deployed_time = '2024-01-01 00:00:00' WHERE id = ?",
       shared_.Id);
  // sales-report and shared-sales now have the same time. shared-sales was created later and has
  // the higher id, so it stays in front.
  EXPECT_EQ(names(bodyOf(get("/__api__/v1/content", pub_))),
            (std::vector<std::string>{"open-board", "shared-sales", "sales-report"}));

  // Vera sees one item, and both expansions run on that shortened list. An item without tags shows
  // an empty array, not null or a missing key.
  json owned = bodyOf(get("/__api__/v1/content?include=owner,tags", viewer_));
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_EQ(owned[0]["owner"]["username"], "oliver");
  EXPECT_EQ(owned[0]["tags"], json::array());
  EXPECT_EQ(owned[0]["app_role"], "viewer");
}

TEST_P(ContentReadTest, FailingContentListsItemsWhoseLatestJobFailed) {
  // This route lies outside the v1 prefix, unlike the other paths in these tests.
  const std::string path = "/__api__/content/failed";
  Reply none = get(path, admin_);
  ASSERT_EQ(none.status, 200) << none.body;
  // Without any job the answer is an empty array with status 200, not an error.
  EXPECT_EQ(none.body, "[]");

  job(own_.Id, store::JobStatus::JobStatusFinished, 1);
  const store::JobRecord failed = job(shared_.Id, store::JobStatus::JobStatusFinished, 2);
  // An earlier failure does not count once a later job runs or succeeded.
  job(hidden_.Id, store::JobStatus::JobStatusFinished, 1);
  // The running job is the latest one for private-sales, so its earlier exit code 1 no longer
  // counts.
  job(hidden_.Id, store::JobStatus::JobStatusActive, 0);
  job(open_.Id, store::JobStatus::JobStatusFinished, 1);
  // open-board failed first and then succeeded, which also takes it off the list.
  job(open_.Id, store::JobStatus::JobStatusFinished, 0);

  // Of the four items only sales-report and shared-sales end on a failure, and pat may see both.
  // shared-sales was deployed later and comes first, so seen[0] must carry the job stored in
  // failed.
  json seen = bodyOf(get(path, pub_));
  ASSERT_TRUE(seen.is_array()) << seen;
  EXPECT_EQ(names(seen), (std::vector<std::string>{"shared-sales", "sales-report"}));
  for (const auto& r : seen) EXPECT_TRUE(r.contains("last_failed_job")) << r;
  EXPECT_EQ(seen[0]["last_failed_job"]["key"], failed.Key.String());
  EXPECT_EQ(names(bodyOf(get(path + "?name=sales-report", pub_))), std::vector<std::string>{"sales-report"});
  // Vera may see only open-board, whose latest job succeeded, so nothing is left for her.
  EXPECT_EQ(names(bodyOf(get(path, viewer_))), std::vector<std::string>{});
  // The plain list carries no failing job.
  EXPECT_FALSE(bodyOf(get("/__api__/v1/content", pub_))[0].contains("last_failed_job"));
}

// The TEST_P bodies above run only through an instantiation like this one.
HALYARD_INSTANTIATE_BACKENDS(ContentReadTest);

}  // namespace
}  // namespace halyard::api::apps::v1
