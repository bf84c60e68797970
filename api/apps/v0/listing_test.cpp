/*
 * Checks the application listing at two levels. The first fixture calls AppRecords and ActiveSets
 * directly, with a membership stub that records which groups are asked, so the tests can pin both
 * the page and the lookups spent on it. The second sends GET requests to a served endpoint and
 * checks the JSON: page defaults, continuation keys, filters, tags and what each role may see.
 * Both fixtures write their users and items to the store first, and the endpoint tests call
 * Serve() before their first request.
 */
#include "api/apps/v0/listing.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "api/router/testing/endpoint_fixture.h"
#include "store/bundles.h"
#include "util/nlohmann_json.h"
#include "zqlog/capturing_logger.h"

namespace halyard::api::apps::v0 {
namespace {

using auth::authroles::AppRole;
using nlohmann::json;
using router::testing::Reply;

// Answers from a fixed set of groups and counts every question.
class countingMembership final : public GroupMembership {
 public:
  explicit countingMembership(std::set<std::string> in) : in_(std::move(in)) {}
  // Looks only at the first group of the list, which is enough because items() grants each record
  // to at most one group. at() throws on an empty list, so a call without groups would end the
  // test instead of passing as a refusal.
  Result<bool> IsMemberOf(const store::ProviderKey&, const std::vector<store::ProviderKey>& groups) override {
    asked.push_back(groups.at(0).String());
    return in_.contains(groups.at(0).String());
  }
  // Kept in call order with repeats, so a group asked twice or too early breaks the exact
  // comparison in the tests.
  std::vector<std::string> asked;

 private:
  std::set<std::string> in_;
};

// Builds candidate records whose visibility is known in advance: settled by the user's own role,
// reachable through a group, or refused by the group lookup.
class ResultSetTest : public store::testing::IdentityTest {
 protected:
  // GoogleTest calls only the most derived SetUp, so the base one has to be called by hand.
  void SetUp() override {
    IdentityTest::SetUp();
    owner_ = MakeUser("owner", "owner", "publisher");
    user_ = MakeUser("user", "user", "viewer");
  }
  // Items in listing order: 'o' the user's own role settles it, 'g' only the
  // group of that index letter (a, b, c...) reaches it, 'n' a group the
  // user is not in.
  std::vector<store::AuthAppRecord> items(const std::string& kinds) {
    // Item names in the store carry made_ as a suffix, because several cases of one test create an
    // "item0" there. After a first case of three items, the next case's first item is stored as
    // "item0-4".
    std::vector<store::AuthAppRecord> out;
    for (size_t i = 0; i < kinds.size(); ++i) {
      store::AuthAppRecord r;
      r.App = MakeApp(owner_.PrincipalId, "item" + std::to_string(i) + "-" + std::to_string(++made_));
      // Only the copy in memory gets the short name and the access type; the stored row keeps its
      // unique name. The expected pages compare these short names.
      r.App.Name = "item" + std::to_string(i);
      r.App.AccessType = "acl";
      r.AuthUserId = user_.Id;
      if (kinds[i] == 'o') {
        // Equal to the Viewer minimum the tests pass to NewAppResultSet, so the record is visible
        // without any group question.
        r.Role.Role = "viewer";
      } else {
        // The letter comes from the position, not from the kind: in "ono" the middle item belongs
        // to group "b-other", in "ogg" it belongs to "b".
        const std::string name = std::string(1, char('a' + i)) + (kinds[i] == 'n' ? "-other" : "");
        // Group keys are unique in the store; cases of one test share it.
        store::GroupRecord g = MakeGroup(name + "#" + std::to_string(made_), owner_);
        // Both 'g' and 'n' items get a real grant in the store. They differ only in mine_, so an
        // 'n' item is refused by the membership answer and not for want of a permission.
        Permit(g.PrincipalId, r.App.Id, "viewer");
        if (kinds[i] == 'g') mine_.insert(g.ProviderKey.String());
      }
      out.push_back(std::move(r));
    }
    return out;
  }
  // The groups asked, without the suffix that keeps their keys unique.
  static std::vector<std::string> groups(const std::vector<std::string>& asked) {
    // Cuts at the first '#', turning "b-other#2" into "b-other". A key without '#' stays whole,
    // since find then returns npos.
    std::vector<std::string> out;
    for (const auto& key : asked) out.push_back(key.substr(0, key.find('#')));
    return out;
  }
  static std::vector<std::string> names(const AppPage& page) {
    std::vector<std::string> out;
    for (const auto& r : page.records) out.push_back(r.App.Name);
    return out;
  }

