/*
 * Checks the path rules as plain function calls and the stored vanities through a parameterised
 * fixture that supplies the store, the items and a user. Fixture tests mostly seed rows with the
 * Store helper, which goes straight to CreateVanityRecord, and then read them through the conflict
 * lookup, the request lookup or the record readers. Failures are told apart by API code, so a
 * refusal for the wrong reason fails too. Several tests are one sequence over the same rows, where
 * a refused write must leave nothing behind for the later steps to hold, so their steps can't be
 * reordered freely.
 */
#include "store/vanities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "store/app_roles.h"
#include "store/content_config.h"
#include "store/testing/content_test_fixture.h"

namespace halyard::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(VanityPathRulesTest, ValidationNormalisesAndGivesTheReasons) {
  struct Case {
    std::string path;
    std::string normalised;
    std::string reason;  // "" when allowed
  } cases[] = {
      {"sales", "/sales/", ""},
      {"", "/", "Vanity URL may not be '/'."},
      {"/", "/", "Vanity URL may not be '/'."},
      {"/Apps/x", "/Apps/x/", "Vanity URL may not begin with '/apps/'."},
      {"/appsx/", "/appsx/", ""},
      {"/favicon.icons/", "/favicon.icons/", "Vanity URL may not begin with '/favicon.ico'."},
      {"/__x/", "/__x/", "Vanity URL may not begin with '/__'."},
      {"/x/__y/", "/x/__y/", "Vanity URL may not contain '/__'."},
      {"/a b/", "/a b/", "Vanity URL may include only alphanumeric characters, hyphens, underscores, and slashes."},
      {"/a.b/", "/a.b/", "Vanity URL may include only alphanumeric characters, hyphens, underscores, and slashes."},
      {"/caf\xc3\xa9/", "/caf\xc3\xa9/",
       "Vanity URL may include only alphanumeric characters, hyphens, underscores, and slashes."},
      {"/'; DROP TABLE apps; --/", "/'; DROP TABLE apps; --/",
       "Vanity URL may include only alphanumeric characters, hyphens, underscores, and slashes."},
      {"/Sales-2024/q_1/", "/Sales-2024/q_1/", ""},
      {"/content/x", "/content/x/", "Vanity URL may not begin with '/content/'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [normalised, status] = ValidateVanityPath(c.path);
    // Compared before the status is looked at, because the normalised path comes back for refused
    // input as well: "" gives "/" together with error 52.
    EXPECT_EQ(normalised, c.normalised);
    if (c.reason.empty()) {
      EXPECT_TRUE(status);
    } else {
      // Has to stop the test when the status is a success, since the next lines read its error.
      ASSERT_FALSE(status);
      EXPECT_EQ(testing::ApiCode(status.error()), 52);
      EXPECT_EQ(status.error().Message(), c.reason);
    }
  }
  // One slash, 1022 letters and one slash make exactly 1024 bytes, the longest path allowed.
  // Appending "b" gives 1025 bytes even before a trailing slash is added, so the second call is
  // over the limit on either count.
  const std::string longest = "/" + std::string(kMaxVanityPathBytes - 2, 'a') + "/";
  EXPECT_TRUE(ValidateVanityPath(longest).second);
  auto tooLong = ValidateVanityPath(longest + "b");
  ASSERT_FALSE(tooLong.second);
  EXPECT_EQ(tooLong.second.error().Message(), "Vanity path is not permitted.");
}

TEST(VanityPathRulesTest, ACustomDashboardPathReservesItsFirstSegment) {
  // The source is shared by the whole process, so it must be put back before the test ends. The
  // checks in between use EXPECT, which carries on after a failure, so the reset below is still
  // reached.
  SetContentSettingsSource([] {
    ContentSettings s;
    s.DashboardPath = "/Portal/admin";
    return s;
  });
  // Only the first segment of "/Portal/admin" is reserved, and the reason gives it in lower case.
  EXPECT_EQ(IsVanityValidPath("/portal/x/").value_or(""), "Vanity URL may not begin with '/portal/'.");
  EXPECT_EQ(IsVanityValidPath("/PORTAL").value_or(""), "Vanity URL may not begin with '/portal/'.");
  // The reserved prefix ends at a segment boundary: "/portal" above is refused without its
  // trailing slash, while "/portals/" merely starts with the same letters and is allowed.
  EXPECT_FALSE(IsVanityValidPath("/portals/"));
  SetContentSettingsSource(nullptr);
  // The settings are read on each call, so "/portal/" is free again as soon as the source is
  // reset, and the default "/halyard/" is reserved.
  EXPECT_FALSE(IsVanityValidPath("/portal/x/"));
  EXPECT_EQ(IsVanityValidPath("/halyard/x").value_or(""), "Vanity URL may not begin with '/halyard/'.");
}

TEST(VanityPathRulesTest, PrefixesGrowSegmentBySegment) {
  std::string joined;
  // The views point into joined, and the next call rewrites that string. Each result is therefore
  // checked before joined is used again.
  EXPECT_THAT(BuildVanityPathPrefixes("/sales/q1/report.html", joined),
              ElementsAre("/sales/", "/sales/q1/", "/sales/q1/report.html/"));
  EXPECT_THAT(BuildVanityPathPrefixes("//a//b/", joined), ElementsAre("/a/", "/a/b/"));
  EXPECT_THAT(BuildVanityPathPrefixes("/", joined), IsEmpty());
  EXPECT_THAT(BuildVanityPathPrefixes("", joined), IsEmpty());
}

TEST(VanityPathRulesTest, PrefixesOfAPathOfManySegmentsShareOneString) {
  // The path is 300000 bytes long. Separate strings for its prefixes would take 4 + 7 + ... +
  // 300001 bytes, about 15 GB, whereas views into joined need only its 300001 bytes plus the
  // vector.
  std::string path;
  for (int i = 0; i < 100000; ++i) path += "/ab";
  std::string joined;
  auto prefixes = BuildVanityPathPrefixes(path, joined);
  ASSERT_EQ(prefixes.size(), 100000u);
  EXPECT_EQ(joined, path + "/");
  EXPECT_EQ(prefixes.front(), "/ab/");
  EXPECT_EQ(prefixes.back(), joined);
  for (std::string_view p : {prefixes.front(), prefixes[500], prefixes.back()}) {
    // Equal start addresses show that the prefixes are views of one string which differ only in
    // length, not copies with equal text.
    EXPECT_EQ(p.data(), joined.data());
  }
}

class VanitiesTest : public testing::ContentTest {
 protected:
  // Inserts without calling ValidateVanityPath, so callers pass the path already normalised. The
  // returned record has the Id and Created of the stored row, because CreateVanityRecord reads it
  // back into v.
  VanityRecord Store(const AppRecord& app, const std::string& path) {
    VanityRecord v;
    v.AppId = app.Id;
    v.AppGuid = app.Guid;
    v.PathPrefix = path;
    Status s = CreateVanityRecord(*store_, v);
    EXPECT_TRUE(s) << s.error().Message();
    return v;
  }
  // Keeps the order in which the lookup returned the rows, and the callers compare it: for "/" the
  // expected list has "/sales/" before "/abc/q1/", the order of insertion and not of the alphabet.
  std::vector<std::string> Conflicts(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& v : testing::ValueOf(GetConflictingVanitiesByPathPrefix(*store_, path))) {
      out.push_back(v.PathPrefix);
    }
    return out;
  }
};

