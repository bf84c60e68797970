/*
 * Checks the scoring, folding and ordering functions on records built in memory, then runs
 * ListUsers against a store for the behaviour that depends on SQL. Person builds each record; Add
 * stores it through CreateUserRecord, and Keys reduces a listing to its provider keys so that
 * membership and order are checked together. SplitSearchTerms is tested with a callback in place
 * of the database. The clock is shared state: the filter test replaces it and the fixture's
 * TearDown clears it. The listing tests run once per backend, apart from one SQLite-only case that
 * depends on how LIKE folds letters.
 */
#include "store/user_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/identity_config.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::store {
namespace {

using ::testing::ElementsAre;
using testing::ApiCode;
using testing::ValueOf;

// Builds the record in memory only. The role, GUID, DN and times keep their defaults, so a test
// that needs one of them sets it on the result.
UserRecord Person(const std::string& key, const std::string& first, const std::string& last,
                  const std::string& username, const std::string& email = "") {
  UserRecord u;
  u.ProviderKey = ProviderKey(key);
  u.FirstName = first;
  u.LastName = last;
  u.Username = username;
  u.Email = email;
  return u;
}

TEST(UserScores, ValueAndUserScores) {
  // The division is by whole numbers: Jones has 3 bytes beyond jo, so 100 + 100/3 gives 133. With
  // 50 extra bytes the bonus is 2 and with 101 it is 0, so a prefix match does not fall below 100.
  // An empty term scores 0 although every text begins with it.
  struct Case {
    std::string value, term;
    int64_t want;
  } cases[] = {
      {"John", "jo", 150},
      {"Jones", "jo", 133},
      {"Joan", "jo", 150},
      {"Jo", "J", 200},
      {"Jones", "jon", 150},
      {"jdoe", "jo", 0},
      {" Ann ", "ANN", 1000},
      {"Ann", "", 0},
      {"", "ann", 0},
      {"a" + std::string(50, 'x'), "a", 102},
      {"a" + std::string(101, 'x'), "a", 100},
      {"Émile", "é", 125},  // lengths count bytes after lower-casing
      {"ann lee", "ann", 125},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " / " + c.term);
    EXPECT_EQ(scoreValueWithTerm(c.value, c.term), c.want);
  }
  // The best term counts, not the sum: jo alone would give 133, but jones equals the value and
  // gives 1000.
  EXPECT_EQ(scoreValueWithTerms("Jones", {"x", "jo", "jones"}), 1000);
  EXPECT_EQ(scoreValueWithTerms("Jones", {}), 0);

  // John gives 150, Jones 133 and jdoe 0; their sum is divided by one term.
  EXPECT_EQ(ScoreUserRecord({"jo"}, Person("k", "John", "Jones", "jdoe")), 283);
  EXPECT_EQ(SearchTerms("ann lee"), (std::vector<std::string>{"ann", "lee", "ann lee"}));
  // Ann and Lee each equal one term and alee begins with none, so 2000 is divided by the three
  // terms, the whole query included, and rounds down to 666.
  EXPECT_EQ(ScoreUserRecord(SearchTerms("ann lee"), Person("k", "Ann", "Lee", "alee")), 666);
  // No terms must give 0, not a division by zero.
  EXPECT_EQ(ScoreUserRecord({}, Person("k", "Ann", "Lee", "alee")), 0);
}

TEST(UserOrderings, FoldedComparisonsAndTies) {
  // Ann and ann are equal once lower-cased, so the texts themselves decide, and the capital has
  // the smaller byte.
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"ann", "ann", 0}, {"Ann", "ann", -1}, {"ann", "Ann", 1}, {"ann", "Bob", -1},
      {"Émile", "émile", -1}, {"émile", "zoe", 1},  // "é" lowers to bytes above "z"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(CompareFold(c.a, c.b), c.want);
  }

  ScoredUserRecords users;
  auto add = [&](UserRecord u, int64_t score) {
    ScoredUserRecord s;
    // Assigns only the UserRecord part of s; Score belongs to the derived type and is set
    // separately.
    static_cast<UserRecord&>(s) = std::move(u);
    s.Score = score;
    users.push_back(std::move(s));
  };
  // Added in an order unlike the expected one, so the sort has to move them. Ann in k4 settles the
  // first name before any e-mail is compared, the empty e-mail puts k5 ahead of the rest, and k1
  // and k2 differ in nothing but the provider key.
  add(Person("k5", "ann", "lee", "x"), 10);
  add(Person("k4", "Ann", "lee", "x"), 10);
  add(Person("k3", "ann", "lee", "x", "b@x"), 10);
  add(Person("k2", "ann", "lee", "x", "a@x"), 10);
  add(Person("k1", "ann", "lee", "x", "a@x"), 10);
  add(Person("k0", "zed", "", ""), 500);
  SortScoredUserRecords(users);
  std::vector<std::string> keys;
  for (const auto& u : users) keys.push_back(u.ProviderKey.String());
  // Higher score first; then names folded, exact text before the next
  // field; e-mail; provider key last.
  EXPECT_THAT(keys, ElementsAre("k0", "k4", "k5", "k1", "k2", "k3"));
}

