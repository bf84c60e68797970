/*
 * Checks the JSON written for content items from three sides. Tests on a store with three prepared
 * items count the reads of the expansions and check that answers land on the right item. Tests
 * without a store cover role texts, viewers and the containerisation switch, and compare the
 * written bytes with a second encoder kept here, which builds an ordered document member by
 * member. A last test covers the status and duration of a schedule's last run. Records point into
 * the list of items they were made from, and making them reads the global configuration, so the
 * tests set a configuration first and keep the items in a named vector until the text is written.
 */
#include "api/apps/v1/content_dto.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "apps/paths.h"
#include "config/addresses.h"
#include "config/configuration.h"
#include "store/apps.h"
#include "store/jobs.h"
#include "store/subscriptions.h"
#include "store/tags.h"
#include "store/testing/counting_runner.h"
#include "store/testing/report_test_fixture.h"
#include "store/vanities.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::api::apps::v1 {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using store::testing::CountingRunner;

locations::ServerAddress address() {
  return locations::ServerAddress(config::ParseServerAddress("http://halyard.test:3939/").value());
}

// The fixture spreads its data so that a wrong join shows: the tag and the visible schedules
// belong to app_, the vanity path to second_, the bookmark and the failed job to third_. An answer
// put on a neighbouring record then fails a test.
class ContentExpansionTest : public store::testing::ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    // Must come before records are made, because the containerisation switch is read from this
    // configuration at that moment.
    config::SetConfig(config::NewDefaultConfiguration().value());
    other_ = MakeUser("other");
    second_ = MakeApp(owner_.PrincipalId, "second");
    third_ = MakeApp(owner_.PrincipalId, "third");

    store::TagRecord category{}, tag{};
    category.Name = "dept";
    // The category is stored first, as its Id is needed for the tag's ParentId below. Only the tag
    // is assigned to app_, so the category must not turn up in the item's tags.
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

    // The bookmark names the item by GUID, while the tag and the vanity path name theirs by
    // numeric id, so the bookmark expansion has to match on a different key.
    ASSERT_TRUE(store::CreateBookmark(*store_, {owner_.Id, third_.Guid, {}}));

    // app_: a public schedule with a last run, one that has ended, one of a
    // private variant of someone else and one of an ad-hoc variant.
    const auto now = std::chrono::system_clock::now();
    MakeSchedule(default_, now + 1h);
    store::Variant ended = MakeVariant(app_.Id, "ended");
    // The stored next run lies an hour ahead although the end passed an hour ago. This is what
    // shows that next_run is nulled because of the end time and not because the store had none.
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
    // Start and end lie 1500 ms apart, which the join test expects back as run_duration_ms 1500.
    // With exit code 0 the status becomes "success".
    run.EndTime = {now - 10s + 1500ms, true};
    run.QueuedTime = {now - 11s, true};
    run.ExitCode = {0, true};
    run.HostName = {"node-a", true};
    ASSERT_TRUE(store::CreateJobRecord(*store_, run));
    // The assignment yields failed_ itself, so the record handed to the store is the same object
    // that expand() later passes to fillFailingJobs.
    ASSERT_TRUE(store::CreateJobRecord(*store_, failed_ = failedJob(third_.Id)));
  }
  void TearDown() override {
    config::SetConfig(nullptr);
    ReportTest::TearDown();
  }

  // The job is tied to the given item but to the variant default_, so the variant_key expected
  // later is that of default_ even for a job of third_. The item id in the key keeps jobs of
  // different items apart: id 3 gives "failkey3".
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

  // Loads the items in the order of ids, which is also the order of the records made from them.
  // The caller has to keep the returned vector for as long as it uses those records.
  std::vector<store::AuthAppRecord> items(const std::vector<int64_t>& ids) {
    std::vector<store::AuthAppRecord> out;
    for (int64_t id : ids) {
      auto a = store::GetAuthAppRecord(*store_, id);
      EXPECT_TRUE(a) << a.error().Message();
      // NewContentListOutputDTO parses this text and refuses the whole list when it is unknown, so
      // a fixed valid role is set here.
      a->Role.Role = "owner";
      out.push_back(*a);
    }
    return out;
  }

  // Runs every expansion, each through its own counter.
  std::map<std::string, int> expand(const std::vector<store::AuthAppRecord>& apps, std::vector<ContentOutputDTO>& dtos) {
    std::map<std::string, int> counts;
    auto run = [&](const std::string& name, auto&& f) {
      // A fresh counter per expansion starts at zero, so reads of one expansion cannot be booked
      // to another.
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
    // Has no counter because it takes no store: it points the records at the owner columns already
    // loaded in apps. From here on dtos depends on apps for the owner as well.
    fillOwner(apps, dtos);
    return counts;
  }

  store::UserRecord other_;
  store::AppRecord second_, third_;
  int64_t tagId_ = 0;
  // Kept so that tests can hand it to fillFailingJobs, which gets its jobs from the caller, and
  // compare its key with the output.
  store::JobRecord failed_;
};