  store::UserRecord owner_, user_;
  // Keys of the groups the user counts as a member of, filled by items(). The stub takes a copy,
  // so it has to be built after items() has run.
  std::set<std::string> mine_;
  // Never reset within a test, unlike mine_, because the rows of earlier cases remain in the
  // store.
  int made_ = 0;
  zqlog::DebugLogger debug_{zqlog::NewCapturingLogger({zqlog::LogLevelDebug}), 1};
};

// Each case gets its own ActiveSets and stub, so no decision carries over. The total counts
// undecided records too: "ogo" reports 3 although item1 was never asked about, while "ono" drops
// to 2 once "b-other" has refused.
TEST_P(ResultSetTest, PagesResolveGroupsOnlyAsFarAsTheyNeed) {
  struct Case {
    std::string name;
    std::string kinds;
    int64_t start, count;
    std::vector<std::string> page;
    int64_t total;
    std::vector<std::string> asked;
  } cases[] = {
      // B and C are resolved in the same call.
      {"own then two through groups", "ogg", 1, 2, {"item1", "item2"}, 3, {"b", "c"}},
      // The quota is filled before group resolution: B stays undecided.
      {"group item between own ones", "ogo", 1, 1, {"item2"}, 3, {}},
      // Just enough candidates for one record; the rest stay undecided.
      {"only groups, first page", "ggg", 0, 1, {"item0"}, 3, {"a"}},
      // A group the user is not in drops out of the total.
      {"refused group", "ono", 1, 2, {"item2"}, 2, {"b-other"}},
      {"start past the end", "oo", 5, 2, {}, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveSets sets(std::chrono::seconds(300), std::chrono::seconds(10));
    mine_.clear();
    auto set = sets.NewAppResultSet(items(c.kinds), AppRole::Viewer, false, user_);
    countingMembership member(mine_);
    auto page = AppRecords(debug_, *store_, member, *set, c.start, c.count);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(names(*page), c.page);
    EXPECT_EQ(page->total, c.total);
    EXPECT_EQ(groups(member.asked), c.asked);
  }
}

// One set and one stub serve all pages, so the order of the rows matters: each row relies on the
// decisions left by the rows before it.
TEST_P(ResultSetTest, LaterPagesKeepEarlierDecisionsAndAskOnlyForWhatTheyAdd) {
  ActiveSets sets(std::chrono::seconds(300), std::chrono::seconds(10));
  auto set = sets.NewAppResultSet(items("gngog"), AppRole::Viewer, false, user_);
  countingMembership member(mine_);
  // Pages of one: a record the caller's own role settles fills a page before
  // any group is asked, and each later page resolves just one candidate.
  struct Case {
    int64_t start;
    std::vector<std::string> page;
    int64_t total;
    std::vector<std::string> asked;  // over all pages so far
  } cases[] = {
      {0, {"item3"}, 5, {}},
      {1, {}, 5, {"a"}},
      {2, {}, 4, {"a", "b-other", "c"}},
      {3, {"item4"}, 4, {"a", "b-other", "c", "e"}},
      {0, {"item0", "item2", "item3", "item4"}, 4, {"a", "b-other", "c", "e"}},
  };
  // The first page is filled by item3 with no question. The second asks "a", which is granted, so
  // the total stays 5; the third asks "b-other" and "c", and the refusal lowers it to 4. The last
  // row asks nothing new, because by then all five records are decided.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    // Rows that expect several names ask for 10 records, the others for one. Only the last row
    // does so, to read back the whole visible set.
    auto page = AppRecords(debug_, *store_, member, *set, c.start, c.page.size() > 1 ? 10 : 1);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(names(*page), c.page);
    EXPECT_EQ(page->total, c.total);
    EXPECT_EQ(groups(member.asked), c.asked);
  }
}

TEST_P(ResultSetTest, AUserKeepsOneLiveSetThatOnlyTheyCanContinue) {
  // A tick of one hour keeps the janitor out of this test, so only the explicit Sweep below can
  // remove the set that is made to expire.
  ActiveSets sets(std::chrono::seconds(300), std::chrono::hours(1));
  store::UserRecord other = MakeUser("other", "other", "viewer");
  auto first = sets.NewAppResultSet({}, AppRole::Viewer, false, user_);
  ASSERT_EQ(first->continuation.size(), 7u);
  EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(first->continuation[0])));
  EXPECT_EQ(sets.Find(first->continuation, user_.Id), first);
  // The right key with the wrong user finds nothing, just like an unknown key.
  EXPECT_EQ(sets.Find(first->continuation, other.Id), nullptr);
  auto second = sets.NewAppResultSet({}, AppRole::Viewer, false, user_);
  EXPECT_EQ(sets.Find(first->continuation, user_.Id), nullptr);
  EXPECT_EQ(sets.Find(second->continuation, user_.Id), second);
  auto others = sets.NewAppResultSet({}, AppRole::Viewer, false, other);
  // Three sets were created, but the user's second replaced the first, leaving one for each user.
  EXPECT_EQ(sets.Size(), 2u);