TEST(UserOrderings, InvalidUTF8IsNeverALetterAndComparesAsItself) {
  struct Case {
    std::string in, lower;
  } cases[] = {
      {"\xC1\x81", "\xC1\x81"},              // overlong "A": not "a"
      {"\xC0\xC1\x81Z", "\xC0\xC1\x81z"},  // overlong forms beside a real letter
      {"\xE0\x81\x81", "\xE0\x81\x81"},    // three-byte overlong
      {"\xED\xA0\x80", "\xED\xA0\x80"},    // a surrogate
      {"\xC3", "\xC3"},                        // cut short
      {"ÉA\xFF", "éa\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LowerUnicode(c.in), c.lower);
  }
  // Bytes C1 81 would decode to the letter A if overlong forms were accepted.
  EXPECT_NE(CompareFold("\xC1\x81", "a"), 0);
  EXPECT_NE(CompareFold("\xC1\x81", "A"), 0);
  EXPECT_EQ(CompareFold("\xC1\x81", "\xC1\x81"), 0);
  // Read as A, the two bytes would make the value equal to ann and score 1000.
  EXPECT_EQ(scoreValueWithTerm("\xC1\x81nn", "ann"), 0);
}

TEST(UserOrderings, PrefixAwareNameOrder) {
  // All cases use the prefix an. Anna goes before Bob because only Anna has the prefix, an before
  // Anna because it is shorter, and Andy before Anna, at equal length, by text. Bob and Carl both
  // lack the prefix and fall back to text order.
  struct Case {
    std::string s1, s2;
    bool want;
  } cases[] = {
      {"an", "Anna", true}, {"Anna", "an", false}, {"Anna", "Bob", true},
      {"Bob", "Anna", false}, {"Bob", "Carl", true}, {"Andy", "Anna", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s1 + " / " + c.s2);
    EXPECT_EQ(scoredPrefix(c.s1, c.s2, "an"), c.want);
  }
}

TEST(SplitSearch, RunsEachTermMergesByKeyAndCuts) {
  std::vector<std::string> asked;
  // User a answers to both words and must be merged into one result. The third term, the whole
  // query, finds nobody but still counts in the divisor.
  UserSearchFn search = [&](const std::string& term) -> Result<std::vector<UserRecord>> {
    asked.push_back(term);
    if (term == "ann") return std::vector<UserRecord>{Person("a", "Ann", "Lee", "alee"), Person("b", "Anne", "", "")};
    if (term == "lee") return std::vector<UserRecord>{Person("a", "Ann", "Lee", "alee"), Person("c", "", "Lee", "")};
    return std::vector<UserRecord>{};
  };
  auto all = ValueOf(SplitSearchTerms("ann lee", search, 0));
  EXPECT_THAT(asked, ElementsAre("ann", "lee", "ann lee"));
  // Four records came back for three provider keys, and a limit of 0 keeps all three users.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ProviderKey.String(), "a");
  EXPECT_EQ(all[0].Score, 666);
  auto top = ValueOf(SplitSearchTerms("ann lee", search, 1));
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].ProviderKey.String(), "a");

  asked.clear();
  // A query of blanks has no terms, so the callback must not run.
  EXPECT_TRUE(ValueOf(SplitSearchTerms("  ", search, 5)).empty());
  EXPECT_TRUE(asked.empty());

  // The term x succeeds before y fails; the user it found must not come back as a partial result.
  Error boom = errors::New("boom");
  auto failed = SplitSearchTerms("x y", [&](const std::string& term) -> Result<std::vector<UserRecord>> {
    if (term == "y") return Unexpected(boom);
    return std::vector<UserRecord>{Person("x", "x", "", "")};
  }, 5);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), boom));
}

