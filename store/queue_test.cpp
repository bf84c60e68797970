/*
 * Exercises the work queue from push to completion on real database backends: which item a pop
 * picks, what its lease contains, who may renew or complete it, and when a sweep takes it back.
 * Tests steer the code through the fixture, which switches node name and duplicate setting between
 * calls and moves stored times instead of waiting. Two tests create real contention, one with two
 * consumer processes emptying a queue and one with two threads pushing the same item. The JSON
 * form is tested on its own, without a database.
 */
#include "store/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "store/errors.h"
#include "store/guid.h"
#include "store/testing/job_test_fixture.h"
#include "util/testing/built_program.h"

namespace halyard::store {
namespace {

using testing::ApiCode;
using testing::ValueOf;
using ::testing::ElementsAre;

// Payloads with NUL bytes must be passed as a std::string built with an explicit length, since one
// converted from a plain literal ends at its first NUL.
Bytes B(std::string s) { return Bytes{std::move(s)}; }

std::vector<int64_t> Ids(const std::vector<QueueItem>& items) {
  std::vector<int64_t> ids;
  for (const auto& i : items) ids.push_back(i.Id);
  return ids;
}

class QueueTest : public testing::JobStoreTest {
 protected:
  // Pushes and returns the stored item.
  QueueItem Push(const std::string& name, int64_t priority, const std::string& payload, int64_t type = 2) {
    // A push returns no id, so the stored row is found again by name and payload. Callers
    // therefore need a distinct payload for each item in a queue, or they may get back an older
    // row.
    Status s = QueuePush(*store_, name, type, B(payload), priority);
    EXPECT_TRUE(s) << s.error().Message();
    return ValueOf(QueuePeek(*store_, name, B(payload)));
  }
  // The default limit lies above every priority used in these tests, so it leaves no free item
  // out.
  QueueItem Pop(const std::string& name, int64_t maxPriority = 1'000'000) {
    return ValueOf(QueuePop(*store_, name, maxPriority));
  }
  // Checks the typed error as well as its text, so the id and permit it carries must be the ones
  // the caller passed. A failed ASSERT leaves this helper but not the test that called it.
  void ExpectNoEntry(const Status& s, int64_t id, const std::string& permit) {
    ASSERT_FALSE(s);
    const auto* e = errors::As<QueueNoEntry>(s.error());
    ASSERT_NE(e, nullptr) << s.error().Message();
    EXPECT_EQ(e->Id, id);
    EXPECT_EQ(e->Permit, permit);
    EXPECT_EQ(s.error().Message(), Sprintf("queue: failed to find matching row w/id: %d and permit: %s", id, permit));
  }
};

TEST_P(QueueTest, PopTakesLowestPriorityValueThenOldestAndLeasesIt) {
  QueueItem low = Push("default", 1000, "a");
  QueueItem high = Push("default", 100, "b");
  QueueItem highLater = Push("default", 100, "c");
  Push("git", 1, "elsewhere");

  // The smallest priority value in the queue is 100, so a limit of 50 matches nothing even though
  // three items are free.
  auto nothing = QueuePop(*store_, "default", 50);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(errors::Is(nothing.error(), ErrQueueNoEntries));
  EXPECT_EQ(nothing.error().Message(), "queue: no entries");

  QueueItem first = Pop("default", 100);
  EXPECT_EQ(first.Id, high.Id);
  EXPECT_EQ(first.Item, B("b"));
  EXPECT_EQ(first.Hostname, (NullString{"node-a", true}));
  ASSERT_TRUE(first.Permit.Valid);
  // Parsing the permit and printing it again must give the same text, which shows that it is
  // stored in the canonical form.
  auto guid = GUIDFromString(first.Permit.String);
  ASSERT_TRUE(guid);
  EXPECT_EQ(guid->String(), first.Permit.String);
  EXPECT_TRUE(first.StartedTime.Valid);
  // Both times are measured against the database's clock, with five seconds of slack for a slow
  // run.
  EXPECT_NEAR(DbSecondsUntil("queue", "heartbeat", first.Id), 60, 5);
  EXPECT_NEAR(DbSecondsUntil("queue", "started_time", first.Id), 0, 5);

  // The settings are read on each pop, so the next lease carries the new node name without the
  // store being reopened.
  UseSettings("node-b", true);
  QueueItem second = Pop("default", 100);
  EXPECT_EQ(second.Id, highLater.Id);
  EXPECT_EQ(second.Hostname.String, "node-b");
  EXPECT_NE(second.Permit.String, first.Permit.String);
  // One item is still free, but its priority of 1000 is over the limit of 100.
  EXPECT_TRUE(errors::Is(QueuePop(*store_, "default", 100).error(), ErrQueueNoEntries));

  EXPECT_EQ(ValueOf(GetOldestItemByQueueAndHostname(*store_, "default", "node-a")).Id, first.Id);
  EXPECT_EQ(ValueOf(GetOldestItemByQueueAndHostname(*store_, "default", "node-b")).Id, second.Id);
  EXPECT_TRUE(errors::Is(GetOldestItemByQueueAndHostname(*store_, "git", "node-a").error(), ErrQueueNoEntries));
  EXPECT_EQ(Pop("default").Id, low.Id);
}

TEST_P(QueueTest, EqualPushIsRefusedInAnyStateWhileTheSettingHolds) {
  QueueItem item = Push("default", 5, "payload", 1);
  Status dup = QueuePush(*store_, "default", 1, B("payload"), 5);
  EXPECT_TRUE(errors::Is(dup.error(), ErrDuplicateQueueItem));
  EXPECT_EQ(dup.error().Message(), "duplicate queue item");
  // Leases the item, to show that a duplicate is refused while the first copy is being worked on
  // and not just while it waits.
  Pop("default");
  EXPECT_TRUE(errors::Is(QueuePush(*store_, "default", 1, B("payload"), 5).error(), ErrDuplicateQueueItem));
  // Any differing field makes another item.
  EXPECT_TRUE(QueuePush(*store_, "git", 1, B("payload"), 5));
  EXPECT_TRUE(QueuePush(*store_, "default", 2, B("payload"), 5));
  EXPECT_TRUE(QueuePush(*store_, "default", 1, B("payload"), 6));
  EXPECT_TRUE(QueuePush(*store_, "default", 1, B("payload2"), 5));
  // Four: the first item and the variants in type, priority and payload. The variant in name went
  // to the other queue.
  EXPECT_EQ(ValueOf(CountItemsInQueue(*store_, "default")), 4);

  UseSettings("node-a", false);
  EXPECT_TRUE(QueuePush(*store_, "default", 1, B("payload"), 5));
  EXPECT_EQ(ValueOf(CountItemsInQueue(*store_, "default")), 5);
  // Five items of type 1 across both queues: the original, the one in "git", the two variants in
  // priority and payload, and the repeat just allowed. The type 2 item is not counted.
  EXPECT_EQ(ValueOf(CountScheduledItemsInQueue(*store_)), 5);
  EXPECT_EQ(item.Metadata, std::nullopt);
}

TEST_P(QueueTest, PayloadsAndMetadataRoundTripExactly) {
  std::string nul("a\0b\0", 4);
  std::string big(1 << 20, 'x');
  // Since 4099 leaves 3 when divided by 256, the bytes written run 0, 3, 6 and so on. The loop
  // makes 256 steps and 3 shares no factor with 256, so each possible byte value occurs once in
  // this pattern.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i % 256);
  std::string meta = R"({"traceparent":"00-abc","planned":"2026-01-01T00:00:00Z"})";
  ASSERT_TRUE(QueuePushWithMetadata(*store_, "default", 1, B(nul), 1, B(meta)));
  ASSERT_TRUE(QueuePush(*store_, "default", 1, B(big), 2));
  // Same queue, type and priority as the first payload, and the same text up to the NUL. If the
  // duplicate check stopped at the NUL, this push would be refused.
  ASSERT_TRUE(QueuePush(*store_, "default", 1, B(std::string("a\0c", 3)), 1));

  QueueItem first = Pop("default");
  EXPECT_EQ(first.Item.data, nul);
  ASSERT_TRUE(first.Metadata);
  EXPECT_EQ(first.Metadata->data, meta);
  // The NUL is part of the payload, not its end.
  EXPECT_EQ(Pop("default").Item.data, std::string("a\0c", 3));
  // Comes last because its priority value is 2 while the other two items have 1.
  QueueItem second = Pop("default");
  EXPECT_EQ(second.Item.data, big);
  EXPECT_EQ(second.Metadata, std::nullopt);
  EXPECT_EQ(ValueOf(QueuePeek(*store_, "default", B(big))).Id, second.Id);
  // Metadata takes no part in the comparison, so adding some does not make this a new item. The
  // stored copy is leased by now and still counts.
  EXPECT_TRUE(errors::Is(QueuePushWithMetadata(*store_, "default", 1, B(big), 2, B(meta)).error(),
                         ErrDuplicateQueueItem));
  EXPECT_EQ(ApiCode(QueuePeek(*store_, "default", B("absent"))), 4);
}

TEST_P(QueueTest, RenewalAndCompletionNeedTheItemsPermit) {
  QueueItem item = Push("default", 1, "work");
  QueueItem leased = Pop("default");
  const std::string permit = leased.Permit.String;

  struct Case {
    const char* name;
    int64_t id;
    // Each row has one thing wrong with it. The permit is compared as exact text, so neither a
    // malformed string nor a change of letter case may match, and a correct permit does not work
    // for another id.
    std::string permit;
  } stale[] = {
      {"another GUID", item.Id, NewGUID().String()},
      {"not a GUID", item.Id, "'; DELETE FROM queue; --"},
      {"empty", item.Id, ""},
      {"upper-case form of the permit", item.Id, [&] {
         std::string p = permit;
         for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return p;
       }()},
      {"right permit, wrong id", item.Id + 1, permit},
  };
  for (const auto& c : stale) {
    SCOPED_TRACE(c.name);
    ExpectNoEntry(QueueHeartbeat(*store_, c.id, c.permit, std::chrono::seconds(60)), c.id, c.permit);
    ExpectNoEntry(QueueComplete(*store_, c.id, c.permit), c.id, c.permit);
  }
  // The refused calls must leave the lease exactly as it was, including its expiry, which a
  // heartbeat would have moved.
  QueueItem unchanged = ValueOf(GetOldestQueueItem(*store_, "default"));
  EXPECT_EQ(unchanged.Permit, leased.Permit);
  EXPECT_TRUE(unchanged.Heartbeat.Equal(leased.Heartbeat));

  ASSERT_TRUE(QueueHeartbeat(*store_, item.Id, permit, std::chrono::minutes(10)));
  EXPECT_NEAR(DbSecondsUntil("queue", "heartbeat", item.Id), 600, 5);
  // Shortens the ten-minute lease just granted, which shows that the expiry is set from the
  // current time and not extended from the old one. The fraction also has to survive, hence the
  // tighter tolerance.
  ASSERT_TRUE(QueueHeartbeat(*store_, item.Id, permit, std::chrono::milliseconds(1500)));
  EXPECT_NEAR(DbSecondsUntil("queue", "heartbeat", item.Id), 1.5, 1);
  ASSERT_TRUE(QueueComplete(*store_, item.Id, permit));
  // Completion deletes the row, so quoting the same permit a second time finds nothing.
  ExpectNoEntry(QueueComplete(*store_, item.Id, permit), item.Id, permit);
  EXPECT_TRUE(errors::Is(GetOldestQueueItem(*store_, "default").error(), ErrQueueNoEntries));
}

TEST_P(QueueTest, SweepFreesLeasesExpiredAtLeastTheAgeAgo) {
  EXPECT_EQ(QueueSweep(*store_, Duration(0)).error().Message(), "queue: age must be positive");
  EXPECT_TRUE(errors::Is(QueueSweep(*store_, Duration(-1)).error(), ErrQueueInvalidAge));

  QueueItem kept = Push("default", 1, "kept");
  QueueItem freed = Push("default", 2, "freed");
  QueueItem never = Push("default", 3, "never");
  // The priorities make the order certain: this pop leases "kept", the next one "freed", and
  // "never" stays untouched.
  QueueItem keptLease = Pop("default");
  QueueItem oldLease = Pop("default");
  // The two expiries lie on either side of the 300-second cutoff. The first has one second to
  // spare, because time goes on between this line and the sweep.
  SetDbTime("queue", "heartbeat", kept.Id, -299);
  SetDbTime("queue", "heartbeat", freed.Id, -300.5);
  ASSERT_TRUE(QueueSweep(*store_, std::chrono::seconds(300)));

  QueueItem stillLeased = ValueOf(QueuePeek(*store_, "default", B("kept")));
  EXPECT_EQ(stillLeased.Permit, keptLease.Permit);
  QueueItem swept = ValueOf(QueuePeek(*store_, "default", B("freed")));
  EXPECT_FALSE(swept.Permit.Valid);
  EXPECT_FALSE(swept.Hostname.Valid);
  // A sweep clears permit and hostname but leaves the old expiry and start time, so a valid
  // heartbeat does not mean that an item is leased.
  EXPECT_TRUE(swept.Heartbeat.Valid);
  EXPECT_TRUE(swept.StartedTime.Equal(oldLease.StartedTime));
  QueueItem untouched = ValueOf(QueuePeek(*store_, "default", B("never")));
  EXPECT_FALSE(untouched.Heartbeat.Valid);

  // Popped again by another node; the old holder has lost it.
  UseSettings("node-b", true);
  // The swept item is the only free one within the limit of 2, since "kept" is still leased and
  // "never" has priority 3.
  QueueItem again = Pop("default", 2);
  EXPECT_EQ(again.Id, freed.Id);
  EXPECT_EQ(again.Hostname.String, "node-b");
  // The item is leased again, but under a new permit, so the old holder can neither prolong nor
  // finish the new holder's work.
  ExpectNoEntry(QueueHeartbeat(*store_, freed.Id, oldLease.Permit.String, std::chrono::seconds(60)), freed.Id,
                oldLease.Permit.String);
  ExpectNoEntry(QueueComplete(*store_, freed.Id, oldLease.Permit.String), freed.Id, oldLease.Permit.String);
  ASSERT_TRUE(QueueComplete(*store_, freed.Id, again.Permit.String));
  EXPECT_EQ(never.Priority, 3);
}

TEST_P(QueueTest, DeleteRemovesFreeItemsOnly) {
  QueueItem leased = Push("default", 1, "busy");
  QueueItem free = Push("default", 2, "idle");
  // Takes "busy", which has the lower priority value, and leaves "idle" free.
  Pop("default");
  EXPECT_EQ(ApiCode(QueueDelete(*store_, leased.Id)), 100);
  EXPECT_EQ(QueueDelete(*store_, leased.Id).error().Message(), "Unable to remove item. It is being processed.");
  EXPECT_EQ(ApiCode(QueueDelete(*store_, 999)), 4);
  ASSERT_TRUE(QueueDelete(*store_, free.Id));
  // The item was just removed, so a second delete reports it as missing and not as leased.
  EXPECT_EQ(ApiCode(QueueDelete(*store_, free.Id)), 4);
  EXPECT_THAT(Ids(ValueOf(ListAllQueueItems(*store_))), ElementsAre(leased.Id));
}

TEST_P(QueueTest, PagesGoByIdWhateverTheOrderFlag) {
  std::vector<int64_t> ids;
  // Odd positions go to "git" and even ones to "default". Priorities fall from 10 to 6 as the ids
  // rise, so a page sorted by priority would come out reversed.
  for (int i = 0; i < 5; i++) ids.push_back(Push(i % 2 ? "git" : "default", 10 - i, Sprintf("p%d", i)).Id);
  Push("memberships", 1, "other");

  // Page 2 of size 2 skips two items and takes the third and fourth pushed. The total of 5 leaves
  // out the "memberships" item, whose queue was not asked for.
  auto page = ValueOf(ListQueueItemsPaged(*store_, {"default", "git"}, {.PageNumber = 2, .PageSize = 2, .AscOrder = false}));
  EXPECT_THAT(Ids(page.first), ElementsAre(ids[2], ids[3]));
  EXPECT_EQ(page.second, (paging::OffsetInfo{2, 5}));
  // "git" holds the second and fourth items, so its second page of one is the fourth.
  auto last = ValueOf(ListQueueItemsPaged(*store_, {"git"}, {.PageNumber = 2, .PageSize = 1}));
  EXPECT_THAT(Ids(last.first), ElementsAre(ids[3]));
  EXPECT_EQ(last.second.TotalCount, 2);

  auto zero = ListQueueItemsPaged(*store_, {"git"}, {.PageNumber = 0, .PageSize = 2});
  EXPECT_EQ(zero.error().Message(), "PageNumber cannot be less than 1");
  // Uses a store that cannot answer, to show that an empty list of names returns before any
  // statement runs. The page number of 0, refused just above, is accepted on this path.
  auto none = ListQueueItemsPaged(*BrokenStore(), {}, {.PageNumber = 0, .PageSize = 2});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->first.empty());
  EXPECT_EQ(none->second, (paging::OffsetInfo{0, 0}));