// The same counts are demanded for one item and for three. A read made per item would pass the
// first round and fail the second, for example with 3 instead of 1 for "tags". Whoever changes the
// number of reads in an expansion has to change want too.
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
  // Parsed as ordered_json because the plain json type sorts members by name, and the order of the
  // members is checked below.
  ordered_json list = ordered_json::parse(ContentListJson(*dtos));
  ASSERT_EQ(list.size(), 3u);
  const ordered_json &first = list[0], &second = list[1], &third = list[2];

  // Returns the last n member names in written order. The keys must number at least n, or the
  // start iterator would lie before the beginning.
  auto tail = [](const ordered_json& j, std::size_t n) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return std::vector<std::string>(keys.end() - static_cast<std::ptrdiff_t>(n), keys.end());
  };
  // The window of nine also catches members that should be absent. If third had a vanity_url, the
  // window would start at "dashboard_url" and the comparison would fail.
  EXPECT_EQ(tail(third, 9), (std::vector<std::string>{"content_url", "dashboard_url", "app_role", "bookmarked",
                                                      "schedules", "id", "tags", "owner", "last_failed_job"}));
  EXPECT_EQ(tail(second, 9), (std::vector<std::string>{"content_url", "dashboard_url", "vanity_url", "app_role",
                                                       "bookmarked", "schedules", "id", "tags", "owner"}));
  EXPECT_EQ(first["id"], std::to_string(app_.Id));

  ASSERT_EQ(first["tags"].size(), 1u);
  EXPECT_EQ(first["tags"][0]["id"], std::to_string(tagId_));
  EXPECT_EQ(first["tags"][0]["name"], "sales");
  EXPECT_TRUE(first["tags"][0]["parent_id"].is_string());
  // An expansion that ran and found nothing leaves an empty array. A missing member would mean
  // that the expansion was not asked for.
  EXPECT_EQ(second["tags"], ordered_json::array());

  EXPECT_FALSE(first.contains("vanity_url"));
  // The server address ends in a slash and the stored path begins with one, yet the result has a
  // single slash between them.
  EXPECT_EQ(second["vanity_url"], "http://halyard.test:3939/team/sales/");

  // Without a bookmark the member is still written, as false, once the expansion has run.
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
  // The finished job of app_ names default_ as its variant, so the schedule of the other variant
  // has no run to show, and the member is left out, not null.
  EXPECT_FALSE(schedules[1].contains("last_run"));
  EXPECT_EQ(second["schedules"], ordered_json::array());
  // third_ does have a schedule, but on a private variant owned by other_. It is filtered out for
  // this user and the list stays empty.
  EXPECT_EQ(third["schedules"], ordered_json::array());

  EXPECT_FALSE(first.contains("last_failed_job"));
  EXPECT_EQ(third["last_failed_job"]["key"], failed_.Key.String());
  EXPECT_EQ(third["last_failed_job"]["variant_key"], default_.Key.String());
  EXPECT_EQ(third["last_failed_job"]["content_guid"], third_.Guid.String());
}

