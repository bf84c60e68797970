/*
 * Drives both searches over HTTP against a real store and checks status, error codes, parsed
 * bodies and, where layout matters, the raw text. The fixture creates two publishers and four
 * items, of which pat may see three, and the expected names and totals in the tests rest on that
 * count. Tests add variants, schedules or a viewer as they need them.
 */
#include "api/apps/v1/search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "store/apps.h"
#include "store/schedules.h"
#include "store/tags.h"
#include "store/variants.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v1 {
namespace {

using nlohmann::json;
using router::testing::Reply;
using namespace std::chrono_literals;

// Parsing without exceptions turns a malformed body into a discarded value, so the test fails on
// an expectation and can still print the body.
json bodyOf(const Reply& r) { return json::parse(r.body, nullptr, false); }
// Gives 0 for a body that is no object or has no code, so a successful reply compares unequal to
// each expected error code.
int codeOf(const Reply& r) {
  json j = bodyOf(r);
  return j.is_object() && j.contains("code") ? j["code"].get<int>() : 0;
}

class SearchApiTest : public router::testing::EndpointTest {
 protected:
  // The base set-up comes first because the helpers below need its store. Pat ends up with two
  // items of their own and one shared by oliver; private-sales exists to show that a match on
  // "sales" does not leak it.
  void SetUp() override {
    EndpointTest::SetUp();
    pub_ = Confirmed("pat", "publisher");
    other_ = Confirmed("oliver", "publisher");
    sales_ = MakeApp(pub_.PrincipalId, "sales-report");
    MakeApp(pub_.PrincipalId, "inventory");
    const store::AppRecord shared = MakeApp(other_.PrincipalId, "shared-sales");
    Permit(pub_.PrincipalId, shared.Id, "viewer");
    // Not visible to pat.
    MakeApp(other_.PrincipalId, "private-sales");

    // Items take tags below a category, never the category itself.
    store::TagRecord category{}, tag{};
    category.Name = "dept";
    ASSERT_TRUE(store::CreateTagRecord(*store_, category));
    tag.Name = "finance";
    // The category has to be stored first, since its id is the tag's parent.
    tag.ParentId = {category.Id, true};
    ASSERT_TRUE(store::CreateTagRecord(*store_, tag));
    ASSERT_TRUE(store::AssignTagToApp(*store_, {tag.Id, sales_.Id}));
    Serve();
  }
  // Sends the request as the given user through the test header. The query is not encoded here, so
  // callers write %20 and %22 themselves.
  Reply get(const std::string& pathAndQuery, const store::UserRecord& as) const {
    return server_->Do("GET", "/__api__/v1" + pathAndQuery, "", {"X-Test-Key-User: " + std::to_string(as.Id)});
  }
  // Keeps the order of the reply, so comparing the list checks the sorting as well as the matches.
  static std::vector<std::string> names(const json& page, const char* key = "name") {
    std::vector<std::string> out;
    for (const auto& r : page["results"]) out.push_back(r[key].get<std::string>());
    return out;
  }
  // Returns the record after CreateVariant has run on it, because schedule() needs its id and key.
  store::Variant variant(int64_t appId, const std::string& name) {
    store::Variant v;
    v.AppId = appId;
    v.Name = name;
    v.Visibility = store::VisibilityPublic;
    v.OwnerId = pub_.Id;
    v.CreatedTime = std::chrono::system_clock::now();
    Status s = store::CreateVariant(*store_, v);
    EXPECT_TRUE(s) << s.error().Message();
    return v;
  }
  // The history entry names sales_ whatever item v belongs to, so pass only variants of sales_.
  void schedule(const store::Variant& v, const std::string& tz) {
    store::ScheduleRecord s;
    s.AppId = v.AppId;
    s.VariantId = v.Id;
    s.Type = "day";
    s.Schedule = R"({"N":1})";
    s.Timezone = tz;
    // One hour ahead, so the schedule does not fall due while the test runs and no last run
    // appears.
    const auto at = std::chrono::system_clock::now() + 1h;
    s.StartTime = store::NewNullTime(at, true);
    s.NextRun = store::NewNullTime(at, true);
    store::ScheduleHistoryRecord h;
    h.AppGuid = sales_.Guid;
    h.VariantKey = v.Key;
    h.UserGuid = pub_.Guid;
    h.ChangeType = "created";
    h.ChangeTime = std::chrono::system_clock::now();
    h.ScheduleType = store::NewNullString("day", true);
    Status st = store::CreateSchedule(*store_, s, h);
    EXPECT_TRUE(st) << st.error().Message();
  }

