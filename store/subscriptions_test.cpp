/*
 * Runs the subscription, share and bookmark functions against an actual store, once per backend
 * that the macro at the end sets up. The fixture supplies the store, an owner, an app and its
 * default variant, and the tests check both the returned values and the row counts in the tables.
 * Besides the plain paths they cover racing inserts, the rule of one active share per item
 * together with the schema upgrade that brings it in, and a list too long to bind item by item.
 */
#include "store/subscriptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

#include "store/groups.h"
#include "store/testing/report_test_fixture.h"
#include "zqlog/test_support.h"

namespace halyard::store {
namespace {

using testing::ApiCode;
using testing::ReportTest;
using testing::ValueOf;

class SubscriptionsTest : public ReportTest {
 protected:
  // Counts the whole table, so the exact numbers expected below rely on a test starting without
  // subscriptions.
  int64_t Subscriptions() { return Count("SELECT COUNT(*) FROM subscription"); }
};

TEST_P(SubscriptionsTest, CreateOrUpdateReusesTheMatchingRow) {
  auto first = ValueOf(CreateOrUpdateSubscription(*store_, app_.Id, default_.Id, owner_.PrincipalId, true));
  auto again = ValueOf(CreateOrUpdateSubscription(*store_, app_.Id, default_.Id, owner_.PrincipalId, true));
  EXPECT_GT(first.Id, 0);
  EXPECT_EQ(again.Id, first.Id);
  EXPECT_EQ(Subscriptions(), 1);
  // include belongs to the row's identity, so opting out adds a second row next to the first.
  auto optOut = ValueOf(CreateOrUpdateSubscription(*store_, app_.Id, default_.Id, owner_.PrincipalId, false));
  EXPECT_NE(optOut.Id, first.Id);
  EXPECT_EQ(Subscriptions(), 2);
  // The same row twice is refused by the table itself.
  SubscriptionRecord dup = first;
  Status s = CreateSubscription(*store_, dup);
  ASSERT_FALSE(s);
  EXPECT_TRUE(isUniqueConstraintError(s.error()));

  auto found = ValueOf(GetAppVariantUserIncludeSubscription(*store_, app_.Id, default_.Id, owner_.PrincipalId, false));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Id, optOut.Id);
  EXPECT_TRUE(errors::Is(GetSubscription(*store_, 999).error(), ErrNoRows));

  optOut.Include = true;
  // The opted-in row has to go first: with include now true, optOut would equal it in all four
  // columns and the update would break the unique constraint.
  ASSERT_TRUE(DeleteSubscriptionById(*store_, first.Id));
  ASSERT_TRUE(UpdateSubscription(*store_, optOut));
  EXPECT_TRUE(ValueOf(GetSubscription(*store_, optOut.Id)).Include);
  EXPECT_EQ(ApiCode(DeleteSubscriptionById(*store_, first.Id)), 17);

  // The principal now has an opted-in row from the update and an opted-out one from this call; the
  // single delete below must take both.
  ASSERT_TRUE(CreateOrUpdateSubscription(*store_, app_.Id, default_.Id, owner_.PrincipalId, false));
  ASSERT_TRUE(DeleteSubscriptionByPrincipal(*store_, owner_.PrincipalId, app_.Id, default_.Id));
  EXPECT_EQ(Subscriptions(), 0);
  EXPECT_EQ(ApiCode(DeleteSubscriptionByPrincipal(*store_, owner_.PrincipalId, app_.Id, default_.Id)), 17);
}

// Concurrent subscribers of one principal: the loser of an insert race
// gets the winner's row, never an error, and one row stays.
TEST_P(SubscriptionsTest, ConcurrentCreationsShareOneRow) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; round++) {
    // A new principal each round, as an earlier round's row would be found by the look-up and no
    // insert would race.
    UserRecord u = MakeUser("racer" + std::to_string(round));
    // Each slot starts as an error, so a thread that never stored its result fails the check
    // below. Threads write only their own slot, which is why no lock is needed.
    std::vector<Result<SubscriptionRecord>> got(kThreads, Unexpected(errors::New("not run")));
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&, i] {
        // Holds the threads until all eight have arrived, so that their look-ups overlap and
        // several are likely to find no row and try the insert.
        start.arrive_and_wait();
        got[i] = CreateOrUpdateSubscription(*store_, app_.Id, default_.Id, u.PrincipalId, true);
      });
    }
    // All threads must be done before got is read.
    for (auto& t : threads) t.join();
    for (const auto& r : got) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Id, got[0]->Id);
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM subscription WHERE principal_id = " + u.PrincipalId.String()), 1);
  }
}