// The three values of failAt cover the three reads that the counting test demands of
// fillSchedules. If that number grows, this list has to grow with it, or a failure in the new read
// goes untested.
TEST_P(ContentExpansionTest, AFailingScheduleReadChangesNoRecord) {
  auto apps = items({app_.Id, third_.Id});
  for (int failAt : {1, 2, 3}) {
    SCOPED_TRACE(failAt);
    // Made anew for each failing read, so that a record changed in one round cannot affect the
    // next.
    auto dtos = NewContentListOutputDTO(apps, auth::authroles::AuthRolePublisher, address());
    ASSERT_TRUE(dtos);
    CountingRunner db(*store_, failAt);
    EXPECT_FALSE(fillSchedules(db, owner_.Id, *dtos));
    // Schedules must still be unset, not an empty list: an empty list would be written as "no
    // schedules", which is a wrong answer after a failed read.
    for (const auto& d : *dtos) EXPECT_FALSE(d.Schedules);
  }
}

// A TEST_P suite runs nothing until it is instantiated. The suites below use no store and so need
// no backends.
HALYARD_INSTANTIATE_BACKENDS(ContentExpansionTest);

// Needs a configuration but no store. cfg_ shares the object given to SetConfig, so a test can
// flip a switch through cfg_ and the next record made sees it.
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
    // One nanosecond short of two seconds. The output is in whole seconds with the fraction cut
    // off, so 1 is expected, not 2.
    a.App.ConnectionTimeout = {1'999'999'999, true};
    a.Role.Role = role;
    return a;
  }
  static ordered_json one(const store::AuthAppRecord& a, const auth::authroles::AuthRole& role) {
    // A named vector and not a temporary: the record points into it until Json() has written the
    // text, and the overload taking a temporary is deleted.
    const std::vector<store::AuthAppRecord> apps{a};
    auto dtos = NewContentListOutputDTO(apps, role, address());
    // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns one.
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
    // contains() has to come first. On a non-const document operator[] inserts a null for a
    // missing key, so is_null() alone would also pass when the member was left out.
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
  // A new record is made after the switch is turned off, as the choice is fixed when the record is
  // made. The member is then absent, unlike the null a viewer gets while the switch is on.
  EXPECT_FALSE(one(item("owner"), auth::authroles::AuthRolePublisher).contains("is_container"));
}

TEST_F(ContentListTest, RoleTextsOfTheItems) {
  EXPECT_EQ(one(item(""), auth::authroles::AuthRolePublisher)["app_role"], "none");
  // The first item is valid and the second differs only in its capital letter. The list as a whole
  // must fail, so no shortened list is returned, and the match is shown to be case-sensitive.
  const std::vector<store::AuthAppRecord> apps{item("owner"), item("Owner")};
  auto bad = NewContentListOutputDTO(apps, auth::authroles::AuthRolePublisher, address());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Unrecognized app role.");
}

// The record as an ordered document written by the general encoder, member
// by member: the form the records had before they were streamed.
struct referenceExpansions {
  // An empty text leaves the member out, so this one needs no optional. For the optionals below,
  // unset means absent, while a set but empty list is written as [].
  std::string vanity;
  std::optional<bool> bookmarked;
  std::optional<std::vector<contentScheduleOutputDTO>> schedules;
  std::optional<std::vector<store::TagRecord>> tags;
  // Just a flag, since the owner's values come from the item itself.
  bool owner = false;
  std::optional<jobs::v1::JobDTO> failed;
};

