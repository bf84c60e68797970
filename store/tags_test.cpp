/*
 * Runs the tag operations against a real store, once per backend named by the instantiation at the
 * end. The fixture's helpers create tags through the same calls under test and reduce results to
 * API codes, with 0 for success. The cases go from names and siblings over moves, assignment,
 * deletion and lookups to races between threads that share one store. Many expectations rely on
 * ids ascending in order of creation.
 */
#include "store/tags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "store/testing/content_test_fixture.h"

namespace halyard::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class TagsTest : public testing::ContentTest {
 protected:
  // Returns the record as read back, so its Id can serve as a parent at once. EXPECT is used
  // because ASSERT cannot return from a function with a result.
  TagRecord Tag(const std::string& name, const TagRecord* parent = nullptr) {
    TagRecord t;
    t.Name = name;
    if (parent != nullptr) t.ParentId = NullInt64{parent->Id, true};
    Status s = CreateTagRecord(*store_, t);
    EXPECT_TRUE(s) << s.error().Message();
    return t;
  }
  // For creations that may fail: gives the code instead of recording a test failure.
  int CreateCode(const std::string& name, const TagRecord* parent = nullptr) {
    TagRecord t;
    t.Name = name;
    if (parent != nullptr) t.ParentId = NullInt64{parent->Id, true};
    return testing::ApiCode(CreateTagRecord(*store_, t));
  }
  std::vector<std::string> AppTagNames(int64_t appId) {
    std::vector<std::string> out;
    for (const auto& t : testing::ValueOf(ListAppTags(*store_, appId))) out.push_back(t.Name);
    return out;
  }
};

TEST_P(TagsTest, NamesAreSanitizedAndChecked) {
  TagRecord sales = Tag(" Sales, East ");
  EXPECT_EQ(sales.Name, "Sales East");
  EXPECT_GT(sales.Id, 0);
  EXPECT_FALSE(sales.ParentId.Valid);
  struct Case {
    std::string name;
    // Expected API code, 0 where creation should succeed.
    int code;
  } cases[] = {
      {std::string(255, 'a'), 0},
      {std::string(256, 'b'), 77},
      {std::string(250, 'c') + ",,,,,,", 0},
      {" , ,, ", 78},
      {"", 78},
      {"SALES EAST", 81},
      {"'; DROP TABLE apps; --", 0},
      {"100%_\\", 0},
  };
  // Limits apply after sanitizing: 250 letters and six commas are 256 bytes but shrink to 250 and
  // pass, while " , ,, " shrinks to nothing and gives 78. "SALES EAST" meets the tag created
  // above.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CreateCode(c.name), c.code);
  }
  // Characters that are wildcards or escapes in LIKE must match literally here, since the lookup
  // compares with equality.
  EXPECT_EQ(testing::ValueOf(GetTagRecordByPath(*store_, {"100%_\\"})).Name, "100%_\\");
}

TEST_P(TagsTest, SiblingsAreUniqueIgnoringCaseAndRenamesMayRecase) {
  TagRecord a = Tag("A"), b = Tag("B");
  TagRecord x = Tag("x", &a);
  Tag("x", &b);  // the same name under another parent
  EXPECT_EQ(CreateCode("X", &a), 81);
  EXPECT_EQ(CreateCode("a"), 81);
  // The only sibling with this name is x itself, which the duplicate check skips.
  x.Name = "X";
  ASSERT_TRUE(UpdateTagRecord(*store_, x));
  EXPECT_EQ(x.Name, "X");
  // Moving x under b meets b's own x.
  x.ParentId = NullInt64{b.Id, true};
  EXPECT_EQ(testing::ApiCode(UpdateTagRecord(*store_, x)), 81);
  // The name is free and there is no parent to walk, so the update gets as far as changing zero
  // rows.
  TagRecord ghost;
  ghost.Id = 999;
  ghost.Name = "ghost";
  EXPECT_EQ(testing::ApiCode(UpdateTagRecord(*store_, ghost)), 18);
}

