/*
 * Checks the GUID list parser directly and the three usage listings through a test server. The
 * fixture creates an administrator, a publisher and a viewer, with content that the publisher
 * owns, may only edit, or has no permission on. Hits writes equal numbers of all three record
 * kinds, so one expected count serves every listing. Tests record their usage, start the server
 * with or without the instrumentation store, and then read replies as a chosen user.
 */
#include "api/instrumentation/usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "store/instrumentation.h"
#include "util/nlohmann_json.h"

namespace halyard::api::instrumentation {
namespace {

using json = nlohmann::ordered_json;
using store::GUID;

TEST(ParsePipeSeparatedGUIDs, SplitsAtEveryBarAndNamesTheFirstBadPiece) {
  const std::string a = "0f6b3e39-5d4c-4e0e-9d0f-2a4c33a4b111";
  const std::string b = "1f6b3e39-5d4c-4e0e-9d0f-2a4c33a4b222";
  // An empty error means the text must parse into count GUIDs. A repeated GUID is counted each
  // time, since the parser does not remove repeats. A trailing bar leaves an empty second piece,
  // reported as index 1, and a leading space makes the first piece invalid because nothing is
  // trimmed.
  struct Case {
    std::string text;
    size_t count;
    std::string error;
  } cases[] = {
      {"", 0, ""},
      {a, 1, ""},
      {a + "|" + b + "|" + a, 3, ""},
      {a + "|x|" + b, 0, "content_guid[1] is not a valid GUID: x"},
      {a + "|", 0, "content_guid[1] is not a valid GUID: "},
      {" " + a, 0, "content_guid[0] is not a valid GUID:  " + a},
  };
  auto onError = [](size_t i, std::string_view piece) { return GUIDParseError("content_guid", i, piece); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParsePipeSeparatedGUIDs<GUID>(c.text, store::GUIDFromString, onError);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->size(), c.count);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

class UsageTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    // The base runs first: the user and app helpers below rely on what it prepares.
    router::testing::EndpointTest::SetUp();
    auto s = store::CreateInstrumentationStore(Provider(), options_);
    ASSERT_TRUE(s) << s.error().Message();
    istore_ = *s;
    admin_ = Confirmed("ada", "administrator");
    pub_ = Confirmed("pat", "publisher");
    viewer_ = Confirmed("vic", "viewer");
    mine_ = MakeApp(pub_.PrincipalId, "mine");
    edited_ = MakeApp(admin_.PrincipalId, "edited");
    // Gives the publisher a role short of ownership, to show that editing rights do not open an
    // app's usage.
    Permit(pub_.PrincipalId, edited_.Id, "editor");
    theirs_ = MakeApp(admin_.PrincipalId, "theirs");
  }
  void ServeUsage(bool instrumented = true) {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services);
    // Left unset otherwise, which leads to the null istore branch in the handlers.
    if (instrumented) services->istore = istore_;
    Serve(*services);
  }
  // Adds n content hits, n resource hits and n sessions for the app. No user is set on any of
  // them.
  void Hits(const store::AppRecord& app, int n) {
    std::vector<store::ContentHitRecord> content;
    std::vector<store::ResourceHitRecord> resource;
    for (int i = 0; i < n; i++) {
      store::ContentHitRecord c;
      c.ContentGuid = app.Guid;
      c.Timestamp = std::chrono::system_clock::now();
      content.push_back(c);
      store::ResourceHitRecord r;
      r.AppId = app.Id;
      r.AppGuid = app.Guid;
      r.HitTime = std::chrono::system_clock::now();
      // Exactly the default minimum for visits; a lower version would be filtered out of requests
      // that do not give min_data_version.
      r.DataVersion = 3;
      // Records told apart by their path and start.
      r.Path = store::NullString{"/page" + std::to_string(i), true};
      resource.push_back(r);
      auto session = store::BriscaSessionStarted(*istore_, store::NullGUID{}, app.Id, app.Guid);
      ASSERT_TRUE(session);
      // Spreads the sessions a minute apart, oldest first: with n = 5 they start 5, 4, 3, 2 and 1
      // minutes ago. Sessions started in the same instant could look alike in JSON, and the page
      // comparisons would then prove little.
      const auto started = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) -
                           std::chrono::minutes(n - i);
      ASSERT_TRUE(istore_->Exec(istore_->Rebind("UPDATE brisca_app_usage SET started = ? WHERE id = ?"),
                                store::TimePoint(started), session->Id));
    }
    ASSERT_TRUE(store::InsertContentHits(*istore_, content));
    ASSERT_TRUE(store::InsertResourceHits(*istore_, resource));
  }
  json Get(const std::string& path, const store::UserRecord& as, int* status = nullptr) {
    auto r = server_->Do("GET", "/__api__/v1/instrumentation/" + path, "", {"X-Test-User: " + std::to_string(as.Id)});
    if (status) *status = r.status;
    // With exceptions turned off, a body that is not JSON gives a discarded value, which makes the
    // checks fail instead of throwing.
    return json::parse(r.body, nullptr, false);
  }
  static std::vector<std::string> GUIDs(const json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["content_guid"]);
    return out;
  }

  std::shared_ptr<store::InstrumentationStore> istore_;
  store::UserRecord admin_, pub_, viewer_;
  store::AppRecord mine_, edited_, theirs_;
};