TEST_P(SubscriptionsTest, ListingFillsUsersOnly) {
  // A group has a principal id but no row in users, which makes it the case where Principal stays
  // null.
  GroupRecord g;
  g.ProviderKey = ProviderKey("readers");
  g.Name = "readers";
  ASSERT_TRUE(CreateGroupRecord(*store_, g));
  ASSERT_TRUE(CreateOrUpdateSubscription(*store_, app_.Id, default_.Id, owner_.PrincipalId, true));
  ASSERT_TRUE(CreateOrUpdateSubscription(*store_, app_.Id, default_.Id, owner_.PrincipalId, false));
  ASSERT_TRUE(CreateOrUpdateSubscription(*store_, app_.Id, default_.Id, g.PrincipalId, true));
  auto subs = ValueOf(ListAppVariantSubscriptions(*store_, app_.Id, default_.Id));
  ASSERT_EQ(subs.size(), 3u);
  std::vector<const SubscriptionRecord*> ofOwner;
  for (const auto& s : subs) {
    if (s.PrincipalId == g.PrincipalId) {
      EXPECT_EQ(s.Principal, nullptr);
    } else {
      ASSERT_NE(s.Principal, nullptr);
      EXPECT_EQ(s.Principal->Username, "owner");
      ofOwner.push_back(&s);
    }
  }
  ASSERT_EQ(ofOwner.size(), 2u);
  // Compares the pointers, not the contents: the owner's opted-in and opted-out rows must share
  // one record.
  EXPECT_EQ(ofOwner[0]->Principal, ofOwner[1]->Principal);
  EXPECT_TRUE(ValueOf(ListAppVariantSubscriptions(*store_, app_.Id, storetypes::VariantId(999))).empty());
}

TEST_P(SubscriptionsTest, SharesKeepTheirRowWhenRemoved) {
  ShareRecord share;
  share.ContentGuid = app_.Guid;
  ASSERT_TRUE(CreateShare(*store_, share));
  EXPECT_EQ(share.Token.size(), 16u);
  EXPECT_EQ(share.Token.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  ShareRecord got = ValueOf(GetShare(*store_, share.Token));
  EXPECT_FALSE(got.IsRemoved());
  // The insert does not name created_time, so a value here comes from the column's default.
  EXPECT_NE(got.Created, TimePoint{});
  EXPECT_EQ(ValueOf(GetActiveShareByContentGuid(*store_, app_.Guid)).Token, share.Token);

  ASSERT_TRUE(RemoveShare(*store_, share.Token));
  EXPECT_TRUE(ValueOf(GetShare(*store_, share.Token)).IsRemoved());
  EXPECT_EQ(ApiCode(GetActiveShareByContentGuid(*store_, app_.Guid)), 4);
  // Removing again succeeds because the UPDATE matches on the token alone, whether or not
  // removed_time is set.
  ASSERT_TRUE(RemoveShare(*store_, share.Token));
  EXPECT_EQ(ApiCode(RemoveShare(*store_, "nosuchtoken")), 18);
  // The token is a bound value, so its quotes are plain characters and it simply matches no row.
  EXPECT_EQ(ApiCode(GetShare(*store_, "' OR '1'='1")), 4);

  std::set<std::string> tokens;
  for (int i = 0; i < 20; i++) {
    ShareRecord s;
    s.ContentGuid = app_.Guid;
    ASSERT_TRUE(CreateShare(*store_, s));
    tokens.insert(s.Token);
    // Each share is removed before the next is created, since an item may have only one active
    // share.
    ASSERT_TRUE(RemoveShare(*store_, s.Token));
  }
  EXPECT_EQ(tokens.size(), 20u);
}

TEST_P(SubscriptionsTest, OneActiveShareAnItemAndTheUpgradeKeepsTheNewest) {
  AppRecord other = MakeApp(owner_.PrincipalId, "other");
  ShareRecord first;
  first.ContentGuid = app_.Guid;
  ASSERT_TRUE(CreateShare(*store_, first));
  // The copied token does not matter, because CreateShare draws a new one; the refusal comes from
  // the item's active share.
  ShareRecord second = first;
  Status refused = CreateShare(*store_, second);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrorUniqueConstraint)) << refused.error().Message();

  // A database of the previous version, where two creates at once could
  // both store a share.
  ASSERT_TRUE(store_->Exec("DROP INDEX shares_active"));
  // With first, app_ now has three active shares and other has two that tie on time. The upgrade
  // must keep one for each, so it marks three: first, older and tie-a.
  ASSERT_TRUE(store_->Exec(store_->Rebind("INSERT INTO shares (token, content_guid, created_time) VALUES "
                                          "('older', ?, '2020-01-01 00:00:00'), ('newest', ?, '2030-01-01 00:00:00'), "
                                          "('tie-a', ?, '2021-01-01 00:00:00'), ('tie-b', ?, '2021-01-01 00:00:00')"),
                           app_.Guid, app_.Guid, other.Guid, other.Guid));
  // Makes the store look older than the upgrade step, so that opening it again runs that step.
  ASSERT_TRUE(store_->Exec("UPDATE store_metadata SET current_schema_version = 3"));
  store_.reset();
  // The capture has to be in place before OpenStore, which logs the message while upgrading.
  zqlog::testing::DefaultLoggerCapture log;
  store_ = OpenStore();
  ASSERT_NE(store_, nullptr);
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("Marking 3 share links removed whose content items have a newer "
                                               "active one, before an item may have only one"));
  EXPECT_EQ(ValueOf(GetActiveShareByContentGuid(*store_, app_.Guid)).Token, "newest");
  EXPECT_EQ(ValueOf(GetActiveShareByContentGuid(*store_, other.Guid)).Token, "tie-b");
  EXPECT_TRUE(ValueOf(GetShare(*store_, first.Token)).IsRemoved());
  // First plus the four inserted above: the upgrade marks rows and deletes none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shares"), 5);
  // newest is active, so a refusal here shows that the upgrade put the constraint back.
  EXPECT_FALSE(CreateShare(*store_, second));
}

