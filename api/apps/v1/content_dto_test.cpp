#include "api/apps/v1/content_dto.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/addresses.h"
#include "config/configuration.h"
#include "store/apps.h"
#include "store/jobs.h"
#include "store/testing/report_test_fixture.h"
#include "store/testing/counting_runner.h"
#include "store/subscriptions.h"
#include "store/tags.h"
#include "store/vanities.h"

namespace halyard::api::apps::v1 {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using store::testing::CountingRunner;

locations::ServerAddress address() {
  return locations::ServerAddress(config::ParseServerAddress("http://halyard.test:3939/").value());
}

class ContentExpansionTest : public store::testing::ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    config::SetConfig(config::NewDefaultConfiguration().value());
    other_ = MakeUser("other");
    second_ = MakeApp(owner_.PrincipalId, "second");
    third_ = MakeApp(owner_.PrincipalId, "third");

    store::TagRecord category{}, tag{};
    category.Name = "dept";
    ASSERT_TRUE(store::CreateTagRecord(*store_, category));
    tag.Name = "sales";
    tag.ParentId = {category.Id, true};
    ASSERT_TRUE(store::CreateTagRecord(*store_, tag));
    tagId_ = tag.Id;
    ASSERT_TRUE(store::AssignTagToApp(*store_, {tag.Id, app_.Id}));

    store::VanityRecord vanity;
    vanity.AppId = second_.Id;
    vanity.PathPrefix = "/team/sales/";
    ASSERT_TRUE(store::CreateVanityRecord(*store_, vanity));

    ASSERT_TRUE(store::CreateBookmark(*store_, {owner_.Id, third_.Guid, {}}));

    // app_: a public schedule with a last run, one that has ended, one of a
    // private variant of someone else and one of an ad-hoc variant.
    const auto now = std::chrono::system_clock::now();
    MakeSchedule(default_, now + 1h);
    store::Variant ended = MakeVariant(app_.Id, "ended");
    MakeSchedule(ended, now + 1h, now - 1h);
    MakeSchedule(MakeVariant(app_.Id, "theirs", false, store::VisibilityPrivate, other_.Id), now + 1h);
    MakeSchedule(MakeVariant(app_.Id, "adhoc", false, store::VisibilityAdhoc), now + 1h);
    // third_: only a schedule nobody else may see.
    MakeSchedule(MakeVariant(third_.Id, "hidden", false, store::VisibilityPrivate, other_.Id), now + 1h);

    store::JobRecord run;
    run.AppId = app_.Id;
    run.VariantId = default_.Id;
    run.Key = store::storetypes::JobKey("runkey");
    run.Status = store::JobStatus::JobStatusFinished;
    run.StartTime = {now - 10s, true};
    run.EndTime = {now - 10s + 1500ms, true};
    run.QueuedTime = {now - 11s, true};
    run.ExitCode = {0, true};
    run.HostName = {"node-a", true};
    ASSERT_TRUE(store::CreateJobRecord(*store_, run));
    ASSERT_TRUE(store::CreateJobRecord(*store_, failed_ = failedJob(third_.Id)));
  }
  void TearDown() override {
    config::SetConfig(nullptr);
    ReportTest::TearDown();
  }

  store::JobRecord failedJob(int64_t appId) {
    store::JobRecord j;
    j.AppId = appId;
    j.VariantId = default_.Id;
    j.Key = store::storetypes::JobKey("failkey" + std::to_string(appId));
    j.Status = store::JobStatus::JobStatusFinalized;
    j.ExitCode = {1, true};
    j.HostName = {"node-a", true};
    return j;
  }

  std::vector<store::AuthAppRecord> items(const std::vector<int64_t>& ids) {
    std::vector<store::AuthAppRecord> out;
    for (int64_t id : ids) {
      auto a = store::GetAuthAppRecord(*store_, id);
      EXPECT_TRUE(a) << a.error().Message();
      a->Role.Role = "owner";
      out.push_back(*a);
    }
    return out;
  }

  // Runs every expansion, each through its own counter.
  std::map<std::string, int> expand(const std::vector<store::AuthAppRecord>& apps, std::vector<ContentOutputDTO>& dtos) {
    std::map<std::string, int> counts;
    auto run = [&](const std::string& name, auto&& f) {
      CountingRunner db(*store_);
      Status s = f(db);
      EXPECT_TRUE(s) << name << ": " << s.error().Message();
      counts[name] = db.Count();
    };
    run("tags", [&](auto& db) { return fillTags(db, dtos); });
    run("vanity_url", [&](auto& db) { return fillVanityURLs(db, address(), dtos); });
    run("bookmarked", [&](auto& db) { return fillBookmarkedFromStore(db, owner_.Id, dtos); });
    run("schedule", [&](auto& db) { return fillSchedules(db, owner_.Id, dtos); });
    run("failing", [&](auto& db) { return fillFailingJobs(db, {failed_}, apps, dtos); });
    fillOwner(apps, dtos);
    return counts;
  }

  store::UserRecord other_;
  store::AppRecord second_, third_;
  int64_t tagId_ = 0;
  store::JobRecord failed_;
};