TEST_P(TagsTest, MovesThatMakeATagItsOwnAncestorAreRefused) {
  TagRecord root = Tag("root");
  TagRecord mid = Tag("mid", &root);
  TagRecord leaf = Tag("leaf", &mid);
  // The check climbs leaf, mid, root and finds the tag being moved. It fails before the UPDATE, so
  // the stored root remains a category although this local copy keeps the refused parent.
  root.ParentId = NullInt64{leaf.Id, true};
  EXPECT_EQ(testing::ApiCode(UpdateTagRecord(*store_, root)), 88);
  mid.ParentId = NullInt64{mid.Id, true};
  EXPECT_EQ(testing::ApiCode(UpdateTagRecord(*store_, mid)), 88);
  // Here the climb begins at an id without a row, hence 4 and not 88.
  mid.ParentId = NullInt64{9999, true};
  EXPECT_EQ(testing::ApiCode(UpdateTagRecord(*store_, mid)), 4);
  TagRecord other = Tag("other");
  leaf.ParentId = NullInt64{other.Id, true};
  ASSERT_TRUE(UpdateTagRecord(*store_, leaf));
  EXPECT_EQ(testing::ValueOf(GetTagRecord(*store_, leaf.Id)).ParentId.Int64, other.Id);
}

TEST_P(TagsTest, AWalkThatMeetsATagTwiceStops) {
  TagRecord a = Tag("a");
  TagRecord b = Tag("b", &a);
  // A cycle written past the checks.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE tags SET parent_id = ? WHERE id = ?"), b.Id, a.Id));
  // Counts the calls: a and b are visited once each, and the return to a is refused before the
  // visitor runs.
  int visits = 0;
  Status walk = WalkUpTagHierarchy(*store_, a.Id, [&](const TagRecord&) -> Result<bool> {
    ++visits;
    return true;
  });
  EXPECT_EQ(testing::ApiCode(walk), 88);
  EXPECT_EQ(visits, 2);
  // The first level finds b, the second finds a, which is already known as the starting tag.
  EXPECT_EQ(testing::ApiCode(ListTagDescendantIds(*store_, {a.Id})), 88);
  EXPECT_EQ(testing::ApiCode(GetTagTree(*store_, a.Id)), 88);
}

TEST_P(TagsTest, AssignmentAddsAncestorsBelowTheCategory) {
  TagRecord cat = Tag("cat");
  TagRecord mid = Tag("mid", &cat);
  TagRecord leaf = Tag("leaf", &mid);
  TagRecord below = Tag("below", &leaf);
  AppRecord app = NewApp("app"), other = NewApp("other");
  EXPECT_EQ(testing::ApiCode(AssignTagToApp(*store_, {cat.Id, app.Id})), 79);
  EXPECT_EQ(testing::ApiCode(AssignTagToApp(*store_, {9999, app.Id})), 4);
  // Climbing from leaf stores leaf and mid and stops at cat. The listing goes by id, so mid comes
  // first.
  ASSERT_TRUE(AssignTagToApp(*store_, {leaf.Id, app.Id}));
  EXPECT_THAT(AppTagNames(app.Id), ElementsAre("mid", "leaf"));
  ASSERT_TRUE(AssignTagToApp(*store_, {below.Id, app.Id}));
  ASSERT_TRUE(AssignTagToApp(*store_, {below.Id, app.Id}));
  // The first call adds only below, as leaf is already there; the repeat finds below itself and
  // adds nothing. That leaves mid, leaf and below.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tagmap"), 3);
  ASSERT_TRUE(AssignTagToApp(*store_, {mid.Id, other.Id}));
  EXPECT_TRUE(testing::ValueOf(IsTagAssignedToApp(*store_, {below.Id, app.Id})));
  EXPECT_FALSE(testing::ValueOf(IsTagAssignedToApp(*store_, {below.Id, other.Id})));

  auto byApp = testing::ValueOf(TagsByAppIds(*store_, {app.Id, other.Id, 9999}));
  // The unknown item 9999 has no key in the result.
  EXPECT_EQ(byApp.size(), 2u);
  EXPECT_EQ(byApp[app.Id].size(), 3u);
  EXPECT_EQ(byApp[other.Id].size(), 1u);
  EXPECT_THAT(testing::ValueOf(TagsByAppIds(*store_, {})), IsEmpty());
  // Any number of items, past PostgreSQL's bound on parameters.
  std::vector<int64_t> many(70000);
  // The range starts after other.Id, which keeps app out of it, and its last slot is then set to
  // other.Id. One match at the very end shows that the whole list is searched.
  std::iota(many.begin(), many.end(), other.Id + 1);
  many.back() = other.Id;
  auto fromMany = testing::ValueOf(TagsByAppIds(*store_, many));
  ASSERT_EQ(fromMany.size(), 1u);
  EXPECT_EQ(fromMany[other.Id].size(), 1u);

  // The middle tag goes with its descendants; its ancestors stay.
  ASSERT_TRUE(UnassignTagToApp(*store_, {leaf.Id, app.Id}));
  // leaf and below are gone with one call.
  EXPECT_THAT(AppTagNames(app.Id), ElementsAre("mid"));
  // Repeating the removal deletes no rows and still succeeds.
  ASSERT_TRUE(UnassignTagToApp(*store_, {leaf.Id, app.Id}));
  ASSERT_TRUE(UnassignAllTagsToApp(*store_, {0, app.Id}));
  EXPECT_THAT(AppTagNames(app.Id), IsEmpty());
  // Clearing one item must leave the other's rows alone.
  EXPECT_THAT(AppTagNames(other.Id), ElementsAre("mid"));
}