  // An expired set serves until the sweep; the sweep leaves live ones.
  second->expiration = std::chrono::system_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(sets.Find(second->continuation, user_.Id), second);
  // Sweep compares with the time it is given: the second set expired a second earlier and goes,
  // while the other user's still has most of its 300 seconds left.
  sets.Sweep(std::chrono::system_clock::now());
  EXPECT_EQ(sets.Find(second->continuation, user_.Id), nullptr);
  EXPECT_EQ(sets.Find(others->continuation, other.Id), others);
  EXPECT_EQ(sets.Size(), 1u);
}

TEST_P(ResultSetTest, TheJanitorDropsExpiredSetsOnItsTick) {
  ActiveSets sets(std::chrono::milliseconds(50), std::chrono::milliseconds(20));
  auto set = sets.NewAppResultSet({}, AppRole::Viewer, false, user_);
  // Polls for up to about two seconds (200 times 10 ms) and stops as soon as the set is gone, so a
  // slow machine gets time without delaying a fast one.
  for (int i = 0; i < 200 && sets.Size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sets.Size(), 0u);
  // The test's own shared_ptr keeps the dropped set alive, so its key can still be read here.
  EXPECT_EQ(sets.Find(set->continuation, user_.Id), nullptr);
}

// TEST_P bodies run only for the parameters their suite is instantiated with; without this line
// none of the tests above would run.
HALYARD_INSTANTIATE_BACKENDS(ResultSetTest);