TEST_P(ContentExpansionTest, EachExpansionReadsTheStoreAFixedNumberOfTimes) {
  const std::map<std::string, int> want{{"tags", 1}, {"vanity_url", 1}, {"bookmarked", 1}, {"schedule", 3},
                                        {"failing", 1}};
  for (const auto& ids : {std::vector<int64_t>{app_.Id}, std::vector<int64_t>{app_.Id, second_.Id, third_.Id}}) {
    SCOPED_TRACE(ids.size());
    auto apps = items(ids);
    auto dtos = NewContentListOutputDTO(apps, auth::authroles::AuthRolePublisher, address());
    ASSERT_TRUE(dtos);
    EXPECT_EQ(expand(apps, *dtos), want);
  }
}

TEST_P(ContentExpansionTest, ExpansionsJoinTheirAnswersToTheRightItems) {
  auto apps = items({app_.Id, second_.Id, third_.Id});
  auto dtos = NewContentListOutputDTO(apps, auth::authroles::AuthRolePublisher, address());
  ASSERT_TRUE(dtos);
  expand(apps, *dtos);
  ordered_json list = ordered_json::parse(ContentListJson(*dtos));
  ASSERT_EQ(list.size(), 3u);
  const ordered_json &first = list[0], &second = list[1], &third = list[2];

  auto tail = [](const ordered_json& j, std::size_t n) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return std::vector<std::string>(keys.end() - static_cast<std::ptrdiff_t>(n), keys.end());
  };
  EXPECT_EQ(tail(third, 9), (std::vector<std::string>{"content_url", "dashboard_url", "app_role", "bookmarked",
                                                      "schedules", "id", "tags", "owner", "last_failed_job"}));
  EXPECT_EQ(tail(second, 9), (std::vector<std::string>{"content_url", "dashboard_url", "vanity_url", "app_role",
                                                       "bookmarked", "schedules", "id", "tags", "owner"}));
  EXPECT_EQ(first["id"], std::to_string(app_.Id));

  ASSERT_EQ(first["tags"].size(), 1u);
  EXPECT_EQ(first["tags"][0]["id"], std::to_string(tagId_));
  EXPECT_EQ(first["tags"][0]["name"], "sales");
  EXPECT_TRUE(first["tags"][0]["parent_id"].is_string());
  EXPECT_EQ(second["tags"], ordered_json::array());

  EXPECT_FALSE(first.contains("vanity_url"));
  EXPECT_EQ(second["vanity_url"], "http://halyard.test:3939/team/sales/");

  EXPECT_EQ(first["bookmarked"], false);
  EXPECT_EQ(third["bookmarked"], true);

  EXPECT_EQ(first["owner"]["guid"], owner_.Guid.String());
  EXPECT_EQ(first["owner"]["username"], "owner");

  // Only the public variants' schedules; the ended one has no next run.
  const ordered_json& schedules = first["schedules"];
  ASSERT_EQ(schedules.size(), 2u);
  EXPECT_EQ(schedules[0]["variant"]["name"], "default");
  EXPECT_EQ(schedules[0]["variant"]["is_default"], true);
  EXPECT_TRUE(schedules[0]["next_run"].is_string());
  EXPECT_EQ(schedules[0]["timezone"], "America/New_York");
  EXPECT_TRUE(schedules[0]["schedule"].contains("rrules"));
  EXPECT_EQ(schedules[0]["last_run"]["job_key"], "runkey");
  EXPECT_EQ(schedules[0]["last_run"]["status"], "success");
  EXPECT_EQ(schedules[0]["last_run"]["run_duration_ms"], 1500);
  EXPECT_EQ(schedules[1]["variant"]["name"], "ended");
  EXPECT_TRUE(schedules[1]["next_run"].is_null());
  EXPECT_FALSE(schedules[1].contains("last_run"));
  EXPECT_EQ(second["schedules"], ordered_json::array());
  EXPECT_EQ(third["schedules"], ordered_json::array());

  EXPECT_FALSE(first.contains("last_failed_job"));
  EXPECT_EQ(third["last_failed_job"]["key"], failed_.Key.String());
  EXPECT_EQ(third["last_failed_job"]["variant_key"], default_.Key.String());
  EXPECT_EQ(third["last_failed_job"]["content_guid"], third_.Guid.String());
}

TEST_P(ContentExpansionTest, AFailingScheduleReadChangesNoRecord) {
  auto apps = items({app_.Id, third_.Id});
  for (int failAt : {1, 2, 3}) {
    SCOPED_TRACE(failAt);
    auto dtos = NewContentListOutputDTO(apps, auth::authroles::AuthRolePublisher, address());
    ASSERT_TRUE(dtos);
    CountingRunner db(*store_, failAt);
    EXPECT_FALSE(fillSchedules(db, owner_.Id, *dtos));
    for (const auto& d : *dtos) EXPECT_FALSE(d.Schedules);
  }
}