TEST_P(UsageTest, APublisherReadsOnlyOwnedContentInRequestOrder) {
  // One, one and two hits give the administrator 4 in all and the publisher 1, so each wrong mix
  // of apps shows up as a different count.
  Hits(mine_, 1);
  Hits(edited_, 1);
  Hits(theirs_, 2);
  ServeUsage();
  const std::string m = mine_.Guid.String(), t = theirs_.Guid.String();
  // The publisher's request t|m|m counts 1: the unowned GUID is dropped and the repeated one is
  // used once.
  struct Case {
    std::string query;
    const store::UserRecord* as;
    size_t hits;
  } cases[] = {
      {"", &pub_, 1},
      {"?content_guid=" + t, &pub_, 0},
      {"?content_guid=" + edited_.Guid.String(), &pub_, 0},
      {"?content_guid=" + t + "|" + m + "|" + m, &pub_, 1},
      {"", &admin_, 4},
      {"?content_guid=" + t, &admin_, 2},
      {"?content_guid=00000000-0000-0000-0000-000000000000", &admin_, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " as " + c.as->Username);
    int status = 0;
    json hits = Get("content/hits" + c.query, *c.as, &status);
    ASSERT_EQ(status, 200) << hits;
    EXPECT_EQ(hits.size(), c.hits);
    for (const std::string path : {"content/visits", "brisca/usage"}) {
      // The paged listings answer the all-zero GUID with an error, so that row applies to
      // content/hits alone.
      if (c.query.find("00000000") != std::string::npos) continue;
      json page = Get(path + c.query, *c.as, &status);
      ASSERT_EQ(status, 200) << page;
      EXPECT_EQ(page["results"].size(), c.hits) << path;
    }
  }
  // The publisher sees a single hit, so index 0 is the one recorded for mine_.
  json hit = Get("content/hits", pub_)[0];
  EXPECT_TRUE(hit["id"].is_string());
  EXPECT_TRUE(hit["user_guid"].is_null());
  EXPECT_EQ(hit["content_guid"], mine_.Guid.String());
  json empty = Get("content/visits?content_guid=" + t, pub_);
  // Compares the exact text. ordered_json keeps the keys as they were received, so their order is
  // tested too.
  EXPECT_EQ(empty.dump(), R"({"results":[],"paging":{"cursors":{"previous":null,"next":null},"first":null,"previous":null,"next":null,"last":null}})");
}