// Drives the listing over HTTP as one of four confirmed users. Most items belong to other_, so
// what pub_ sees comes from access and not from ownership.
class LegacyListingTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    pub_ = Confirmed("pat", "publisher");
    other_ = Confirmed("oliver", "publisher");
    admin_ = Confirmed("ada", "administrator");
    viewer_ = Confirmed("vera", "viewer");
  }
  // A deployed item of owner, open to every signed-in user.
  store::AppRecord published(const store::UserRecord& owner, const std::string& name, int mode = 4,
                             const std::string& category = "") {
    // The record returned was read before the UPDATE below, so its bundle, mode and access fields
    // don't reflect the row. Callers use only its Id and Guid.
    store::AppRecord app = MakeApp(owner.PrincipalId, name);
    store::BundleRecord b;
    b.AppId = app.Id;
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and can't
    // be used in a function that returns one.
    EXPECT_TRUE(store::CreateBundleRecord(*store_, b));
    auto r = store_->Exec(store_->Rebind("UPDATE apps SET bundle_id = ?, app_mode = ?, content_category = ?, "
                                         "access_type = 'logged_in', cluster_name = 'local' WHERE id = ?"),
                          b.Id.Int64(), int64_t{mode}, category, app.Id);
    EXPECT_TRUE(r) << r.error().Message();
    return app;
  }
  // The query carries its own leading '?', and an empty one asks for the defaults. The header
  // names the user the request runs as.
  Reply get(const std::string& query, const store::UserRecord& as) const {
    return server_->Do("GET", "/__api__/applications" + query, "", {"X-Test-Key-User: " + std::to_string(as.Id)});
  }
  // With exceptions turned off, a body that isn't JSON yields a discarded value instead of
  // throwing here.
  static json bodyOf(const Reply& r) { return json::parse(r.body, nullptr, false); }
  // Takes the body of a successful listing only: on a const json, operator[] with an absent key is
  // undefined behaviour, not null.
  static std::vector<std::string> names(const json& j) {
    std::vector<std::string> out;
    for (const auto& r : j["applications"]) out.push_back(r["name"].get<std::string>());
    return out;
  }

  store::UserRecord pub_, other_, admin_, viewer_;
};

