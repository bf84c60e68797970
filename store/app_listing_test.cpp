/*
 * Checks the listings on the instantiated back ends: search matching, binding of values, filters,
 * a user's default view, and the choice and order of listings. Item builds the content, owned by
 * the fixture's owner unless a test reassigns it to alice_. Names reduces a result to sorted
 * names, so most tests compare which items appear, and the last test looks at ids to check their
 * order.
 */
#include "store/app_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "store/app_roles.h"
#include "store/tags.h"
#include "store/testing/content_test_fixture.h"
#include "store/testing/counting_runner.h"

namespace halyard::store {
namespace {

using filter::EntityFilter;
using filter::EntityFilters;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class AppListingTest : public testing::ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    alice_ = MakeUser("alice", "alice");
  }
  // A deployed item unless told otherwise.
  AppRecord Item(const std::string& name, const std::string& title = "", bool deployed = true,
                 const std::string& access = "acl", bool locked = false) {
    // The row has to exist before its bundle, which needs the item's id; the remaining fields
    // follow in one update.
    AppRecord app = NewApp(name);
    if (!title.empty()) app.Title = NullString{title, true};
    app.AccessType = access;
    app.Locked = locked;
    if (deployed) app.BundleId = NullInt64{NewBundle(app.Id).Id.Int64(), true};
    EXPECT_TRUE(UpdateAppRecord(*store_, app));
    return app;
  }
  static std::vector<std::string> Names(const Result<std::vector<AuthAppRecord>>& r) {
    std::vector<std::string> out;
    if (!r) {
      // An error is reported here, so a case that expects no names cannot pass because its listing
      // failed.
      ADD_FAILURE() << r.error().Message();
      return out;
    }
    for (const auto& a : *r) out.push_back(a.App.Name);
    // Sorted, so expected lists are written alphabetically whatever order the listing has.
    std::sort(out.begin(), out.end());
    return out;
  }
  UserRecord alice_;
};

TEST_P(AppListingTest, SearchMatchesWordStartsWithLiteralWildcards) {
  Item("a_b");
  // Counterpart of "a_b": it would be found too if the underscore in the term acted as a wildcard.
  Item("axb");
  Item("pre-x");
  Item("box");
  Item("rate", "The x-ray");
  Item("p50", "50% done");
  // Counterpart of "50% done": an unescaped "50%" would match "500 done" as well.
  Item("p500", "500 done");
  Item("back\\slash");
  // A term counts at the start of a name or title, or after a separator. "x" finds "pre-x" behind
  // the hyphen and "The x-ray" behind the space, but not "axb" or "box". "owner" finds everything
  // through the owner's user name.
  struct Case {
    std::string term;
    std::vector<std::string> want;
  } cases[] = {
      {"a_b", {"a_b"}},
      {"x", {"pre-x", "rate"}},
      {"50%", {"p50"}},
      {"b", {"a_b", "back\\slash", "box"}},
      {"B", {"a_b", "back\\slash", "box"}},
      {"k\\s", {}},
      {"back\\", {"back\\slash"}},
      {"%", {}},
      {"_", {}},
      {"owner", {"a_b", "axb", "back\\slash", "box", "p50", "p500", "pre-x", "rate"}},
      {"'; DROP TABLE apps; --", {}},
      {std::string("a\0b", 3), {}},
      {"\xff\xfe", {}},
      {std::string(16 * 1024, '%'), {}},
      {std::string(65536, 'q'), {}},
  };
  // The 16 KiB of "%" are still accepted and reach the database escaped to twice that length; the
  // 64 KiB term is answered without a statement.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term.substr(0, 40));
    EXPECT_EQ(Names(ListAppRecordsAll(*store_, {}, c.term)), c.want);
  }
  // The table and its eight rows outlived the term that contains a DROP TABLE.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM apps"), 8);
}

TEST_P(AppListingTest, QueryValuesNeverReachTheStatementText) {
  Item("plain");
  const std::string markers[] = {"MARKER1'; DROP TABLE apps; --", "MARKER2\\%_", "MARKER3\"quoted\""};
  for (const auto& m : markers) {
    SCOPED_TRACE(m);
    // Wraps the store and records the statement texts, which the loop below searches for the
    // marker.
    testing::CountingRunner rec(*store_);
    // Covers the single comparison, the negated list and the GUID conversion, with the marker as
    // search term besides.
    EntityFilters f{EntityFilter{"name", {m}, false}, EntityFilter{"content_category", {m, m + "x"}, true},
                    EntityFilter{"account_guid", {m}, false}};
    EXPECT_THAT(Names(ListAppRecordsForUser(rec, f, m, alice_, AppRole::Viewer)), IsEmpty());
    EXPECT_THAT(Names(ListAppRecordsAll(rec, f, m)), IsEmpty());
    // Without this the loop below would pass trivially if nothing had been recorded.
    ASSERT_FALSE(rec.Statements().empty());
    for (const auto& t : rec.Statements()) EXPECT_EQ(t.find("MARKER"), std::string::npos) << t;
  }
  // A field name cannot be bound like a value, so an unknown one has to be refused before any text
  // is built from it.
  auto bad = ListAppRecordsAll(*store_, {EntityFilter{"name = name OR 1", {int64_t{1}}, false}}, "");
  EXPECT_EQ(testing::ApiCode(bad), 11);
}