// Paths conflict when one equals or contains the other by whole segments. "/sales/q1/" lies below
// the stored "/sales/" and "/abc/" lies above "/abc/q1/", but "/salesforce/" is neither, since the
// trailing slash is part of the comparison.
TEST_P(VanitiesTest, ConflictsNestEitherWayIgnoringCase) {
  AppRecord a = NewApp("a"), b = NewApp("b");
  Store(a, "/sales/");
  Store(b, "/abc/q1/");
  struct Case {
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {"/sales/q1/", {"/sales/"}},    {"/SALES/", {"/sales/"}},        {"/salesforce/", {}}, {"/abc/", {"/abc/q1/"}},
      {"/a_c/", {"/abc/q1/"}},        {"/ABC/Q1/more/", {"/abc/q1/"}}, {"/%/", {}},          {"/sales\\/", {}},
      {"/", {"/sales/", "/abc/q1/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Conflicts(c.path), c.want);
  }
  auto list = testing::ValueOf(GetConflictingVanitiesByPathPrefix(*store_, "/sales/x/"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].AppGuid, a.Guid);
}

TEST_P(VanitiesTest, RequestLookupMatchesCaseExactly) {
  AppRecord a = NewApp("a");
  VanityRecord v = Store(a, "/sales/");
  auto found = testing::ValueOf(GetAppRecordByVanityPathPrefix(*store_, "/sales/q1/report.html"));
  EXPECT_EQ(found.App.Id, a.Id);
  EXPECT_EQ(found.App.Guid, a.Guid);
  EXPECT_EQ(found.VanityId, v.Id);
  EXPECT_EQ(found.VanityPathPrefix, "/sales/");
  // The same spelling would count as a conflict when assigning a path, but a request for it isn't
  // served.
  EXPECT_EQ(testing::ApiCode(GetAppRecordByVanityPathPrefix(*store_, "/Sales/")), 4);
  EXPECT_EQ(testing::ApiCode(GetAppRecordByVanityPathPrefix(*store_, "/")), 4);
  EXPECT_EQ(testing::ApiCode(GetAppRecordByVanityPathPrefix(*store_, "/other/")), 4);
}

TEST_P(VanitiesTest, PathsOfManySegmentsLookOnlyAsDeepAsTheLongestStoredVanity) {
  // Appends n segments "/a" and a closing slash. A head that already ends in "/" yields an empty
  // segment at the join, which the lookup has to drop: segments(deep, 200000) must still find
  // deep.
  auto segments = [](std::string head, int n) {
    for (int i = 0; i < n; ++i) head += "/a";
    return head + "/";
  };
  // Run while no vanity is stored, so there is no longest path yet to bound the depth of the
  // search.
  EXPECT_EQ(testing::ApiCode(GetAppRecordByVanityPathPrefix(*store_, segments("", 200000))), 4);
  AppRecord a = NewApp("a"), b = NewApp("b");
  const std::string deep = segments("/deep", 19);  // 20 segments, past the unbounded lookup
  Store(a, deep);
  Store(b, "/x/y/");
  struct Case {
    std::string path;
    int64_t want;  // the item found, 0 for none
  } cases[] = {
      {segments("/x/y", 200000), b.Id},
      {deep + "b/c/d", a.Id},
      {segments(deep, 200000), a.Id},
      {segments("/deep", 18) + "b" + segments("", 200000), 0},
      {segments("/x", 200000), 0},
  };
  // The two misses are near ones. The fourth path equals deep for 19 segments and has "b" as its
  // twentieth, and the last shares only "/x/" with "/x/y/", so a match on part of a stored path
  // would show up here.
  for (const auto& c : cases) {
    // The longest paths exceed 400000 bytes, so the trace shows just the start.
    SCOPED_TRACE(c.path.substr(0, 60));
    auto found = GetAppRecordByVanityPathPrefix(*store_, c.path);
    if (c.want == 0) {
      EXPECT_EQ(testing::ApiCode(found), 4);
    } else {
      ASSERT_TRUE(found) << found.error().Message();
      EXPECT_EQ(found->App.Id, c.want);
    }
  }
  EXPECT_EQ(Conflicts(segments("/x/y", 20000)), std::vector<std::string>{"/x/y/"});
  EXPECT_EQ(Conflicts(segments(deep, 100)), std::vector<std::string>{deep});
}

TEST_P(VanitiesTest, RecordsAreReadChangedAndRemoved) {
  AppRecord a = NewApp("a"), b = NewApp("b");
  VanityRecord v = Store(a, "/one/");
  EXPECT_GT(v.Id, 0);
  EXPECT_GT(v.Created.time_since_epoch().count(), 0);
  VanityRecord byId = testing::ValueOf(GetVanityById(*store_, v.Id));
  EXPECT_EQ(byId.AppGuid, a.Guid);
  EXPECT_EQ(byId.PathPrefix, "/one/");
  EXPECT_EQ(testing::ValueOf(GetVanityByAppId(*store_, a.Id)).Id, v.Id);
  EXPECT_EQ(testing::ApiCode(GetVanityByAppId(*store_, b.Id)), 4);
  EXPECT_EQ(testing::ApiCode(GetVanityById(*store_, v.Id + 100)), 4);

  // Paths and items are unique, whatever the letter case.
  VanityRecord dup;
  dup.AppId = b.Id;
  dup.PathPrefix = "/ONE/";
  EXPECT_EQ(testing::ApiCode(CreateVanityRecord(*store_, dup)), 51);
  VanityRecord second;
  second.AppId = a.Id;
  second.PathPrefix = "/two/";
  // "/two/" is free here; the refusal comes from item a already having a vanity. As nothing was
  // stored, item b can take that path next.
  EXPECT_EQ(testing::ApiCode(CreateVanityRecord(*store_, second)), 51);

  VanityRecord w = Store(b, "/two/");
  w.PathPrefix = "/One/";
  // Differs from "/one/" by case alone. The refused update leaves the row at "/two/", which the
  // check on named[0] below relies on, though w itself now says "/One/".
  EXPECT_EQ(testing::ApiCode(UpdateVanityRecord(*store_, w)), 51);
  auto list = testing::ValueOf(ListVanities(*store_));
  ASSERT_EQ(list.size(), 2u);
  for (const auto& x : list) EXPECT_EQ(x.AppGuid, x.AppId == a.Id ? a.Guid : b.Guid);
  // Only the named items' rows; an item without a vanity has none.
  const AppRecord bare = NewApp("bare");
  auto named = testing::ValueOf(ListVanitiesByAppIds(*store_, {b.Id, bare.Id}));
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].AppId, b.Id);
  EXPECT_EQ(named[0].PathPrefix, "/two/");
  EXPECT_TRUE(testing::ValueOf(ListVanitiesByAppIds(*store_, {})).empty());
  // The ids run upwards from the one after bare, the newest item, so they match no vanity until
  // the last is replaced by b's. With the real id at the end, a list that was cut short would
  // return no row.
  std::vector<int64_t> many(70000);
  std::iota(many.begin(), many.end(), bare.Id + 1);
  many.back() = b.Id;
  EXPECT_EQ(testing::ValueOf(ListVanitiesByAppIds(*store_, many)).size(), 1u) << "past the bounds on parameters";
  // The list holds the vanities of a and b; ignoring a leaves one item.
  EXPECT_THAT(testing::ValueOf(RetrieveAppForVanityRecord(*store_, list, a.Id)).size(), 1u);

  ASSERT_TRUE(RemoveVanityRecord(*store_, v.Id));
  EXPECT_EQ(testing::ApiCode(RemoveVanityRecord(*store_, v.Id)), 17);
  v.PathPrefix = "/gone/";
  // The path is free, so the code is 18 for the missing row and not 51.
  EXPECT_EQ(testing::ApiCode(UpdateVanityRecord(*store_, v)), 18);
}