TEST_P(UsageTest, BadQueriesAreToldBeforeTheRole) {
  ServeUsage();
  // Code 25 rows break the min or max in a parameter's tag; code 11 rows fail in the endpoint's
  // own parsing and carry its message.
  struct Case {
    std::string path;
    int code;
    std::string error;
  } cases[] = {
      {"content/hits?content_guid=x", 11, "content_guid[0] is not a valid GUID: x"},
      {"content/visits?content_guid=00000000-0000-0000-0000-000000000000", 11,
       "content_guid[0] is not a valid GUID: 00000000-0000-0000-0000-000000000000"},
      {"content/visits?limit=0", 25, ""},
      {"brisca/usage?limit=501", 25, ""},
      {"brisca/usage?min_data_version=-1", 25, ""},
      {"content/visits?first=true&last=true", 11, "first parameter cannot be used with previous, next, or last"},
      {"content/visits?last=true&next=4", 11, "last parameter cannot be used with first, previous, or next"},
      {"brisca/usage?previous=1&next=4", 11, "previous and next parameters cannot be used together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The viewer may not read usage at all, so getting the same codes as the administrator shows
    // that the query is judged before the role.
    for (const store::UserRecord* as : {&admin_, &viewer_}) {
      int status = 0;
      json j = Get(c.path, *as, &status);
      EXPECT_EQ(status, 400);
      EXPECT_EQ(j["code"], c.code) << j;
      if (!c.error.empty()) {
        EXPECT_EQ(j["error"], c.error);
      }
    }
  }
  int status = 0;
  // The upper edge of the allowed range: 500 passes where 501 was refused above. Nothing has been
  // recorded, so the page is empty.
  EXPECT_EQ(Get("brisca/usage?limit=500", admin_, &status)["results"].size(), 0u);
  EXPECT_EQ(status, 200);
  // With a valid query the viewer gets as far as the role check and is refused there.
  EXPECT_EQ(Get("content/hits", viewer_, &status)["code"], 22);
  EXPECT_EQ(status, 403);
}

TEST_P(UsageTest, PagesAreWalkedBothWaysByCursorAndLink) {
  // Five records at two per page give pages of 2, 2 and 1.
  Hits(mine_, 5);
  ServeUsage();
  for (const std::string path : {"content/visits", "brisca/usage"}) {
    SCOPED_TRACE(path);
    std::vector<std::string> seen;
    json page = Get(path + "?limit=2", pub_);
    std::vector<json> pages{page};
    // The next cursor is null on the last page, which ends the walk.
    while (page["paging"]["cursors"]["next"].is_string()) {
      const std::string next = page["paging"]["next"];
      EXPECT_NE(next.find("limit=2"), std::string::npos) << next;
      // The request used the default version, so the link has no need to repeat it.
      EXPECT_EQ(next.find("min_data_version"), std::string::npos) << next;
      page = Get(path + "?limit=2&next=" + page["paging"]["cursors"]["next"].get<std::string>(), pub_);
      pages.push_back(page);
      // Stops the walk if a cursor fails to advance; otherwise the loop could run without end.
      ASSERT_LT(pages.size(), 5u);
    }
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[2]["results"].size(), 1u);
    EXPECT_TRUE(pages[0]["paging"]["previous"].is_null());
    json back = Get(path + "?limit=2&previous=" + pages[2]["paging"]["cursors"]["previous"].get<std::string>(), pub_);
    // Going back from the third page returns the second with its records in the same order, not
    // reversed.
    EXPECT_EQ(back["results"], pages[1]["results"]);
    // The last page is the last two records.
    json last = Get(path + "?limit=2&last=true", pub_);
    // The fourth and fifth records, still ascending. This page is counted from the end, so it
    // straddles the second and third pages of the forward walk.
    EXPECT_EQ(last["results"], json::array({pages[1]["results"][1], pages[2]["results"][0]}));
    // No stored record reaches data version 7, so even the administrator gets nothing.
    json other = Get(path + "?limit=2&min_data_version=7", admin_);
    EXPECT_EQ(other["results"].size(), 0u);
    json zero = Get(path + "?limit=2&min_data_version=0", admin_);
    ASSERT_TRUE(zero["paging"]["next"].is_string()) << zero;
    // 0 differs from both defaults, 3 and 1, so the link has to spell it out.
    EXPECT_NE(zero["paging"]["next"].get<std::string>().find("min_data_version=0"), std::string::npos);
  }
}

TEST_P(UsageTest, WithoutInstrumentationAnswersEmptyToThoseAllowed) {
  // A hit does exist, so the empty replies below come from the missing store and not from a lack
  // of records.
  Hits(mine_, 1);
  ServeUsage(false);
  int status = 0;
  EXPECT_EQ(Get("content/hits", admin_, &status).dump(), "[]");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Get("content/visits", pub_, &status)["results"].size(), 0u);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Get("brisca/usage", viewer_, &status)["code"], 22);
  // The query is still parsed and refused with 11, because Setup runs before Handle looks at the
  // store.
  EXPECT_EQ(Get("content/hits?content_guid=x", pub_, &status)["code"], 11);
}

// A TEST_P body runs only for the parameters an instantiation supplies, so the fixture needs this
// line for its tests to run.
HALYARD_INSTANTIATE_BACKENDS(UsageTest);

}  // namespace
}  // namespace halyard::api::instrumentation