HALYARD_INSTANTIATE_BACKENDS(ContentExpansionTest);

class ContentListTest : public ::testing::Test {
 protected:
  void SetUp() override { cfg_ = config::NewDefaultConfiguration().value(); config::SetConfig(cfg_); }
  void TearDown() override { config::SetConfig(nullptr); }

  static store::AuthAppRecord item(const std::string& role) {
    store::AuthAppRecord a;
    a.App.Id = 7;
    a.App.Name = "sales";
    a.App.PyVersion = {"3.11.4", true};
    a.App.ImageName = {"img", true};
    a.App.IsContainer = {true, true};
    a.App.EnvironmentGuid = {store::NewGUID(), true};
    a.App.BundleId = {12, true};
    a.App.ConnectionTimeout = {1'999'999'999, true};
    a.Role.Role = role;
    return a;
  }
  static ordered_json one(const store::AuthAppRecord& a, const auth::authroles::AuthRole& role) {
    auto dtos = NewContentListOutputDTO({a}, role, address());
    EXPECT_TRUE(dtos);
    return ordered_json::parse((*dtos)[0].Json());
  }

  std::shared_ptr<config::Configuration> cfg_;
};

TEST_F(ContentListTest, ViewersSeeNoRuntimeFields) {
  cfg_->EarlyAccess.Containerization = true;
  ordered_json pub = one(item("editor"), auth::authroles::AuthRolePublisher);
  ordered_json viewer = one(item("viewer"), auth::authroles::AuthRoleViewer);
  EXPECT_EQ(pub["py_version"], "3.11.4");
  EXPECT_EQ(pub["is_container"], true);
  EXPECT_TRUE(pub["environment_guid"].is_string());
  for (const char* key : {"py_version", "image_name", "is_container", "environment_guid"}) {
    EXPECT_TRUE(viewer.contains(key) && viewer[key].is_null()) << key;
  }
  for (const ordered_json* j : {&pub, &viewer}) {
    EXPECT_EQ((*j)["name"], "sales");
    EXPECT_EQ((*j)["id"], "7");
    EXPECT_EQ((*j)["bundle_id"], "12");
    EXPECT_EQ((*j)["connection_timeout"], 1);
    for (const char* absent : {"vanity_url", "bookmarked", "schedules", "tags", "owner", "last_failed_job"}) {
      EXPECT_FALSE(j->contains(absent)) << absent;
    }
  }
  EXPECT_EQ(pub["app_role"], "editor");
  EXPECT_EQ(viewer["app_role"], "viewer");

  cfg_->EarlyAccess.Containerization = false;
  EXPECT_FALSE(one(item("owner"), auth::authroles::AuthRolePublisher).contains("is_container"));
}

TEST_F(ContentListTest, RoleTextsOfTheItems) {
  EXPECT_EQ(one(item(""), auth::authroles::AuthRolePublisher)["app_role"], "none");
  auto bad = NewContentListOutputDTO({item("owner"), item("Owner")}, auth::authroles::AuthRolePublisher, address());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Unrecognized app role.");
}

TEST(LastRunOutput, StatusAndDuration) {
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  struct Case {
    const char* name;
    store::JobStatus status;
    bool ppid, remote;
    store::NullInt64 exit;
    std::optional<std::chrono::milliseconds> ran;
    const char* want;
  } cases[] = {
      {"started here", store::JobStatus::JobStatusActive, true, false, {}, {}, "running"},
      {"started by the launcher", store::JobStatus::JobStatusActive, false, true, {}, {}, "running"},
      {"waiting", store::JobStatus::JobStatusActive, false, false, {}, {}, "queued"},
      {"no exit code", store::JobStatus::JobStatusFinished, false, false, {}, 1500ms, "failure"},
      {"exit 0", store::JobStatus::JobStatusFinalized, true, false, {0, true}, 1500ms, "success"},
      {"exit 2", store::JobStatus::JobStatusFinalized, true, false, {2, true}, 999ms, "failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::JobRecord j;
    j.Key = store::storetypes::JobKey("k");
    j.Status = c.status;
    if (c.ppid) j.PPid = {41, true};
    if (c.remote) j.RemoteId = {"r-1", true};
    j.ExitCode = c.exit;
    j.StartTime = {t0, true};
    if (c.ran) j.EndTime = {t0 + *c.ran, true};
    scheduleLastRunOutputDTO r = newLastRunOutputDTO(j);
    EXPECT_EQ(r.Status, c.want);
    EXPECT_EQ(r.RunDurationMs.Valid, c.ran.has_value());
    if (c.ran) {
      EXPECT_EQ(r.RunDurationMs.Int64, c.ran->count());
    }
  }
}

}  // namespace
}  // namespace halyard::api::apps::v1