  EXPECT_EQ(ValueOf(ListQueueItems(*store_, "git")).size(), 2u);
  EXPECT_EQ(ValueOf(ListAllQueueItems(*store_)).size(), 6u);
  EXPECT_EQ(ValueOf(GetOldestQueueItem(*store_, "git")).Id, ids[1]);
}

TEST(QueueItemTest, JsonFormUsesTheFieldKeys) {
  QueueItem item;
  item.Id = 7;
  item.Name = "git";
  item.Priority = 0;
  item.Type = 2;
  // The angle brackets and ampersand sit inside the payload, where base64 hides them, so they need
  // no JSON escaping.
  item.Item = B(R"({"a":"<&>"})");
  item.CreatedTime = TimePoint(std::chrono::seconds(1'800'000'000));
  item.UpdatedTime = item.CreatedTime;
  EXPECT_EQ(item.MarshalJSON(),
            R"({"id":7,"name":"git","priority":0,"type":2,"item":"eyJhIjoiPCY+In0=","heartbeat":null,)"
            R"("hostname":null,"permit":null,"created_time":"2027-01-15T08:00:00Z",)"
            R"("updated_time":"2027-01-15T08:00:00Z","started_time":null})");
  item.Name = "<q>";
  item.Metadata = B("m");
  // The half second is printed as ".5" without trailing zeros, while whole seconds have no
  // fraction at all.
  item.Heartbeat = NullTime{item.CreatedTime + std::chrono::milliseconds(1500), true};
  item.Hostname = NullString{"node-a", true};
  item.Permit = NullString{"p", true};
  item.StartedTime = NullTime{item.CreatedTime, true};
  EXPECT_EQ(item.MarshalJSON(),
            R"({"id":7,"name":"\u003cq\u003e","priority":0,"type":2,"item":"eyJhIjoiPCY+In0=","metadata":"bQ==",)"
            R"("heartbeat":"2027-01-15T08:00:01.5Z","hostname":"node-a","permit":"p",)"
            R"("created_time":"2027-01-15T08:00:00Z","updated_time":"2027-01-15T08:00:00Z",)"
            R"("started_time":"2027-01-15T08:00:00Z"})");
}

TEST_P(QueueTest, OwnTransactionsCannotNest) {
  // The transaction opened here is what makes the calls below nested. Both are refused with the
  // same error, and the outer transaction is then completed normally.
  auto tx = ValueOf(store_->BeginTransaction());
  EXPECT_EQ(QueuePush(*tx, "default", 1, B("x"), 1).error().Message(), "nested transactions are not supported.");
  EXPECT_EQ(QueuePop(*tx, "default", 1).error().Message(), "nested transactions are not supported.");
  Status done = Ok();
  tx->CompleteTransaction(&done);
}

// Two consumer processes empty one queue of 2,000 items at once: each item
// is leased once and completed once.
TEST_P(QueueTest, TwoProcessesPopEveryItemExactlyOnce) {
  constexpr int kItems = 2000;
  // Inserts the rows directly in one transaction, as QueuePush opens its own and could not run
  // inside this one.
  auto tx = ValueOf(store_->BeginTransaction());
  for (int i = 0; i < kItems; i++) {
    // The seven priorities, 0 to 6, each cover about 286 items, so the consumers keep competing
    // for rows that tie on priority.
    ASSERT_TRUE(tx->Exec(tx->Rebind("INSERT INTO queue (name, priority, type, item) VALUES (?, ?, 1, ?)"),
                         std::string("default"), i % 7, B(Sprintf("item-%d", i))));
  }
  Status committed = Ok();
  tx->CompleteTransaction(&committed);
  ASSERT_TRUE(committed);

  std::string location = IsPostgres() ? options_.Postgres.URL : options_.SQLite.Dir;
  // Both consumers are given this path, and the file is not created until both have been started.
  std::string go = TempDir() + "/go";
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; i++) {
    pids.push_back(testing::SpawnWithOutput({HALYARD_STORE_QUEUE_HELPER, Provider(), location, options_.InstallRoot,
                                             "default", Sprintf("node-%d", i), go},
                                            Sprintf("%s/consumer%d", TempDir(), i)));
  }
  std::ofstream(go).put('\n');
  std::map<int64_t, int> leased, completed;
  // Collecting permits in a set exposes reuse: if two leases shared one, fewer than 2,000 would
  // remain.
  std::set<std::string> permits;
  for (int i = 0; i < 2; i++) {
    // Waiting for the exit first means the output file is complete before it is read.
    EXPECT_EQ(testing::WaitExit(pids[i]), 0);
    std::ifstream out(Sprintf("%s/consumer%d", TempDir(), i));
    std::string word, last;
    int64_t id = 0;
    int mine = 0;
    // Reads the consumer's log word by word: "leased" is followed by an id and a permit,
    // "completed" by an id, and "RESULT" by a summary.
    while (out >> word) {
      if (word == "leased") {
        std::string permit;
        out >> id >> permit;
        leased[id]++;
        permits.insert(permit);
      } else if (word == "completed") {
        out >> id;
        completed[id]++;
        mine++;
      } else if (word == "RESULT") {
        // Takes the rest of the line with its leading space, which is why the expected text below
        // begins with one.
        std::getline(out, last);
      }
    }
    EXPECT_EQ(last, Sprintf(" ok %d", mine)) << "consumer " << i;
    // True for a failure anywhere in the test so far, so trouble with the first consumer also
    // prints the second one's log. Only the last 2,000 characters are shown, and the size test
    // keeps the subtraction from wrapping on a shorter log.
    if (::testing::Test::HasFailure()) {
      std::ifstream again(Sprintf("%s/consumer%d", TempDir(), i));
      std::stringstream all;
      all << again.rdbuf();
      std::string text = all.str();
      ADD_FAILURE() << "consumer " << i << " output ends:\n" << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    }
  }
  // The sizes show that no item was missed, and the counts below that none was leased or completed
  // twice.
  EXPECT_EQ(leased.size(), static_cast<size_t>(kItems));
  EXPECT_EQ(completed.size(), static_cast<size_t>(kItems));
  EXPECT_EQ(permits.size(), static_cast<size_t>(kItems));
  for (const auto& [id, n] : leased) EXPECT_EQ(n, 1) << "item " << id;
  for (const auto& [id, n] : completed) EXPECT_EQ(n, 1) << "item " << id;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM queue"), 0);
}

HALYARD_INSTANTIATE_BACKENDS(QueueTest);

// A fixture of its own lets this race run on a different set of backends from the other queue
// tests.
class QueuePushRaceTest : public testing::JobStoreTest {};

// Both pushes pass a slowed duplicate check at the same time; only the
// push lock keeps the second from inserting too.
TEST_P(QueuePushRaceTest, TwoConnectionsPushingOneItemStoreOneRow) {
  // Delays the duplicate check by matching a piece of its SQL and returns no error, so the
  // statement still runs. If the wording of that query in the push changes, the delay stops
  // without notice and the race is hardly tested.
  auto slowCheck = [](std::string_view q) -> std::optional<Error> {
    if (q.find("SELECT id FROM queue") != std::string_view::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return std::nullopt;
  };
  std::shared_ptr<Store> stores[2];
  // Each pusher gets its own store, so the two transactions run on separate connections as they
  // would from two hosts.
  for (auto& s : stores) s = CreateHalyardDbConn(NewBaseConn(testing::OpenFaultyDB(options_, Provider(), slowCheck)), options_);
  Status results[2];
  std::thread pushers[2];
  for (int i = 0; i < 2; i++) {
    // The index is captured by value because the loop changes it while the threads run. Each
    // thread writes its own slot, and the slots are read after both joins.
    pushers[i] = std::thread([&, i] { results[i] = QueuePush(*stores[i], "git", 2, B(R"({"app_id":7})"), 0); });
  }
  for (auto& t : pushers) t.join();
  int stored = 0, refused = 0;
  for (const Status& r : results) {
    if (r) {
      stored++;
    } else {
      EXPECT_TRUE(errors::Is(r.error(), ErrDuplicateQueueItem)) << r.error().Message();
      refused++;
    }
  }
  // Either thread may win, so the test counts outcomes instead of naming one.
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(ValueOf(CountItemsInQueue(*store_, "git")), 1);
}

// Restricted to PostgreSQL, the one backend on which a push takes the advisory lock.
HALYARD_INSTANTIATE_POSTGRES_ONLY(QueuePushRaceTest);

}  // namespace
}  // namespace halyard::store