TEST_P(VanitiesTest, UpdateAvailabilityIgnoresTheRecordItself) {
  AppRecord a = NewApp("a"), b = NewApp("b");
  VanityRecord v = Store(a, "/one/");
  Store(b, "/two/");
  // The stored row has the very path being asked about, so it must be left out of both the verdict
  // and the list.
  auto same = testing::ValueOf(IsVanityUpdateAvailable(*store_, v));
  EXPECT_TRUE(same.Available);
  EXPECT_THAT(same.Conflicts, IsEmpty());
  // Changed in memory only. The path now lies below b's "/two/", and b's row is the one reported.
  v.PathPrefix = "/two/x/";
  auto taken = testing::ValueOf(IsVanityUpdateAvailable(*store_, v));
  EXPECT_FALSE(taken.Available);
  ASSERT_EQ(taken.Conflicts.size(), 1u);
  EXPECT_EQ(taken.Conflicts[0].AppId, b.Id);
}

TEST_P(VanitiesTest, SetVanityCreatesMovesAndTakesOverWithForce) {
  UserRecord alice = MakeUser("alice");
  AppRecord mine = NewApp("mine"), theirs = NewApp("theirs");
  VanityRecord created = testing::ValueOf(SetVanityForApp(*store_, mine, "old", owner_, false));
  EXPECT_EQ(created.PathPrefix, "/old/");
  VanityRecord moved = testing::ValueOf(SetVanityForApp(*store_, mine, "/new/", owner_, false));
  // A move keeps the row and its Id. The recasing below does too: "/new/" matches "/NEW/" ignoring
  // case, but it is the item's own row and so no obstacle.
  EXPECT_EQ(moved.Id, created.Id);
  EXPECT_EQ(moved.PathPrefix, "/new/");
  VanityRecord recased = testing::ValueOf(SetVanityForApp(*store_, mine, "/NEW/", owner_, false));
  EXPECT_EQ(recased.Id, created.Id);
  EXPECT_EQ(recased.PathPrefix, "/NEW/");

  VanityRecord held = testing::ValueOf(SetVanityForApp(*store_, theirs, "/held/", owner_, false));
  EXPECT_EQ(testing::ApiCode(SetVanityForApp(*store_, mine, "/held/", owner_, false)), 51);
  // Force covers only the exact path of another item. "/held/x/" is nested below it, so it stays
  // refused even for the owner.
  EXPECT_EQ(testing::ApiCode(SetVanityForApp(*store_, mine, "/held/x/", owner_, true)), 51);
  // Force needs the caller to own the other item.
  EXPECT_EQ(testing::ApiCode(SetVanityForApp(*store_, mine, "/held/", alice, true)), 51);
  EXPECT_EQ(testing::ApiCode(SetVanityForApp(*store_, mine, "/apps/", owner_, true)), 52);

  // Matches "/held/" ignoring case, so the takeover applies. The existing row changes item but
  // keeps its Id and its stored spelling, which is why the last lookup asks for "/held/". An item
  // can have one vanity, so the former row of mine has to go.
  VanityRecord taken = testing::ValueOf(SetVanityForApp(*store_, mine, "/HELD/", owner_, true));
  EXPECT_EQ(taken.Id, held.Id);
  EXPECT_EQ(taken.AppId, mine.Id);
  EXPECT_EQ(taken.PathPrefix, "/held/");
  EXPECT_EQ(testing::ApiCode(GetVanityById(*store_, created.Id)), 4);
  EXPECT_EQ(testing::ApiCode(GetVanityByAppId(*store_, theirs.Id)), 4);
  EXPECT_EQ(testing::ValueOf(GetAppRecordByVanityPathPrefix(*store_, "/held/")).App.Id, mine.Id);
}