TEST_P(TagsTest, DeletionTakesDescendantsAndAssignments) {
  TagRecord cat = Tag("cat");
  TagRecord mid = Tag("mid", &cat);
  TagRecord leaf = Tag("leaf", &mid);
  TagRecord keep = Tag("keep", &cat);
  AppRecord app = NewApp("app");
  ASSERT_TRUE(AssignTagToApp(*store_, {leaf.Id, app.Id}));
  ASSERT_TRUE(AssignTagToApp(*store_, {keep.Id, app.Id}));
  // Level order: both children of cat come before the grandchild leaf, although leaf has a lower
  // id than keep.
  EXPECT_THAT(testing::ValueOf(ListTagDescendantIds(*store_, {cat.Id})), ElementsAre(mid.Id, keep.Id, leaf.Id));
  EXPECT_THAT(testing::ValueOf(ListTagDescendantIds(*store_, {})), IsEmpty());
  ASSERT_TRUE(DeleteTagRecord(*store_, mid));
  // A successful deletion resets the record to its defaults.
  EXPECT_EQ(mid.Id, 0);
  // The rows for mid and leaf went with their tags; keep is a sibling and stays.
  EXPECT_THAT(AppTagNames(app.Id), ElementsAre("keep"));
  EXPECT_EQ(testing::ApiCode(GetTagRecord(*store_, leaf.Id)), 4);
  // Neither a tag nor an assignment has this id, so both deletes count zero.
  TagRecord ghost;
  ghost.Id = 9999;
  EXPECT_EQ(testing::ApiCode(DeleteTagRecord(*store_, ghost)), 18);
}