ordered_json refText(const store::NullString& s) { return s.Valid ? ordered_json(s.String) : ordered_json(); }
ordered_json refBool(const store::NullBool& b) { return b.Valid ? ordered_json(b.Bool) : ordered_json(); }
ordered_json refInt(const store::NullInt64& n) { return n.Valid ? ordered_json(n.Int64) : ordered_json(); }
// Narrows to 32 bits by dropping the upper ones, as the record does: 3'000'000'000 becomes
// -1294967296, and 1 << 40 becomes 0.
ordered_json refInt32(const store::NullInt64& n) {
  return n.Valid ? ordered_json(static_cast<int32_t>(n.Int64)) : ordered_json();
}
// Divides nanoseconds down to seconds, rounding towards zero, and then narrows to 32 bits:
// 1'999'999'999 gives 1 and -1'500'000'000 gives -1. The largest int64 gives 9223372036 seconds,
// which narrows to 633437444.
ordered_json refSeconds(const store::NullInt64& ns) {
  return ns.Valid ? ordered_json(static_cast<int32_t>(ns.Int64 / 1'000'000'000)) : ordered_json();
}
// JSON has no form for NaN or infinity, so a valid but non-finite number reads null, like an unset
// one.
ordered_json refFloat(const store::NullFloat64& f) {
  return f.Valid && std::isfinite(f.Float64) ? ordered_json(f.Float64) : ordered_json();
}
// A GUID that is marked valid but nil counts as unset and reads null.
ordered_json refGuid(const store::NullGUID& g) {
  return g.Valid && !g.GUID.IsNil() ? ordered_json(g.GUID.String()) : ordered_json();
}
ordered_json refTime(store::TimePoint t) { return util::FormatTime(t, util::kRFC3339, true); }
ordered_json refTime(const store::NullTime& t) { return t.Valid ? refTime(t.Time) : ordered_json(); }

ordered_json refTag(const store::TagRecord& t) {
  ordered_json j;
  j["id"] = std::to_string(t.Id);
  j["name"] = t.Name;
  // Null for a tag at the top, otherwise the parent's id as text, so parent 3 is written as "3".
  j["parent_id"] = t.ParentId.Valid ? ordered_json(std::to_string(t.ParentId.Int64)) : ordered_json();
  j["created_time"] = refTime(t.CreatedTime);
  j["updated_time"] = refTime(t.UpdatedTime);
  return j;
}

ordered_json refSchedule(const contentScheduleOutputDTO& s) {
  ordered_json j;
  j["type"] = s.Type;
  // The rule set writes itself as JSON text. It is parsed so that it nests as an object; assigned
  // directly, it would become one quoted string.
  j["schedule"] = ordered_json::parse(s.Schedule.MarshalJSON());
  j["next_run"] = refTime(s.NextRun);
  j["email"] = s.Email;
  j["timezone"] = s.Timezone;
  j["start_time"] = refTime(s.StartTime);
  j["end_time"] = refTime(s.EndTime);
  if (s.LastRun) {
    const scheduleLastRunOutputDTO& r = *s.LastRun;
    ordered_json run;
    run["job_key"] = r.JobKey;
    run["status"] = r.Status;
    run["scheduled_time"] = refTime(r.ScheduledTime);
    run["queued_time"] = refTime(r.QueuedTime);
    // The one time here that is not null when unset: the zero time stands in its place.
    run["start_time"] = r.StartTime.Valid ? refTime(r.StartTime) : ordered_json("0001-01-01T00:00:00Z");
    run["end_time"] = refTime(r.EndTime);
    run["run_duration_ms"] = refInt(r.RunDurationMs);
    run["exit_code"] = refInt(r.ExitCode);
    j["last_run"] = run;
  }
  if (s.Variant) {
    j["variant"] = {{"key", s.Variant->Key}, {"name", s.Variant->Name}, {"is_default", s.Variant->IsDefault}};
  }
  return j;
}

// Builds the expected text for one item. ordered_json keeps members in the order they are first
// assigned, so the order of the lines below is the order being tested, and a new member of the
// record has to be added here at its exact place.
std::string referenceJson(const store::AuthAppRecord& item, bool viewer, bool containers,
                          const referenceExpansions& x) {
  // Works on a copy, so that clearing the runtime members for a viewer leaves the caller's item
  // whole for later cases.
  store::AppRecord a = item.App;
  if (viewer) ClearRuntimeFields(a);
  const locations::ServerAddress server = address();
  ordered_json j;
  j["guid"] = a.Guid.String();
  j["name"] = a.Name;
  j["title"] = refText(a.Title);
  j["description"] = a.Description;
  j["access_type"] = a.AccessType;
  j["locked"] = a.Locked;
  j["locked_message"] = a.LockedMessage;
  j["connection_timeout"] = refSeconds(a.ConnectionTimeout);
  j["read_timeout"] = refSeconds(a.ReadTimeout);
  j["init_timeout"] = refSeconds(a.InitTimeout);
  j["idle_timeout"] = refSeconds(a.IdleTimeout);
  j["max_processes"] = refInt32(a.MaxProcesses);
  j["min_processes"] = refInt32(a.MinProcesses);
  j["max_conns_per_process"] = refInt32(a.MaxConnsPerProcess);
  j["load_factor"] = refFloat(a.LoadFactor);
  j["memory_request"] = refInt(a.MemoryRequest);
  j["memory_limit"] = refInt(a.MemoryLimit);
  j["cpu_request"] = refFloat(a.CPURequest);
  j["cpu_limit"] = refFloat(a.CPULimit);
  j["amd_gpu_limit"] = refInt(a.AMDGPULimit);
  j["nvidia_gpu_limit"] = refInt(a.NvidiaGPULimit);
  j["service_account_name"] = refText(a.ServiceAccountName);
  j["default_image_name"] = refText(a.DefaultImageName);
  j["default_environment_guid"] = refGuid(a.DefaultEnvironmentGuid);
  j["created_time"] = refTime(a.Created);
  j["last_deployed_time"] = refTime(a.LastDeployed);
  j["bundle_id"] = a.BundleId.Valid ? ordered_json(std::to_string(a.BundleId.Int64)) : ordered_json();
  j["app_mode"] = worker::apptypes::AppModeToString(a.AppMode);
  j["content_category"] = a.ContentCategory;
  j["parameterized"] = a.HasParameters;
  j["environment_guid"] = refGuid(a.EnvironmentGuid);
  j["cluster_name"] = refText(a.ClusterName);
  j["image_name"] = refText(a.ImageName);
  // Depends on the switch alone. A viewer's record still has the member while the switch is on,
  // with the value null.
  if (containers) j["is_container"] = refBool(a.IsContainer);
  j["r_version"] = refText(a.RVersion);
  j["py_version"] = refText(a.PyVersion);
  j["scrivel_version"] = refText(a.ScrivelVersion);
  j["r_environment_management"] = refBool(a.REnvironmentManagement);
  j["default_r_environment_management"] = refBool(a.DefaultREnvironmentManagement);
  j["py_environment_management"] = refBool(a.PyEnvironmentManagement);
  j["default_py_environment_management"] = refBool(a.DefaultPyEnvironmentManagement);
  j["run_as"] = refText(a.RunAs);
  j["run_as_current_user"] = a.RunAsCurrentUser;
  j["metrics_collection_enabled"] = refBool(a.MetricsCollectionEnabled);
  j["trace_collection_enabled"] = a.TraceCollectionEnabled;
  j["owner_guid"] = item.OwnerGuid.String();
  j["content_url"] = ::halyard::apps::ContentURL(a, server);
  j["dashboard_url"] = ::halyard::apps::DashboardURL(a, server);
  if (!x.vanity.empty()) j["vanity_url"] = x.vanity;
  j["app_role"] = item.Role.Role.empty() ? "none" : item.Role.Role;
  if (x.bookmarked) j["bookmarked"] = *x.bookmarked;
  if (x.schedules) {
    j["schedules"] = ordered_json::array();
    for (const auto& s : *x.schedules) j["schedules"].push_back(refSchedule(s));
  }
  // The id stands between "schedules" and "tags", not at the head of the record.
  j["id"] = std::to_string(a.Id);
  if (x.tags) {
    j["tags"] = ordered_json::array();
    for (const auto& t : *x.tags) j["tags"].push_back(refTag(t));
  }
  if (x.owner) {
    j["owner"] = {{"guid", item.OwnerGuid.String()},
                  {"username", refText(item.OwnerUsername)},
                  {"first_name", refText(item.OwnerFirstName)},
                  {"last_name", refText(item.OwnerLastName)}};
  }
  // The job's own text is parsed and encoded again, so the comparison holds only while the job
  // writer and the general encoder agree byte for byte.
  if (x.failed) j["last_failed_job"] = ordered_json::parse(x.failed->Json());
  // Goes through the project's encoder and not dump(), whose default is to throw on invalid UTF-8,
  // which one of the items below contains.
  return util::MarshalJSON(j);
}

// Sets the expansion members of d as x describes them.
void applyExpansions(const referenceExpansions& x, ContentOutputDTO& d) {
  d.VanityURL = x.vanity;
  d.Bookmarked = x.bookmarked;
  d.Schedules = x.schedules;
  d.Tags = x.tags;
  d.LastFailedJob = x.failed;
}

// Compares whole texts and not parsed documents, so that escapes, number formats and member order
// count as well.
TEST(ContentRecordBytes, RecordsAndListsWriteWhatTheReferenceEncodingWrites) {
  using std::chrono::system_clock;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const auto t0 = system_clock::time_point(std::chrono::seconds(1'700'000'000)) + std::chrono::milliseconds(999);

  // Nothing optional set: nulls throughout, no expansion.
  store::AuthAppRecord bare;
  bare.App.Id = 1;
  bare.App.Guid = store::GUIDFromString("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9").value();
  bare.App.Name = "bare";
  bare.App.AccessType = "acl";

  // Every member set, texts with what the escapes are for.
  store::AuthAppRecord full = bare;
  store::AppRecord& a = full.App;
  a.Id = kMax;
  a.Name = "full";
  // Mixes characters of two, three and four bytes with control characters, markup signs, a quote
  // and a backslash, which writers of JSON tend to escape differently.
  a.Title = {"Caf\xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 \x01\x1f \x7f <b>&amp;</b> \"q\" \\ \xf0\x9f\x9a\xa2", true};
  // Ends in bytes that are not valid UTF-8, the last being a lead byte with nothing after it, so a
  // reader of the text must not step past its end.
  a.Description = "line\nbreak\ttab\r\x08\x0c and bad bytes \xff\xfe\xc3";
  a.LockedMessage = "</script>";
  a.Locked = true;
  a.ConnectionTimeout = {1'999'999'999, true};
  a.ReadTimeout = {kMax, true};
  a.InitTimeout = {-1'500'000'000, true};
  a.IdleTimeout = {0, true};
  a.MaxProcesses = {int64_t{1} << 40, true};
  a.MinProcesses = {-7, true};
  a.MaxConnsPerProcess = {int64_t{3'000'000'000}, true};
  // Not equal to 0.3: the shortest text that reads back as the same double is 0.30000000000000004,
  // so a writer with fewer digits is caught.
  a.LoadFactor = {0.1 + 0.2, true};
  // The memory members keep all 64 bits, unlike the process counts above, so both ends of the
  // range must come out unchanged.
  a.MemoryRequest = {kMin, true};
  a.MemoryLimit = {kMax, true};
  a.CPURequest = {1e21, true};
  a.CPULimit = {1e-7, true};
  a.AMDGPULimit = {0, true};
  a.NvidiaGPULimit = {-1, true};
  // Valid but empty, so it is written as "" and not as null.
  a.ServiceAccountName = {"", true};
  a.DefaultImageName = {"registry/image:1", true};
  a.DefaultEnvironmentGuid = {store::GUID(), true};
  a.Created = system_clock::time_point::min();
  a.LastDeployed = system_clock::time_point::max();
  a.BundleId = {kMax, true};
  a.ContentCategory = "site";
  a.HasParameters = true;
  a.EnvironmentGuid = {store::GUIDFromString("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee").value(), true};
  a.ClusterName = {"c", true};
  a.ImageName = {"img", true};
  a.IsContainer = {false, true};
  a.RVersion = {"4.3.1", true};
  a.PyVersion = {"3.11.4", true};
  a.ScrivelVersion = {"1.4", true};
  a.REnvironmentManagement = {true, true};
  a.DefaultREnvironmentManagement = {false, true};
  a.PyEnvironmentManagement = {false, true};
  a.DefaultPyEnvironmentManagement = {true, true};
  a.RunAs = {"svc", true};
  a.RunAsCurrentUser = true;
  a.MetricsCollectionEnabled = {false, true};
  a.TraceCollectionEnabled = true;
  full.Role.Role = "owner";
  full.OwnerGuid = store::GUIDFromString("11111111-2222-4333-8444-555555555555").value();
  full.OwnerUsername = {"\xe5\xbc\xa0\xe4\xb8\x89", true};
  full.OwnerFirstName = {"\"Jo\"", true};

  // Times before the epoch, with a fraction, and at the clock's ends.
  store::AuthAppRecord odd = bare;
  odd.App.Id = 0;
  odd.App.Name = "odd";
  // One and a half seconds before the epoch. Rounding down gives second -2 and cutting towards
  // zero gives -1, so a formatter that divides carelessly shows a different second.
  odd.App.Created = system_clock::time_point(-std::chrono::milliseconds(1'500));
  odd.App.LastDeployed = t0;
  odd.App.LoadFactor = {std::nan(""), true};
  odd.App.CPURequest = {-std::numeric_limits<double>::infinity(), true};
  // The smallest positive double. It must not be written as zero.
  odd.App.CPULimit = {5e-324, true};
  odd.Role.Role = "viewer";

  store::TagRecord category, tag;
  category.Id = 3;
  category.Name = "dept";
  category.CreatedTime = t0;
  category.UpdatedTime = system_clock::time_point(std::chrono::nanoseconds(-1));
  tag.Id = kMax;
  tag.Name = "ventas \xe2\x80\x94 <m\xc3\xa1s>";
  tag.ParentId = {3, true};
  tag.CreatedTime = system_clock::time_point::min();
  tag.UpdatedTime = system_clock::time_point::max();

  contentScheduleOutputDTO schedule;
  schedule.Type = "minute";
  schedule.NextRun = {t0, true};
  schedule.Email = true;
  schedule.Timezone = "America/New_York";
  schedule.StartTime = {t0, true};
  // The values follow the order of the struct's members: no scheduled time, a queued time, no
  // start and no end. The missing start is written as the zero time, the other missing times as
  // null.
  schedule.LastRun = scheduleLastRunOutputDTO{"key", "failure", {}, {t0, true}, {}, {}, {kMax, true}, {kMin, true}};
  schedule.Variant = scheduleVariantOutputDTO{"vk", "n\xc3\xa4me", true};
  // Has neither a last run nor a variant, so both members must be absent. It is placed after the
  // full schedule in one list to show that nothing carries over.
  contentScheduleOutputDTO plain;
  plain.Type = "day";

  store::JobRecord job;
  job.Id = 5;
  job.AppId = full.App.Id;
  job.Key = store::storetypes::JobKey("jobkey");
  job.Error = {"it <failed>", true};

  struct Case {
    const char* name;
    store::AuthAppRecord item;
    // The caller's role decides whether runtime members are cleared, while app_role comes from the
    // item. The viewer's case uses the full item, so there is something to clear, and its app_role
    // stays "owner".
    auth::authroles::AuthRole role;
    bool containers;
    referenceExpansions x;
  } cases[] = {
      {"nothing optional", bare, auth::authroles::AuthRolePublisher, false, {}},
      {"empty expansions", bare, auth::authroles::AuthRolePublisher, true, {"", false, {{}}, {{}}, true, {}}},
      {"every member", full, auth::authroles::AuthRolePublisher, true,
       {"http://halyard.test:3939/v/f\xc3\xbcll/", true, {{schedule, plain}}, {{category, tag}}, true,
        jobs::v1::NewJobDTO(job, full.App, "vk")}},
      {"a viewer's", full, auth::authroles::AuthRoleViewer, true, {"", {}, {}, {{tag}}, true, {}}},
      {"odd numbers and times", odd, auth::authroles::AuthRolePublisher, false,
       {"", true, {}, {{category}}, false, {}}},
  };
  auto cfg = config::NewDefaultConfiguration().value();
  config::SetConfig(cfg);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to be set before the list is made, because the record notes the switch at that moment
    // and not when its text is written.
    cfg->EarlyAccess.Containerization = c.containers;
    const std::vector<store::AuthAppRecord> items{c.item};
    auto dtos = NewContentListOutputDTO(items, c.role, address());
    ASSERT_TRUE(dtos);
    applyExpansions(c.x, (*dtos)[0]);
    // Comes after the records are made and takes the same items, which live until the end of this
    // round.
    if (c.x.owner) fillOwner(items, *dtos);
    const std::string reference = referenceJson(c.item, c.role.Equal(auth::authroles::AuthRoleViewer),
                                                c.containers, c.x);
    EXPECT_EQ((*dtos)[0].Json(), reference);
    EXPECT_EQ(ContentListJson(*dtos), "[" + reference + "]");
  }
  // Two items show the comma between records. The switch is still off from the last case of the
  // table, which is why both references are built without is_container; a new last case with it on
  // would break this check.
  const std::vector<store::AuthAppRecord> pair{bare, full};
  auto two = NewContentListOutputDTO(pair, auth::authroles::AuthRolePublisher, address());
  ASSERT_TRUE(two);
  EXPECT_EQ(ContentListJson(*two), "[" + referenceJson(bare, false, false, {}) + "," +
                                       referenceJson(full, false, false, {}) + "]");
  config::SetConfig(nullptr);
  // The configuration is gone by now, so the checks from here on also show that these writers do
  // without one.
  EXPECT_EQ(ContentListJson({}), "[]");
  EXPECT_EQ(TagListJson({}), "[]");
  EXPECT_EQ(TagListJson({category, tag}), "[" + util::MarshalJSON(refTag(category)) + "," +
                                              util::MarshalJSON(refTag(tag)) + "]");
  EXPECT_EQ(TagJson(tag), util::MarshalJSON(refTag(tag)));
  // The argument is passed as its base type, which has no variant, so the variant is taken out of
  // the reference before comparing. The last run stays in.
  EXPECT_EQ(ScheduleOutputJson(schedule), [&] {
    ordered_json j = refSchedule(schedule);
    j.erase("variant");
    return util::MarshalJSON(j);
  }());
}

// For an active job the process id or the remote id tells "running" from "queued". For an ended
// one the exit code decides, and a missing code counts as "failure", as only 0 means success.
TEST(LastRunOutput, StatusAndDuration) {
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  struct Case {
    const char* name;
    store::JobStatus status;
    bool ppid, remote;
    store::NullInt64 exit;
    // Unset leaves the end time unset, and the duration must then be null, not zero.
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
    // Set in all cases, the waiting one included, so a start time alone must not turn "queued"
    // into "running".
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