TEST_P(VanitiesTest, PermittedCreateAndUpdateReportTheHolders) {
  AppRecord a = NewApp("a"), b = NewApp("b");
  VanityRecord v;
  v.AppId = a.Id;
  v.PathPrefix = "sales";
  auto ok = testing::ValueOf(CreateVanityForAppIfPermitted(*store_, v));
  EXPECT_TRUE(ok.Permitted);
  EXPECT_EQ(v.PathPrefix, "/sales/");
  EXPECT_GT(v.Id, 0);

  VanityRecord w;
  w.AppId = b.Id;
  w.PathPrefix = "sales/east";
  auto refused = testing::ValueOf(CreateVanityForAppIfPermitted(*store_, w));
  // A conflict is a successful result with Permitted false and the holders listed, unlike
  // SetVanityForApp, which returns error 51. An invalid path, as in the next case, is still an
  // error.
  EXPECT_FALSE(refused.Permitted);
  ASSERT_EQ(refused.Conflicting.size(), 1u);
  EXPECT_EQ(refused.Conflicting[0].Id, a.Id);
  EXPECT_EQ(w.PathPrefix, "/sales/east/");

  VanityRecord bad;
  bad.AppId = b.Id;
  bad.PathPrefix = "a b";
  EXPECT_EQ(testing::ApiCode(CreateVanityForAppIfPermitted(*store_, bad)), 52);
  EXPECT_EQ(bad.PathPrefix, "/a b/");

  // Lies below the record's own stored "/sales/", which doesn't count against it.
  v.PathPrefix = "/sales/west";
  auto self = testing::ValueOf(UpdateVanityForAppIfPermitted(*store_, v));
  EXPECT_TRUE(self.Permitted);
  EXPECT_EQ(testing::ValueOf(GetVanityById(*store_, v.Id)).PathPrefix, "/sales/west/");
}