TEST_P(SubscriptionsTest, BookmarksNeedTheirContentItem) {
  AppRecord other = MakeApp(owner_.PrincipalId, "other");
  BookmarkRecord b;
  b.UserId = owner_.Id;
  b.ContentGuid = app_.Guid;
  ASSERT_TRUE(CreateBookmark(*store_, b));
  EXPECT_NE(ValueOf(GetBookmarkByAppGuid(*store_, owner_.Id, app_.Guid)).Created, TimePoint{});
  // Bookmarking again keeps the first bookmark with its time.
  ASSERT_TRUE(store_->Exec("UPDATE bookmarks SET created_time = '2020-01-02 03:04:05'"));
  const TimePoint first = ValueOf(GetBookmarkByAppGuid(*store_, owner_.Id, app_.Guid)).Created;
  ASSERT_TRUE(CreateBookmark(*store_, b));
  EXPECT_EQ(ValueOf(GetBookmarkByAppGuid(*store_, owner_.Id, app_.Guid)).Created, first);
  EXPECT_EQ(ApiCode(GetBookmarkByAppGuid(*store_, owner_.Id, other.Guid)), 4);

  BookmarkRecord unknown = b;
  unknown.ContentGuid = GUIDFromStringOrNil("8f14e45f-ceea-467e-9b4a-8c8e5c0b1a11");
  EXPECT_EQ(ApiCode(CreateBookmark(*store_, unknown)), 4);
  BookmarkRecord noUser = b;
  noUser.UserId = 999;
  // The item exists, so the look-up passes and it is the insert that fails, on the user's foreign
  // key.
  noUser.ContentGuid = other.Guid;
  Status s = CreateBookmark(*store_, noUser);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrorForeignKeyConstraint));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bookmarks"), 1);

  auto guids = ValueOf(GetBookmarkedGuids(*store_, owner_.Id, {app_.Guid, other.Guid}));
  ASSERT_EQ(guids.size(), 1u);
  EXPECT_EQ(guids[0], app_.Guid);
  EXPECT_TRUE(ValueOf(GetBookmarkedGuids(*store_, owner_.Id, {})).empty());
  // Any number of items, past the databases' bounds on parameters.
  std::vector<GUID> many(70000);
  for (GUID& g : many) g = NewGUID();
  // Position 35000 of 70000, well inside the list. The other ids are freshly made and match no
  // bookmark, so exactly this one must come back.
  many[many.size() / 2] = app_.Guid;
  EXPECT_THAT(ValueOf(GetBookmarkedGuids(*store_, owner_.Id, many)), ::testing::ElementsAre(app_.Guid));
  ASSERT_TRUE(DeleteBookmark(*store_, owner_.Id, app_.Guid));
  EXPECT_EQ(ApiCode(DeleteBookmark(*store_, owner_.Id, app_.Guid)), 17);
}

HALYARD_INSTANTIATE_BACKENDS(SubscriptionsTest);

}  // namespace
}  // namespace halyard::store