class ListUsersTest : public testing::IdentityTest {
 protected:
  // Clears the test clock even for tests that did not set it, so a time fixed by one test does not
  // reach the next.
  void TearDown() override {
    SetIdentityClockForTesting(nullptr);
    IdentityTest::TearDown();
  }
  // Takes the record by value and returns it as CreateUserRecord filled it, so the caller can go
  // on with its Id. An empty username is replaced by the provider key, which gives each user a
  // name of its own.
  UserRecord Add(UserRecord u) {
    if (u.Username.empty()) u.Username = u.ProviderKey.String();
    EXPECT_TRUE(CreateUserRecord(*store_, u));
    return u;
  }
  static std::vector<std::string> Keys(const ScoredUserRecords& users) {
    std::vector<std::string> keys;
    for (const auto& u : users) keys.push_back(u.ProviderKey.String());
    return keys;
  }
  Result<UserListing> List(const filter::EntityFilters& filters, std::string_view query, bool remote,
                           paging::OffsetParams params) {
    return ListUsers(*store_, filters, query, remote, params);
  }
};

TEST_P(ListUsersTest, PagesInNameOrderWithoutAQuery) {
  for (const char* first : {"Eve", "bob", "Dan", "alice", "carl"}) Add(Person(std::string("k-") + first, first, "", ""));
  // The parameters are page number, page size and ascending. Folded, the order is alice, bob,
  // carl, Dan, Eve, so page 2 holds carl and Dan; by plain bytes the capitals would lead and page
  // 2 would hold alice and bob.
  auto page = ValueOf(List({}, "", false, {2, 2, true}));
  EXPECT_THAT(Keys(page.Users), ElementsAre("k-carl", "k-Dan"));
  EXPECT_EQ(page.Info, (paging::OffsetInfo{2, 5}));
  auto desc = ValueOf(List({}, "", false, {1, 2, false}));
  EXPECT_THAT(Keys(desc.Users), ElementsAre("k-Eve", "k-Dan"));
  auto bad = List({}, "", false, {0, 2, true});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "PageNumber cannot be less than 1");
}

TEST_P(ListUsersTest, BlankQueriesAndRemoteMergesTakeTheSearchPath) {
  for (const char* first : {"Eve", "bob", "Dan"}) Add(Person(std::string("k-") + first, first, "", ""));
  // A query of blanks is not an empty query, and includeRemote alone is enough to leave the paged
  // path.
  for (auto [query, remote] : {std::pair{"   ", false}, std::pair{"", true}}) {
    SCOPED_TRACE(remote);
    auto listing = ValueOf(List({}, query, remote, {3, 2, false}));
    // The page number and direction asked for are ignored.
    EXPECT_EQ(listing.Info, (paging::OffsetInfo{1, 2}));
    ASSERT_EQ(listing.Users.size(), 2u);
    EXPECT_EQ(listing.Users[0].Score, 0);
    EXPECT_LT(CompareUserRecords(listing.Users[0], listing.Users[1]), 0);
  }
}

TEST_P(ListUsersTest, SearchScoresNamePrefixesAndExactKeys) {
  // For jo, k1 scores 150 + 133 = 283, k2 gets 125 for Joanna, and k3 gets 1000 because its
  // username is the whole term.
  Add(Person("k1", "John", "Jones", "jdoe"));
  Add(Person("k2", "Joanna", "Smith", "js"));
  Add(Person("k3", "Mary", "Major", "jo"));
  Add(Person("jo", "Zed", "Zed", "zed"));
  UserRecord dn = Person("k5", "Xi", "Xu", "xx");
  dn.DN = NullString{"jo", true};
  Add(dn);
  Add(Person("k6", "Bob", "Brown", "bb"));
  auto listing = ValueOf(List({}, "jo", false, {1, 10, true}));
  // Exact key and DN matches score 0 and come last by name.
  EXPECT_THAT(Keys(listing.Users), ElementsAre("k3", "k1", "k2", "k5", "jo"));
  EXPECT_EQ(listing.Users[0].Score, 1000);
  EXPECT_EQ(listing.Users[1].Score, 283);
  EXPECT_EQ(listing.Info, (paging::OffsetInfo{1, 5}));

  // Letter case matters to the exact key and DN tests only.
  EXPECT_THAT(Keys(ValueOf(List({}, "JO", false, {1, 10, true})).Users), ElementsAre("k3", "k1", "k2"));

  // The cut must keep the best score, although Mary comes after Joanna and John by name.
  auto cut = ValueOf(List({}, "jo", false, {1, 2, true}));
  EXPECT_EQ(cut.Users.size(), 2u);
  EXPECT_EQ(cut.Users[0].ProviderKey.String(), "k3");
}