TEST_P(TagsTest, PathsTreesAndFilteredListings) {
  TagRecord cat = Tag("Region");
  TagRecord east = Tag("East", &cat);
  TagRecord west = Tag("West", &cat);
  TagRecord city = Tag("Boston", &east);
  EXPECT_EQ(testing::ValueOf(GetTagRecordByPath(*store_, {"region", "EAST", "boston"})).Id, city.Id);
  EXPECT_EQ(testing::ApiCode(GetTagRecordByPath(*store_, {})), 4);
  EXPECT_EQ(testing::ApiCode(GetTagRecordByPath(*store_, {"region", "north"})), 4);
  // East exists, but only below Region; the first name of a path is searched among categories
  // alone.
  EXPECT_EQ(testing::ApiCode(GetTagRecordByPath(*store_, {"East"})), 4);

  TagTree tree = testing::ValueOf(GetTagTree(*store_, cat.Id));
  EXPECT_EQ(tree.Tag.Id, cat.Id);
  ASSERT_EQ(tree.Children.size(), 2u);
  EXPECT_EQ(tree.Children[0].Tag.Id, east.Id);
  EXPECT_EQ(tree.Children[1].Tag.Id, west.Id);
  ASSERT_EQ(tree.Children[0].Children.size(), 1u);
  EXPECT_EQ(tree.Children[0].Children[0].Tag.Id, city.Id);
  EXPECT_EQ(testing::ApiCode(GetTagTree(*store_, 9999)), 4);

  using filter::EntityFilter;
  auto names = [&](const filter::EntityFilters& f) {
    std::vector<std::string> out;
    for (const auto& t : testing::ValueOf(ListTagRecords(*store_, f))) out.push_back(t.Name);
    return out;
  };
  // Boston was created last and so closes the list, despite its place under East.
  EXPECT_THAT(names({}), ElementsAre("Region", "East", "West", "Boston"));
  EXPECT_THAT(names({EntityFilter{"name", {std::string("EAST")}, false}}), ElementsAre("East"));
  EXPECT_THAT(names({EntityFilter{"name", {std::string("east")}, true}}), ElementsAre("Region", "West", "Boston"));
  EXPECT_THAT(names({EntityFilter{"parent_id", {cat.Id}, false}}), ElementsAre("East", "West"));
  // The text is bound as a value, so it is merely a name that no tag has.
  EXPECT_THAT(names({EntityFilter{"name", {std::string("' OR 1=1 --")}, false}}), IsEmpty());
  // A filter takes exactly one value: none and two are both refused.
  EXPECT_EQ(testing::ApiCode(ListTagRecords(*store_, {EntityFilter{"name", {}, false}})), 32);
  EXPECT_EQ(testing::ApiCode(ListTagRecords(*store_, {EntityFilter{"parent_id", {int64_t{1}, int64_t{2}}, false}})),
            32);
  EXPECT_EQ(testing::ApiCode(ListTagRecords(*store_, {EntityFilter{"id; DROP TABLE tags", {int64_t{1}}, false}})), 11);
}

TEST_P(TagsTest, RacingMovesCannotBuildACycle) {
  // Categories share one namespace, so each round needs a new one; a and b can repeat because
  // their parent differs.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TagRecord cat = Tag("cat" + std::to_string(round));
    TagRecord a = Tag("a", &cat), b = Tag("b", &cat);
    TagRecord aUnderB = a, bUnderA = b;
    aUnderB.ParentId = NullInt64{b.Id, true};
    bUnderA.ParentId = NullInt64{a.Id, true};
    // Each thread writes its own status, and both are read only after the joins.
    Status first = Ok(), second = Ok();
    std::thread t1([&] { first = UpdateTagRecord(*store_, aUnderB); });
    std::thread t2([&] { second = UpdateTagRecord(*store_, bUnderA); });
    t1.join();
    t2.join();
    // Exactly one move may win. If a goes under b first, the other check climbs from a to b, finds
    // the tag it is moving and fails with 88.
    EXPECT_NE(static_cast<bool>(first), static_cast<bool>(second));
    EXPECT_EQ(testing::ApiCode(first ? second : first), 88);
    EXPECT_TRUE(WalkUpTagHierarchy(*store_, a.Id, [](const TagRecord&) -> Result<bool> { return true; }));
    // Either outcome is a chain below cat, cat > b > a or cat > a > b, so both tags are still
    // reachable.
    EXPECT_EQ(testing::ValueOf(ListTagDescendantIds(*store_, {cat.Id})).size(), 2u);
  }
}

TEST_P(TagsTest, RacingCreatesOfOneNameStoreItOnce) {
  TagRecord cat = Tag("cat");
  // Sized before the threads start, so each can fill its own slot without the vector moving.
  std::vector<Status> results(6, Ok());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value, since the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      TagRecord t;
      // Alternating spellings make the race cover the comparison that ignores case as well.
      t.Name = i % 2 == 0 ? "Same" : "SAME";
      t.ParentId = NullInt64{cat.Id, true};
      results[i] = CreateTagRecord(*store_, t);
    });
  }
  for (auto& t : threads) t.join();
  int won = 0;
  for (const auto& r : results) {
    if (r) {
      ++won;
    } else {
      EXPECT_EQ(testing::ApiCode(r), 81) << r.error().Message();
    }
  }
  // One of the six creations succeeds, and the other five must each report 81.
  EXPECT_EQ(won, 1);
  EXPECT_THAT(testing::ValueOf(ListTagDescendantIds(*store_, {cat.Id})), ::testing::SizeIs(1));
}

// TEST_P cases run only once they are instantiated with parameters.
HALYARD_INSTANTIATE_BACKENDS(TagsTest);

}  // namespace
}  // namespace halyard::store