  store::UserRecord pub_, other_;
  store::AppRecord sales_;
};

// Expected names are in ascending order, and the total equals their number because each result
// fits on one page. Terms combine: "sales" finds two items, and adding -tag:finance removes
// sales-report, leaving shared-sales.
TEST_P(SearchApiTest, QueriesFindWhatTheCallerMaySee) {
  struct Case {
    std::string query;
    std::vector<std::string> names;
  } cases[] = {
      {"", {"inventory", "sales-report", "shared-sales"}},
      {"sales", {"sales-report", "shared-sales"}},
      {"owner:oliver", {"shared-sales"}},
      {"-owner:oliver", {"inventory", "sales-report"}},
      {"tag:finance", {"sales-report"}},
      {"-tag:finance", {"inventory", "shared-sales"}},
      {"sales%20-tag:finance", {"shared-sales"}},
      // A key the search does not know is a keyword.
      {"colour:red", {}},
      {"%22sales-report%22", {"sales-report"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = get("/search/content?sort=name&order=asc&q=" + c.query, pub_);
    ASSERT_EQ(r.status, 200) << r.body;
    json j = bodyOf(r);
    EXPECT_EQ(names(j), c.names);
    EXPECT_EQ(j["total"], static_cast<int>(c.names.size()));
    EXPECT_EQ(j["current_page"], 1);
  }
}

TEST_P(SearchApiTest, PagesSortsAndRefusedParameters) {
  // Descending order is shared-sales, sales-report, inventory, so the second page of one item
  // holds sales-report while the total stays 3.
  Reply second = get("/search/content?sort=name&order=desc&page_size=1&page_number=2", pub_);
  ASSERT_EQ(second.status, 200) << second.body;
  json j = bodyOf(second);
  EXPECT_EQ(names(j), std::vector<std::string>{"sales-report"});
  EXPECT_EQ(j["current_page"], 2);
  EXPECT_EQ(j["total"], 3);
  // The parsed object does not show the order in which members were written, so the start and end
  // are compared as text.
  EXPECT_EQ(second.body.rfind("{\"results\":[", 0), 0u) << second.body;
  EXPECT_TRUE(second.body.ends_with("}],\"current_page\":2,\"total\":3}")) << second.body;
  Reply none = get("/search/content?q=nothing-matches-this", pub_);
  EXPECT_EQ(none.body, "{\"results\":[],\"current_page\":1,\"total\":0}");

  // 500 is the largest page size accepted; the table below shows 501 refused.
  Reply bounds = get("/search/content?page_size=500", pub_);
  EXPECT_EQ(bounds.status, 200) << bounds.body;
  EXPECT_EQ(bodyOf(bounds)["results"].size(), 3u);

  // An empty message means that the text is not compared, only the status and the code.
  struct Case {
    std::string query;
    int code;
    std::string message;
  } cases[] = {
      {"page_size=501", 25, "The parameter page_size=501 is greater than the allowed maximum 500"},
      {"page_size=0", 25, "The parameter page_size=0 is less than the allowed minimum 1"},
      {"page_number=0", 25, "The parameter page_number=0 is less than the allowed minimum 1"},
      {"page_number=two", 25, ""},
      {"order=ASC", 25, "The parameter is invalid."},
      {"sort=owner", 25, "The parameter is invalid."},
      {"include=owner,nothing", 161, "The include option specified is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Every case must fail alike on both routes. The include case holds for variants too, where
    // owner is itself not an accepted include.
    for (const char* route : {"/search/content?", "/search/variants?"}) {
      SCOPED_TRACE(route);
      Reply r = get(route + c.query, pub_);
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(codeOf(r), c.code) << r.body;
      if (!c.message.empty()) {
        EXPECT_EQ(bodyOf(r)["error"], c.message) << r.body;
      }
    }
  }
  // Sort names are each endpoint's own.
  EXPECT_EQ(codeOf(get("/search/variants?sort=name", pub_)), 25);
  EXPECT_EQ(get("/search/variants?sort=failures&order=desc", pub_).status, 200);
  EXPECT_EQ(codeOf(get("/search/variants?include=tags", pub_)), 161);
}

TEST_P(SearchApiTest, ContentExpansionsFollowTheInclude) {
  // Only sales-report carries the tag, so the first result is known without a sort.
  Reply r = get("/search/content?q=tag:finance&include=tags,owner", pub_);
  ASSERT_EQ(r.status, 200) << r.body;
  json item = bodyOf(r)["results"][0];
  ASSERT_EQ(item["tags"].size(), 1u);
  EXPECT_EQ(item["tags"][0]["name"], "finance");
  EXPECT_EQ(item["owner"]["username"], "pat");
  EXPECT_FALSE(item.contains("bookmarked"));

  Reply plain = get("/search/content?q=tag:finance", pub_);
  EXPECT_FALSE(bodyOf(plain)["results"][0].contains("tags"));

  // Viewers kept to themselves learn no owner; publishers still do.
  const store::UserRecord viewer = Confirmed("vera", "viewer");
  // This permission is the only one vera gets, which is why her unfiltered search returns exactly
  // one item.
  Permit(viewer.PrincipalId, sales_.Id, "viewer");
  for (bool themselves : {false, true}) {
    SCOPED_TRACE(themselves);
    // Changed while the server is running, so the same request is answered under both settings.
    // The item must still be found when its owner is hidden.
    cfg_->Authorization.ViewersCanOnlySeeThemselves = themselves;
    json seen = bodyOf(get("/search/content?include=owner", viewer))["results"];
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].contains("owner"), !themselves);
    EXPECT_TRUE(bodyOf(get("/search/content?q=tag:finance&include=owner", pub_))["results"][0].contains("owner"));
  }
}

// A variant has one schedule at most (the schema's unique index).
TEST_P(SearchApiTest, VariantsCarryTheirScheduleOnlyWhenIncluded) {
  const store::Variant daily = variant(sales_.Id, "daily");
  // The variant without a schedule shows that the member is left out, not written as null.
  variant(sales_.Id, "unscheduled");
  schedule(daily, "Europe/Paris");

  Reply r = get("/search/variants?sort=variant_name&order=asc&include=schedule", pub_);
  ASSERT_EQ(r.status, 200) << r.body;
  json j = bodyOf(r);
  EXPECT_EQ(names(j, "variant_name"), (std::vector<std::string>{"daily", "unscheduled"}));
  EXPECT_EQ(j["total"], 2);
  EXPECT_EQ(r.body.rfind("{\"results\":[{", 0), 0u) << r.body;
  EXPECT_TRUE(r.body.ends_with("}],\"current_page\":1,\"total\":2}")) << r.body;
  const json& first = j["results"][0];
  EXPECT_EQ(first["content_guid"], sales_.Guid.String());
  EXPECT_EQ(first["content_name"], "sales-report");
  EXPECT_EQ(first["failures"], 0);
  EXPECT_TRUE(first["render_time"].is_null());
  ASSERT_TRUE(first.contains("schedule")) << r.body;
  // The timezone is compared with the stored row, read back here, instead of the literal given to
  // schedule().
  auto stored = store::ListSchedulesByVariantIds(*store_, {daily.Id});
  ASSERT_TRUE(stored && stored->size() == 1u);
  EXPECT_EQ(first["schedule"]["timezone"], stored->front().Timezone);
  // Equal first and last positions mean that the timezone occurs once in the whole body, so the
  // schedule was written for one variant only.
  EXPECT_EQ(r.body.find("\"timezone\":"), r.body.rfind("\"timezone\":")) << r.body;
  EXPECT_FALSE(first["schedule"].contains("last_run"));
  EXPECT_FALSE(j["results"][1].contains("schedule"));

  Reply without = get("/search/variants?q=daily", pub_);
  ASSERT_EQ(without.status, 200) << without.body;
  EXPECT_FALSE(bodyOf(without)["results"][0].contains("schedule"));
  EXPECT_EQ(get("/search/variants?q=nothing-matches-this", pub_).body,
            "{\"results\":[],\"current_page\":1,\"total\":0}");

  // The failed filter needs >= before its date. Without it the engine's own message must reach the
  // caller, unlike the fixed text for a bad sort.
  Reply malformed = get("/search/variants?q=failed:2024-01-01", pub_);
  EXPECT_EQ(malformed.status, 400) << malformed.body;
  EXPECT_EQ(codeOf(malformed), 25);
  EXPECT_EQ(bodyOf(malformed)["error"], "invalid failed filter: missing >= prefix in \"2024-01-01\"") << malformed.body;
}

// Parameterised tests run only once instantiated, so the suite depends on this line.
HALYARD_INSTANTIATE_BACKENDS(SearchApiTest);

}  // namespace
}  // namespace halyard::api::apps::v1