TEST_P(AppListingTest, FiltersNarrowByColumnTagDeployedLockedAndOwner) {
  // The items differ in one respect each: two is undeployed, three is locked, and other belongs to
  // alice and has a category.
  AppRecord one = Item("one", "", true);
  AppRecord two = Item("two", "", false);
  AppRecord three = Item("three", "", true, "acl", true);
  AppRecord other = Item("other");
  other.PrincipalId = alice_.PrincipalId;
  other.ContentCategory = "site";
  ASSERT_TRUE(UpdateAppRecord(*store_, other));
  TagRecord cat, t1, t2;
  cat.Name = "cat";
  ASSERT_TRUE(CreateTagRecord(*store_, cat));
  t1.Name = "t1";
  t1.ParentId = NullInt64{cat.Id, true};
  ASSERT_TRUE(CreateTagRecord(*store_, t1));
  t2.Name = "t2";
  t2.ParentId = NullInt64{cat.Id, true};
  ASSERT_TRUE(CreateTagRecord(*store_, t2));
  ASSERT_TRUE(AssignTagToApp(*store_, {t1.Id, one.Id}));
  ASSERT_TRUE(AssignTagToApp(*store_, {t2.Id, two.Id}));

  // These run through ListAppRecordsAll, which adds no defaults, so undeployed and locked items
  // show unless a filter removes them. "deployed both" joins true and 0 with OR and keeps
  // everything. "unlocked" passes "yes", which is not among the true spellings and so asks for
  // items that are not locked.
  struct Case {
    std::string name;
    EntityFilters filters;
    std::vector<std::string> want;
  } cases[] = {
      {"none", {}, {"one", "other", "three", "two"}},
      {"name", {EntityFilter{"name", {std::string("one")}, false}}, {"one"}},
      {"name negated", {EntityFilter{"name", {std::string("one")}, true}}, {"other", "three", "two"}},
      {"names in", {EntityFilter{"name", {std::string("one"), std::string("two")}, false}}, {"one", "two"}},
      {"names not in", {EntityFilter{"name", {std::string("one"), std::string("two")}, true}}, {"other", "three"}},
      {"column", {EntityFilter{"content_category", {std::string("site")}, false}}, {"other"}},
      {"tag", {EntityFilter{"tag", {t1.Id}, false}}, {"one"}},
      {"tags", {EntityFilter{"tag", {t1.Id, t2.Id}, false}}, {"one", "two"}},
      {"deployed true", {EntityFilter{"deployed", {std::string("true")}, false}}, {"one", "other", "three"}},
      {"deployed both",
       {EntityFilter{"deployed", {std::string("true"), int64_t{0}}, false}},
       {"one", "other", "three", "two"}},
      {"not deployed true", {EntityFilter{"deployed", {std::string("true")}, true}}, {"two"}},
      {"locked", {EntityFilter{"locked", {std::string("T")}, false}}, {"three"}},
      {"unlocked", {EntityFilter{"locked", {std::string("yes")}, false}}, {"one", "other", "two"}},
      {"owner id", {EntityFilter{"account_id", {alice_.Id}, false}}, {"other"}},
      {"owner guid", {EntityFilter{"account_guid", {alice_.Guid.String()}, false}}, {"other"}},
      {"malformed guid", {EntityFilter{"account_guid", {std::string("not-a-guid")}, false}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Names(ListAppRecordsAll(*store_, c.filters, "")), c.want);
  }
  // A tag filter without values is an error from the list expansion, not a filter that lets
  // everything or nothing through.
  auto empty = ListAppRecordsAll(*store_, {EntityFilter{"tag", {}, false}}, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty slice passed to 'in' query");
}

TEST_P(AppListingTest, UserListingHidesOthersUndeployedAndLockedItemsByDefault) {
  AppRecord shown = Item("shown");
  Permit(alice_.PrincipalId, shown.Id, "editor");
  Item("undeployed", "", false);
  Item("locked", "", true, "acl", true);
  // Undeployed and without a permission, yet visible to alice because she owns it; the item named
  // "undeployed" belongs to someone else.
  AppRecord mine = Item("mine", "", false);
  mine.PrincipalId = alice_.PrincipalId;
  ASSERT_TRUE(UpdateAppRecord(*store_, mine));

  auto list = testing::ValueOf(ListAppRecordsForUser(*store_, {}, "", alice_, AppRole::Viewer));
  ASSERT_EQ(list.size(), 2u);
  std::map<std::string, std::string> roles;
  for (const auto& a : list) {
    roles[a.App.Name] = a.Role.Role;
    // Here the user id is the caller's, while the listings without a user carry the owner's.
    EXPECT_EQ(a.AuthUserId, alice_.Id);
  }
  EXPECT_EQ(roles, (std::map<std::string, std::string>{{"mine", ""}, {"shown", "editor"}}));
  // A role weaker than asked is not reported.
  for (const auto& a : testing::ValueOf(ListAppRecordsForUser(*store_, {}, "", alice_, AppRole::Owner))) {
    // alice's editor role is below Owner, so the join finds no row; the items themselves stay in
    // the list.
    EXPECT_EQ(a.Role.Role, "");
  }
  // A filter on deployed replaces the default, so the other owner's undeployed item appears as
  // well. The locked filter below does the same for locked items.
  EXPECT_EQ(Names(ListAppRecordsForUser(*store_, {EntityFilter{"deployed", {int64_t{0}}, false}}, "", alice_,
                                        AppRole::Viewer)),
            (std::vector<std::string>{"mine", "undeployed"}));
  EXPECT_EQ(
      Names(ListAppRecordsForUser(*store_, {EntityFilter{"locked", {int64_t{1}}, false}}, "", alice_, AppRole::Viewer)),
      (std::vector<std::string>{"locked"}));
  // The search narrows the default view further: "sho" is a prefix of "shown" only.
  EXPECT_EQ(Names(ListAppRecordsForUser(*store_, {}, "sho", alice_, AppRole::Viewer)),
            (std::vector<std::string>{"shown"}));
}

TEST_P(AppListingTest, DispatchByCallerAndOrderByDeploymentThenId) {
  AppRecord a = Item("a", "", true, "all");
  AppRecord b = Item("b", "", true, "all");
  // "logged_in" sets this item apart from the three marked "all", so an anonymous listing leaves
  // it out.
  AppRecord c = Item("c", "", true, "logged_in");
  AppRecord d = Item("d", "", false, "all", true);
  // Equal times for the four items leave the id as the only thing that decides the order.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET last_deployed_time = ?"), IdentityNow()));
  UserRecord anonymous;
  auto anon = testing::ValueOf(ListAppRecords(*store_, {}, anonymous, AppRole::Viewer, false, ""));
  std::vector<int64_t> ids;
  for (const auto& x : anon) ids.push_back(x.App.Id);
  EXPECT_EQ(Names(ListAppRecords(*store_, {}, anonymous, AppRole::Viewer, false, "")),
            (std::vector<std::string>{"a", "b", "d"}));
  // Later items have higher ids, hence d, b, a. d is undeployed and locked but listed, since this
  // listing applies neither default.
  EXPECT_THAT(ids, ElementsAre(d.Id, b.Id, a.Id));
  EXPECT_EQ(Names(ListAppRecords(*store_, {}, alice_, AppRole::Viewer, true, "")),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  // With a signed-in user the access type is no condition, so c appears, while d falls to the
  // defaults for locked and undeployed items.
  EXPECT_EQ(Names(ListAppRecords(*store_, {}, alice_, AppRole::Viewer, false, "")),
            (std::vector<std::string>{"a", "b", "c"}));
  auto all = testing::ValueOf(ListAppRecordsAll(*store_, {}, ""));
  ASSERT_FALSE(all.empty());
  // Without a user in the query, user_id is filled with the owner's id.
  EXPECT_EQ(all[0].AuthUserId, owner_.Id);
  EXPECT_EQ(all[0].OwnerUsername.String, "owner");

  // The deployment time decides before the id, in every kind of listing.
  const TimePoint now = IdentityNow();
  // Ages in seconds, from newest to oldest: c 0, a 10, d 20, b 30. That order, c, a, d, b, differs
  // from both id orders, so a sort by id alone would fail; the other two listings are the same
  // sequence without c or without d.
  for (auto [item, ago] : {std::pair{&a, 10}, std::pair{&b, 30}, std::pair{&c, 0}, std::pair{&d, 20}}) {
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET last_deployed_time = ? WHERE id = ?"),
                             now - std::chrono::seconds(ago), item->Id));
  }
  auto idsOf = [](const Result<std::vector<AuthAppRecord>>& r) {
    std::vector<int64_t> out;
    for (const auto& x : testing::ValueOf(r)) out.push_back(x.App.Id);
    return out;
  };
  EXPECT_THAT(idsOf(ListAppRecords(*store_, {}, anonymous, AppRole::Viewer, false, "")),
              ElementsAre(a.Id, d.Id, b.Id));
  EXPECT_THAT(idsOf(ListAppRecords(*store_, {}, alice_, AppRole::Viewer, true, "")),
              ElementsAre(c.Id, a.Id, d.Id, b.Id));
  EXPECT_THAT(idsOf(ListAppRecords(*store_, {}, alice_, AppRole::Viewer, false, "")),
              ElementsAre(c.Id, a.Id, b.Id));
}

HALYARD_INSTANTIATE_BACKENDS(AppListingTest);

}  // namespace
}  // namespace halyard::store