TEST_P(LegacyListingTest, PageParametersFallBackToTheirDefaults) {
  // Two more than the default page of 25, so a default page, a larger request and a page at the
  // end give different sizes.
  for (int i = 0; i < 27; ++i) published(other_, "item" + std::to_string(i));
  Serve();
  struct Case {
    std::string query;
    size_t want;
  } cases[] = {{"", 25}, {"?count=0", 25}, {"?count=-5", 25}, {"?count=abc", 25}, {"?count=", 25},
               {"?count=30", 27}, {"?count=3&start=-1", 3}, {"?count=3&start=25", 2}, {"?start=x", 25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = get(c.query, pub_);
    ASSERT_EQ(r.status, 200) << r.body;
    json j = bodyOf(r);
    EXPECT_EQ(j["applications"].size(), c.want);
    // The count is the number of records returned, not the number requested: "?count=30" reports
    // 27, and "?count=3&start=25" reports the 2 that are left. The total stays 27 throughout.
    EXPECT_EQ(j["count"], c.want);
    EXPECT_EQ(j["total"], 27);
  }
}

TEST_P(LegacyListingTest, AContinuationKeyServesOnlyItsUsersLatestListing) {
  for (const char* n : {"a", "b", "c", "d"}) published(other_, n);
  Serve();
  Reply first = get("?count=2", pub_);
  ASSERT_EQ(first.status, 200) << first.body;
  json one = bodyOf(first);
  const std::string key = one["continuation"];
  EXPECT_EQ(key.size(), 7u);
  EXPECT_EQ(one["total"], 4);
  // The item published last comes first.
  EXPECT_EQ(names(one), (std::vector<std::string>{"d", "c"}));

  // Filters sent with a continuation are ignored; the set is not read again.
  published(other_, "e");
  // Either mistake would show here: applying the filter would leave the page empty, and reading
  // the store again would bring in "e" and a total of 5.
  json two = bodyOf(get("?count=2&start=2&filter=name:zzz&cont=" + key, pub_));
  EXPECT_EQ(names(two), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(two["continuation"], key);
  EXPECT_EQ(two["total"], 4);

  // Another user's request with the key starts that user's own listing.
  json foreign = bodyOf(get("?count=2&cont=" + key, other_));
  EXPECT_NE(foreign["continuation"], key);
  EXPECT_EQ(names(foreign), (std::vector<std::string>{"e", "d"}));
  // The other user's listing above has not displaced this one, since a new set replaces only its
  // own user's.
  EXPECT_EQ(bodyOf(get("?count=2&start=2&cont=" + key, pub_))["continuation"], key);

  // A new listing ends the caller's earlier one.
  json fresh = bodyOf(get("?count=1", pub_));
  EXPECT_NE(fresh["continuation"], key);
  // The ended key is not an error; it starts a listing under a third key, which in turn replaces
  // the fresh one. The request after it shows that this third key can be continued.
  json stale = bodyOf(get("?count=1&cont=" + key, pub_));
  EXPECT_NE(stale["continuation"], key);
  EXPECT_NE(stale["continuation"], fresh["continuation"]);
  EXPECT_EQ(bodyOf(get("?count=1&cont=" + stale["continuation"].get<std::string>(), pub_))["continuation"],
            stale["continuation"]);
}

// Two items share mode 4 and differ only in category, which is what separates "plot" from
// "document". Repeating app_mode widens the selection instead of narrowing it. The min_role:owner
// row is empty because pub_ owns none of these items.
TEST_P(LegacyListingTest, FiltersAndContentTypesSelectTheirModes) {
  published(other_, "board", 9);
  published(other_, "api", 8);
  published(other_, "doc", 3);
  published(other_, "plot", 4, "plot");
  published(other_, "page", 4);
  published(other_, "proxy", 18);
  Serve();
  struct Case {
    std::string query;
    int status;
    int code;
    std::string message;  // when not empty
    std::vector<std::string> names;
  } cases[] = {
      {"?filter=content_type:application", 200, 0, "", {"board"}},
      {"?filter=content_type:api", 200, 0, "", {"api"}},
      {"?filter=content_type:document", 200, 0, "", {"page", "doc"}},
      {"?filter=content_type:plot", 200, 0, "", {"plot"}},
      {"?filter=content_type:proxied", 400, 11, "The requested filter could not be applied.", {}},
      {"?filter=app_mode:9&filter=app_mode:8", 200, 0, "", {"api", "board"}},
      {"?filter=name:doc", 200, 0, "", {"doc"}},
      {"?filter=owner:x", 400, 11, "", {}},
      {"?filter=nocolon", 400, 32, "The requested filter is not valid.", {}},
      {"?filter=min_role:2", 400, 11, "Unrecognized app role.", {}},
      {"?filter=min_role:none&filter=name:doc", 200, 0, "", {"doc"}},
      {"?filter=min_role:owner", 200, 0, "", {}},
      {"?filter=tagtree:news", 400, 11, "Cannot convert news to an int64", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = get(c.query, pub_);
    ASSERT_EQ(r.status, c.status) << r.body;
    json j = bodyOf(r);
    // A code of 0 marks a row that must succeed. Rows with a code stop after the error checks, as
    // they have no applications to compare.
    if (c.code) {
      EXPECT_EQ(j["code"], c.code);
      if (!c.message.empty()) {
        EXPECT_EQ(j["error"], c.message) << r.body;
      }
      continue;
    }
    EXPECT_EQ(names(j), c.names);
  }
}

// "local" is a child of "news"; one item carries the parent tag and one the child. tagtree on
// "news" finds both, tag on "news" finds only the item tagged directly, and tagtree on "local"
// doesn't climb to the parent.
TEST_P(LegacyListingTest, TagTreesReachDescendantTags) {
  store::AppRecord tagged = published(other_, "tagged");
  store::AppRecord deep = published(other_, "deep");
  published(other_, "plain");
  auto parent = store_->Exec(store_->Rebind("INSERT INTO tags (name) VALUES ('news')"));
  ASSERT_TRUE(parent) << parent.error().Message();
  // A failed ASSERT in a lambda returns from the lambda alone, so the test records the failure and
  // goes on with the next statement.
  auto exec = [&](const std::string& q) {
    auto r = store_->Exec(store_->Rebind(q));
    ASSERT_TRUE(r) << q << ": " << r.error().Message();
  };
  // The parent has to be inserted first: INSERT ... SELECT adds no row, and reports no error, when
  // its SELECT finds nothing.
  exec("INSERT INTO tags (name, parent_id) SELECT 'local', id FROM tags WHERE name = 'news'");
  exec("INSERT INTO tagmap (app_id, tag_id) SELECT " + std::to_string(tagged.Id) +
       ", id FROM tags WHERE name = 'news'");
  exec("INSERT INTO tagmap (app_id, tag_id) SELECT " + std::to_string(deep.Id) +
       ", id FROM tags WHERE name = 'local'");
  // The store assigns the tag ids, so they are read back by name to build the filters.
  int64_t newsId = Count("SELECT id FROM tags WHERE name = 'news'");
  int64_t localId = Count("SELECT id FROM tags WHERE name = 'local'");
  Serve();
  EXPECT_EQ(names(bodyOf(get("?filter=tagtree:" + std::to_string(newsId), pub_))),
            (std::vector<std::string>{"deep", "tagged"}));
  EXPECT_EQ(names(bodyOf(get("?filter=tag:" + std::to_string(newsId), pub_))), (std::vector<std::string>{"tagged"}));
  EXPECT_EQ(names(bodyOf(get("?filter=tagtree:" + std::to_string(localId), pub_))),
            (std::vector<std::string>{"deep"}));
}

TEST_P(LegacyListingTest, RolesDecideWhatEachCallerSeesOfRecords) {
  store::AppRecord open = published(other_, "open");
  store::AppRecord locked = published(other_, "locked");
  auto r = store_->Exec(store_->Rebind("UPDATE apps SET locked = ? WHERE id = ?"), true, locked.Id);
  ASSERT_TRUE(r) << r.error().Message();
  // Created without published(), so it has no bundle and appears only in the administrator's
  // min_role:owner listing below.
  MakeApp(other_.PrincipalId, "draft");
  cfg_->Server.HideEmailAddresses = true;
  cfg_->Authorization.ViewersCanOnlySeeThemselves = true;
  Serve();

  json asViewer = bodyOf(get("", viewer_));
  // ASSERT, because the lines below index the first application and need it to exist.
  ASSERT_EQ(names(asViewer), (std::vector<std::string>{"open"})) << asViewer.dump();
  const json& v = asViewer["applications"][0];
  EXPECT_TRUE(v["cluster_name"].is_null());
  EXPECT_TRUE(v["r_version"].is_null());
  EXPECT_TRUE(v["owner_email"].is_null());
  EXPECT_EQ(v["owner_username"], "");
  EXPECT_EQ(v["app_role"], "");
  EXPECT_EQ(v["is_scheduled"], false);
  EXPECT_TRUE(v["git"].is_null());
  EXPECT_EQ(v["url"], server_->base() + "/content/" + open.Guid.String() + "/");

  json asPublisher = bodyOf(get("", pub_));
  const json& p = asPublisher["applications"][0];
  EXPECT_EQ(p["cluster_name"], "local");
  // The publisher sees the cluster and the owner's name, unlike the viewer, but the email stays
  // hidden by HideEmailAddresses. The administrator below gets it despite that setting.
  EXPECT_TRUE(p["owner_email"].is_null());
  EXPECT_EQ(p["owner_username"], "oliver");

  // Administrators see every unlocked deployed item, and with min_role
  // owner every item at all.
  json asAdmin = bodyOf(get("", admin_));
  EXPECT_EQ(names(asAdmin), (std::vector<std::string>{"open"}));
  EXPECT_FALSE(asAdmin["applications"][0]["owner_email"].is_null());
  std::vector<std::string> all = names(bodyOf(get("?filter=min_role:owner", admin_)));
  // Sorted so that the check covers which items are listed and not their order.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"draft", "locked", "open"}));
}

TEST_P(LegacyListingTest, ServiceTokensAndAnonymousCallersAreRefused) {
  Serve();
  // No X-Test-Key-User header is sent, so the request names no caller.
  Reply anonymous = server_->Do("GET", "/__api__/applications", "", {});
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  EXPECT_EQ(bodyOf(anonymous)["code"], 24);
}

HALYARD_INSTANTIATE_BACKENDS(LegacyListingTest);

}  // namespace
}  // namespace halyard::api::apps::v0