TEST_P(VanitiesTest, RacingAssignmentsOfOnePathStoreItOnce) {
  constexpr int kItems = 6;
  std::vector<AppRecord> apps;
  for (int i = 0; i < kItems; ++i) apps.push_back(NewApp("app" + std::to_string(i)));
  // Sized before the threads start, so each thread writes its own element without a lock and the
  // vector never reallocates. The results are read only after every join.
  std::vector<Status> results(kItems, Ok());
  std::vector<std::thread> threads;
  for (int i = 0; i < kItems; ++i) {
    threads.emplace_back([&, i] {
      // The two spellings nest but aren't equal even ignoring case, so a unique index on the path
      // can't keep them apart. The nesting check itself has to hold between concurrent
      // transactions for a single row to remain.
      auto r = SetVanityForApp(*store_, apps[i], i % 2 == 0 ? "/race/" : "/RACE/x/", owner_, false);
      results[i] = r ? Ok() : Status(Unexpected(r.error()));
    });
  }
  for (auto& t : threads) t.join();
  int won = 0;
  for (const auto& r : results) {
    if (r) {
      ++won;
    } else {
      // Losing the race must look like any taken path, not like a database error.
      EXPECT_EQ(testing::ApiCode(r.error()), 51) << r.error().Message();
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM vanities"), 1);
}

HALYARD_INSTANTIATE_BACKENDS(VanitiesTest);

}  // namespace
}  // namespace halyard::store