TEST_P(ListUsersTest, SearchWordsAreLiteralPatterns) {
  // Taken as LIKE wildcards, the underscore would also find axb and the percent sign would also
  // find 500. The user with key a_ is found by its exact key, scores 0 and so follows k1.
  Add(Person("k1", "", "", "a_b"));
  Add(Person("k2", "", "", "axb"));
  Add(Person("k3", "", "", "50%off"));
  Add(Person("k4", "", "", "500"));
  Add(Person("a_", "", "", "zzz"));
  EXPECT_THAT(Keys(ValueOf(List({}, "a_", false, {1, 10, true})).Users), ElementsAre("k1", "a_"));
  EXPECT_THAT(Keys(ValueOf(List({}, "50%", false, {1, 10, true})).Users), ElementsAre("k3"));
}

TEST_P(ListUsersTest, FiltersNarrowBothPaths) {
  TimePoint now = TimePoint(std::chrono::seconds(1'800'000'000));
  // Stores a user whose first name is its key, so name order is key order. The role goes in by an
  // update, and the activity time is stamped by fixing the clock at the wanted moment before
  // MarkUserActivity.
  auto at = [&](const std::string& key, const std::string& role, std::optional<std::chrono::hours> ago, bool locked) {
    UserRecord u = Add(Person(key, key, "", key));
    u.UserRole = role;
    EXPECT_TRUE(UpdateUserRecord(*store_, u));
    if (ago) {
      SetIdentityClockForTesting([t = now - *ago] { return t; });
      EXPECT_TRUE(MarkUserActivity(*store_, u.Id));
    }
    if (locked) {
      EXPECT_TRUE(ChangeUserLock(*store_, u.Id, true));
    }
  };
  at("fresh", "viewer", std::chrono::hours(24), false);
  at("stale", "publisher", std::chrono::hours(24 * 400), false);
  at("never", "viewer", std::nullopt, false);
  at("locked", "administrator", std::nullopt, true);
  // The clock goes back to now before listing: fresh was then active a day ago and stale 400 days
  // ago.
  SetIdentityClockForTesting([now] { return now; });

  using filter::EntityFilter;
  using filter::EntityFilters;
  // Values within one filter are alternatives, separate filters must all hold, and the flag at the
  // end negates a filter. A user with no recorded activity counts as inactive, which is why never
  // is found beside stale.
  struct Case {
    std::string name;
    EntityFilters filters;
    std::vector<std::string> want;
  } cases[] = {
      {"role", {EntityFilter{"user_role", {std::string("viewer")}, false}}, {"fresh", "never"}},
      {"not role", {EntityFilter{"user_role", {std::string("viewer")}, true}}, {"locked", "stale"}},
      {"roles", {EntityFilter{"user_role", {std::string("viewer"), std::string("publisher")}, false}},
       {"fresh", "never", "stale"}},
      {"locked or inactive", {EntityFilter{"status", {std::string("locked"), std::string("inactive")}, false}},
       {"locked", "never", "stale"}},
      {"neither", {EntityFilter{"status", {std::string("locked"), std::string("inactive")}, true}}, {"fresh"}},
      {"inactive viewers",
       {EntityFilter{"status", {std::string("inactive")}, false}, EntityFilter{"user_role", {std::string("viewer")}, false}},
       {"never"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Keys(ValueOf(List(c.filters, "", false, {1, 10, true})).Users), c.want);
    // The blank query sends the same filters down the search path, which must select as many
    // users.
    auto searched = ValueOf(List(c.filters, "   ", false, {1, 10, true}));
    EXPECT_EQ(searched.Users.size(), c.want.size());
  }

  // The password is refused as a filter field although users has such a column; a status value the
  // filter does not know is refused with the same code.
  auto unknown = List({EntityFilter{"password", {std::string("x")}, false}}, "", false, {1, 10, true});
  EXPECT_EQ(ApiCode(unknown), 11);
  auto noStatus = List({EntityFilter{"status", {std::string("happy")}, false}}, "", false, {1, 10, true});
  EXPECT_EQ(ApiCode(noStatus), 11);
}

HALYARD_INSTANTIATE_BACKENDS(ListUsersTest);

// A class of its own, so that its tests can be instantiated for SQLite alone.
class SqliteListUsersTest : public ListUsersTest {};

TEST_P(SqliteListUsersTest, NonAsciiCapitalsDoNotFold) {
  Add(Person("k1", "Émile", "", "em"));
  // LIKE folds ASCII letters only.
  EXPECT_TRUE(ValueOf(List({}, "émi", false, {1, 10, true})).Users.empty());
  // Typed with the stored capital, the prefix matches without any folding.
  EXPECT_EQ(ValueOf(List({}, "Émi", false, {1, 10, true})).Users.size(), 1u);
}

HALYARD_INSTANTIATE_SQLITE_ONLY(SqliteListUsersTest);

}  // namespace
}  // namespace halyard::store
