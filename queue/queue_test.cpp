/*
 * Checks the item types, the store-backed queue and the consumer that drains it. Most tests add
 * items, let Consume run a consumer on a second thread until a condition holds, and then compare
 * table rows, what a Recording collected and the log text. The log is also the signal for
 * progress: several conditions count "Queue item completed" in the in-memory writer, so changing
 * that message stalls them until the time limit. The last test replaces the in-process consumer
 * with two helper processes, so that one can be killed while it holds leases.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "queue/consumer.h"
#include "queue/item_type.h"
#include "queue/store_queue.h"
#include "store/errors.h"
#include "store/queue.h"
#include "store/testing/job_test_fixture.h"
#include "util/testing/built_program.h"
#include "zqlog/test_support.h"

namespace halyard::queue {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using store::testing::ValueOf;

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// An unknown number is kept as the enum's value rather than mapped to a known type: 7 stays 7,
// goes to the "default" queue with priority 1000, and comes with an error beside the value instead
// of in place of it.
TEST(ItemTypeTest, TypesNameTheirQueuePriorityAndText) {
  struct Case {
    int64_t n;
    std::string text, queue;
    int64_t priority;
    bool valid;
  };
  const Case cases[] = {
      {1, "ScheduledRender", "default", 100, true}, {2, "GitFetch", "git", 100, true},
      {3, "MembershipUpdater", "memberships", 100, true}, {4, "JobFinalizer", "job-finalizer", 100, true},
      {7, "Unknown ItemType: 7", "default", 1000, false}, {0, "Unknown ItemType: 0", "default", 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    auto [t, err] = ItemTypeOf(c.n);
    EXPECT_EQ(static_cast<int64_t>(t), c.n);
    EXPECT_EQ(String(t), c.text);
    EXPECT_EQ(QueueName(t), c.queue);
    EXPECT_EQ(Priority(t), c.priority);
    EXPECT_EQ(err.has_value(), !c.valid);
    if (err) {
      EXPECT_EQ(err->Message(), Sprintf("%d is not a valid ItemType", c.n));
    }
  }
}

// Records every payload it runs; blocks while hold is set.
struct Recording {
  // Guards payloads and lastMetadata; the other members are atomics because workers and the test
  // thread touch them without the lock.
  std::mutex mu;
  // A multiset, so that an item run twice shows up as two entries.
  std::multiset<std::string> payloads;
  std::atomic<int> running{0};
  // The highest value running has reached, which is how a test sees the consumer's limit.
  std::atomic<int> most{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> fail{false};
  // Overwritten by every run, so it only says something definite when all items carry the same
  // metadata.
  std::string lastMetadata;
};

class recordingWorker final : public Worker {
 public:
  // The Recording is borrowed, so it must outlive the worker.
  explicit recordingWorker(Recording* r) : r_(r) {}
  Status Run(const Context& ctx, const store::Bytes& payload, const std::vector<jobopt::Option>& options) override {
    int now = ++r_->running;
    // Raises most to now without a lock. A failed exchange reloads m, so the loop stops as soon as
    // another worker has stored something at least as high: with now = 2 and m reloaded as 3,
    // there is nothing left to do.
    for (int m = r_->most; now > m && !r_->most.compare_exchange_weak(m, now);) {
    }
    while (r_->hold && !ctx.Done()) std::this_thread::sleep_for(5ms);
    // Also set when hold was never on, as long as the context had ended by this point.
    if (ctx.Done()) r_->sawCancel = true;
    {
      std::lock_guard lock(r_->mu);
      r_->payloads.insert(payload.data);
      r_->lastMetadata = jobopt::Apply(options).Metadata;
    }
    --r_->running;
    // The payload is recorded before this return, so a failing run still counts as a run.
    if (r_->fail) return Unexpected(errors::New("render broke"));
    return Ok();
  }

 private:
  Recording* r_;
};

class QueueTest : public store::testing::JobStoreTest {
 protected:
  // The order matters: the logger writes to out_, and the debug logger is built from the logger.
  void SetUp() override {
    JobStoreTest::SetUp();
    out_ = std::make_shared<zqlog::testing::MemoryWriter>();
    logger_ = zqlog::testing::NewTestLogger(out_);
    dlog_ = std::make_shared<zqlog::DebugLogger>(logger_, 0);
  }

  // The 20 ms poll wait keeps the tests quick. The 60 s default for warnings means that a test
  // which needs a second warning has to pass a shorter interval.
  std::shared_ptr<StoreQueue> NewQueue(Duration warnInterval = Duration(60s)) {
    return NewStoreQueue(logger_, *dlog_, store_, Duration(20ms), warnInterval);
  }

  // Runs a consumer of type t over q until done() holds (or 10 s pass).
  void Consume(const std::shared_ptr<Queue>& q, ItemType t, int64_t limit, std::shared_ptr<WorkerFactoryFinder> finder,
               const std::function<bool()>& done, ConsumerTimings timings = fastTimings()) {
    // Running out of time is not reported here; it shows only in the checks the caller makes
    // afterwards. The consumer is cancelled and joined before the return, since its thread refers
    // to locals of this function.
    auto consumer = NewQueueConsumer(logger_, *dlog_, q, NewWorkLimiter(*dlog_, limit, t), finder, t, timings);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The context gets a copy of its own in the closure, because it comes from a structured
    // binding, which a lambda could not capture by reference before C++20.
    std::thread run([&, ctx = ctx] { consumer->Run(ctx); });
    for (auto until = std::chrono::steady_clock::now() + 10s; !done() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    cancel();
    run.join();
  }

  // The 50 ms heartbeat lets a lost lease be noticed soon, and the 10 ms wait keeps repeated
  // completions short.
  static ConsumerTimings fastTimings() {
    ConsumerTimings t;
    t.heartbeatEvery = Duration(50ms);
    t.completeRetryWait = Duration(10ms);
    return t;
  }

  // Registers a factory for t alone. The factory keeps the bare pointer r, so the Recording has to
  // stay alive while the finder is in use.
  std::shared_ptr<WorkerFactoryFinder> Finder(ItemType t, Recording* r) {
    auto f = std::make_shared<WorkerFactoryFinder>();
    f->Register(t, [r] { return std::make_unique<recordingWorker>(r); });
    return f;
  }

  // Counts pending and leased rows alike.
  int64_t Rows() { return Count("SELECT COUNT(*) FROM queue"); }

  std::shared_ptr<zqlog::testing::MemoryWriter> out_;
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> dlog_;
};

// The first duplicate of "repo" warns at once and opens a 400 ms interval; the second falls inside
// it and is only counted. The 450 ms sleep passes the interval, so the duplicate of "other" first
// reports that 1 and then its own payload.
TEST_P(QueueTest, DuplicatesAreSkippedWithOnePairOfWarningsPerInterval) {
  auto q = NewQueue(Duration(400ms));
  EXPECT_FALSE(ValueOf(q->AddWithMetadata({}, ItemType::GitFetch, {"repo"}, {"{\"a\":\"1\"}"})));
  EXPECT_THAT(out_->Text(), HasSubstr("Job queued"));
  // Metadata plays no part; another payload is new work.
  EXPECT_TRUE(ValueOf(q->AddWithMetadata({}, ItemType::GitFetch, {"repo"}, {"{\"a\":\"2\"}"})));
  // Add has no way to say "duplicate", so the skipped item reads as success.
  EXPECT_TRUE(q->Add({}, ItemType::GitFetch, {"repo"}));
  EXPECT_FALSE(ValueOf(q->AddWithMetadata({}, ItemType::GitFetch, {"other"}, {})));
  EXPECT_EQ(Rows(), 2);
  const std::string text = out_->Text();
  EXPECT_EQ(CountOf(text, "there is already a pending item matching repo"), 1);
  EXPECT_THAT(text, Not(HasSubstr("since last warning")));

  // Must be longer than the warning interval given to NewQueue above.
  std::this_thread::sleep_for(450ms);
  out_->Reset();
  EXPECT_TRUE(ValueOf(q->AddWithMetadata({}, ItemType::GitFetch, {"other"}, {})));
  EXPECT_THAT(out_->Text(), HasSubstr("duplicates of pending work items; 1 since last warning."));
  EXPECT_THAT(out_->Text(), HasSubstr("there is already a pending item matching other"));
}

TEST_P(QueueTest, ConsumerRunsEachItemOnceWithinItsLimit) {
  auto q = NewQueue();
  for (int i = 0; i < 5; i++) ASSERT_TRUE(q->Add({}, ItemType::GitFetch, {std::to_string(i)}));
  // Not its queue name, and not its priority.
  ASSERT_TRUE(q->Add({}, ItemType::JobFinalizer, {"9"}));
  // A GitFetch item put in the "git" queue by hand with priority 1000. The consumer asks for at
  // most 100, so this row stays, as does the JobFinalizer row in its own queue: the two rows
  // counted at the end.
  ASSERT_TRUE(store::QueuePush(*store_, "git", 2, {"low"}, 1000));
  Recording r;
  Consume(q, ItemType::GitFetch, 2, Finder(ItemType::GitFetch, &r), [&] {
    return CountOf(out_->Text(), "Queue item completed") == 5;
  });
  EXPECT_EQ(r.payloads, (std::multiset<std::string>{"0", "1", "2", "3", "4"}));
  // An upper bound rather than an equality, because timing decides whether two runs really
  // overlap.
  EXPECT_LE(r.most.load(), 2);
  EXPECT_EQ(Rows(), 2);
  // Items added without metadata reach the worker as an empty JSON object.
  EXPECT_EQ(r.lastMetadata, "{}");
}

TEST_P(QueueTest, AWaitingPollTakesAnItemAddedLaterAndItsJoinEndsIt) {
  auto q = NewQueue();
  const std::string name = QueueName(ItemType::GitFetch);
  Poll p = q->Get(name, Priority(ItemType::GitFetch));
  ASSERT_TRUE(p.join);
  // 60 ms spans about three poll waits of 20 ms, so the poll has found the queue empty and armed
  // itself again before the item is added.
  EXPECT_FALSE(p.items->ReceiveFor(Duration(60ms)).ok());
  ASSERT_TRUE(q->Add({}, ItemType::GitFetch, {"late"}));
  auto got = p.items->ReceiveFor(Duration(5s));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->Payload.data, "late");
  // The polling ended when it delivered the item, so this join returns without waiting.
  p.join();

  // Joined while it waits: its items close and it leases nothing after.
  Poll idle = q->Get(name, Priority(ItemType::GitFetch));
  ASSERT_TRUE(idle.join);
  // Closing interrupt does not wake a waiting poll; the join is what cuts the wait short.
  idle.interrupt->Close();
  idle.join();
  EXPECT_EQ(idle.items->ReceiveFor(Duration(0)).status, util::RecvStatus::kClosed);
  ASSERT_TRUE(q->Add({}, ItemType::GitFetch, {"after"}));
  // Five poll waits, time enough for a poll that was still alive to lease "after".
  std::this_thread::sleep_for(100ms);
  // The one lease is that of "late", which was received but never completed.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM queue WHERE permit IS NOT NULL"), 1);
}

// The condition only lets 200 ms go by, about ten poll waits, in which a consumer with room for
// work would have leased the item.
TEST_P(QueueTest, LimitZeroNeverLeases) {
  auto q = NewQueue();
  ASSERT_TRUE(q->Add({}, ItemType::GitFetch, {"x"}));
  Recording r;
  auto start = std::chrono::steady_clock::now();
  Consume(q, ItemType::GitFetch, 0, Finder(ItemType::GitFetch, &r),
          [&] { return std::chrono::steady_clock::now() - start > 200ms; });
  EXPECT_TRUE(r.payloads.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM queue WHERE permit IS NOT NULL"), 0);
}

// A worker's error does not bring the item back: its row is deleted just as after success.
// Metadata that is not JSON does not stop the run either; the worker sees "{}".
TEST_P(QueueTest, FailedAndDiscardedWorkIsDeleted) {
  auto q = NewQueue();
  ASSERT_TRUE(q->AddWithMetadata({}, ItemType::GitFetch, {"bad"}, {"not json"}));
  Recording r;
  r.fail = true;
  Consume(q, ItemType::GitFetch, 1, Finder(ItemType::GitFetch, &r),
          [&] { return CountOf(out_->Text(), "Queue item completed") == 1; });
  EXPECT_THAT(out_->Text(), HasSubstr("generated error: render broke"));
  EXPECT_THAT(out_->Text(), HasSubstr("Queue item failed"));
  EXPECT_EQ(r.lastMetadata, "{}");
  EXPECT_EQ(Rows(), 0);

  // Without the reset the completion logged above would satisfy the next condition at once, and
  // the consumer would be cancelled before it got to the second item.
  out_->Reset();
  ASSERT_TRUE(q->Add({}, ItemType::GitFetch, {"nobody"}));
  // An empty finder has no factory for GitFetch, so the item goes to the discarding worker.
  Consume(q, ItemType::GitFetch, 1, std::make_shared<WorkerFactoryFinder>(),
          [&] { return CountOf(out_->Text(), "Queue item completed") == 1; });
  EXPECT_THAT(out_->Text(), HasSubstr("DiscardWorker received item: nobody"));
  EXPECT_EQ(Rows(), 0);
}

// A lease taken over by another holder ends the worker instead of letting
// it run on beside the new holder.
TEST_P(QueueTest, LostLeaseEndsTheWorker) {
  auto q = NewQueue();
  ASSERT_TRUE(q->Add({}, ItemType::GitFetch, {"long"}));
  Recording r;
  // Keeps the worker in its loop until its context ends, so only the lost lease can finish it
  // before Consume gives up.
  r.hold = true;
  std::thread thief([&] {
    // Waits up to 2.5 s for the worker to start; changing the permit before the item is leased
    // would not take a lease away from anyone.
    for (int i = 0; i < 500 && r.running == 0; i++) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(store_->Exec("UPDATE queue SET permit = 'someone-else'"));
  });
  Consume(q, ItemType::GitFetch, 1, Finder(ItemType::GitFetch, &r),
          [&] { return CountOf(out_->Text(), "Queue item completed") == 1; });
  thief.join();
  // The replaced permit makes the heartbeat fail, which cancels the worker's context. The
  // completion then fails on the same permit, so the row is left alone.
  EXPECT_TRUE(r.sawCancel);
  EXPECT_THAT(out_->Text(), HasSubstr("Failed to heartbeat queue item"));
  EXPECT_THAT(out_->Text(), HasSubstr("Failed to mark queue item"));
  // The new holder's row stays.
  EXPECT_EQ(Rows(), 1);
}

// Fails the first failures completions with a plain error.
class flakyComplete final : public Queue {
 public:
  // Only Complete behaves differently; the other calls pass straight to the real queue.
  flakyComplete(std::shared_ptr<Queue> real, int failures) : real_(std::move(real)), failures_(failures) {}
  Status Add(const Context& c, ItemType t, const store::Bytes& p) override { return real_->Add(c, t, p); }
  Result<bool> AddWithMetadata(const Context& c, ItemType t, const store::Bytes& p, const store::Bytes& m) override {
    return real_->AddWithMetadata(c, t, p, m);
  }
  Poll Get(const std::string& n, int64_t p) override { return real_->Get(n, p); }
  Status Heartbeat(int64_t id, const std::string& permit, Duration d) override {
    return real_->Heartbeat(id, permit, d);
  }
  Status Complete(int64_t id, const std::string& permit) override {
    calls++;
    // The decrement comes after the comparison: with failures = 3 the first three calls see 3, 2
    // and 1 and fail, and the fourth sees 0 and reaches the real queue.
    if (failures_-- > 0) return Unexpected(errors::New("database is locked"));
    return real_->Complete(id, permit);
  }
  // Counts attempts, including those that fail here.
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<Queue> real_;
  std::atomic<int> failures_;
};

// One attempt and three more make four calls at most. With 3 failures the fourth call deletes the
// row; with 4 it fails too, the error is logged once and the row remains.
TEST_P(QueueTest, FailedCompletionIsTriedThreeTimesMore) {
  struct Case {
    int failures;
    int calls;
    int64_t rowsLeft;
  };
  for (const Case c : {Case{3, 4, 0}, Case{4, 4, 1}}) {
    SCOPED_TRACE(c.failures);
    // Both cases add the payload "x", so a leftover row would turn the second one into a skipped
    // duplicate.
    ASSERT_TRUE(store_->Exec("DELETE FROM queue"));
    out_->Reset();
    auto q = std::make_shared<flakyComplete>(NewQueue(), c.failures);
    ASSERT_TRUE(q->Add({}, ItemType::GitFetch, {"x"}));
    Recording r;
    Consume(q, ItemType::GitFetch, 1, Finder(ItemType::GitFetch, &r),
            [&] { return CountOf(out_->Text(), "Queue item completed") == 1; });
    EXPECT_EQ(q->calls.load(), c.calls);
    EXPECT_EQ(Rows(), c.rowsLeft);
    EXPECT_EQ(CountOf(out_->Text(), "complete: database is locked"), c.rowsLeft == 1 ? 1 : 0);
  }
}

TEST_P(QueueTest, SweepFreesOldLeasesAtOnceAndPerTick) {
  auto q = NewQueue();
  ASSERT_TRUE(q->Add({}, ItemType::GitFetch, {"old"}));
  ASSERT_TRUE(q->Add({}, ItemType::GitFetch, {"young"}));
  // The names follow the order of leasing, not the payloads; the times set below go by Id.
  auto old = ValueOf(store::QueuePop(*store_, "git", 100));
  auto young = ValueOf(store::QueuePop(*store_, "git", 100));
  // With an age of 300 s, a heartbeat 301 s back is old enough to be freed and one 240 s back is
  // not.
  SetDbTime("queue", "heartbeat", old.Id, -301);
  SetDbTime("queue", "heartbeat", young.Id, -240);
  util::Channel<std::chrono::system_clock::time_point> ticks(1);
  ASSERT_TRUE(ticks.Send(std::chrono::system_clock::now()));
  // Closed beforehand so that Sweep returns and can run on the test's own thread.
  ticks.Close();
  q->Sweep(Duration(300s), ticks);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM queue WHERE permit IS NULL"), 1);
  // Popping again proves that the freed lease can be taken, and that it is the old one.
  EXPECT_EQ(ValueOf(store::QueuePop(*store_, "git", 100)).Id, old.Id);

  util::Channel<std::chrono::system_clock::time_point> closed;
  closed.Close();
  // The first pass runs even though the channel is already closed, and a refused age is logged
  // rather than returned.
  q->Sweep(Duration(0), closed);
  EXPECT_THAT(out_->Text(), HasSubstr("Failed to sweep queue items: queue: age must be positive"));
}

// A file that does not exist yet reads as empty, so callers can poll for output before the helper
// has created it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Two processes share the queue; one is killed holding its items. Once the
// sweeper frees those leases the other completes them, so every item runs
// to its end exactly once.
TEST_P(QueueTest, ItemsOfAKilledHolderAreCompletedOnceByThePeer) {
  // Six items and a limit of three per helper: the holder takes three and keeps them, leaving
  // exactly three for the worker until the sweep.
  auto q = NewQueue();
  for (int i = 0; i < 6; i++) ASSERT_TRUE(q->Add({}, ItemType::GitFetch, {"item-" + std::to_string(i)}));
  const std::string location = IsPostgres() ? options_.Postgres.URL : options_.SQLite.Dir;
  const std::string held = TempDir() + "/held", worked = TempDir() + "/worked";
  auto spawn = [&](const std::string& node, const std::string& out, const std::string& mode) {
    return store::testing::SpawnWithOutput({HALYARD_QUEUE_CONSUMER_HELPER, Provider(), location, options_.InstallRoot,
                                            node, out, mode, "6"},
                                           out + ".log");
  };
  pid_t holder = spawn("node-h", held, "hold");
  // The worker must not start before the holder has its three leases, or it could finish items
  // meant to be stranded.
  for (int i = 0; i < 1000 && CountOf(ReadAll(held), "started") < 3; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(CountOf(ReadAll(held), "started"), 3) << ReadAll(held + ".log");
  pid_t worker = spawn("node-w", worked, "work");
  for (int i = 0; i < 1000 && CountOf(ReadAll(worked), "done") < 3; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(CountOf(ReadAll(worked), "done"), 3) << ReadAll(worked + ".log");

  ::kill(holder, SIGKILL);
  store::testing::WaitExit(holder);
  // Six minutes later, as the sweeper sees the dead holder's leases (the
  // live one's are renewed).
  ASSERT_TRUE(store_->Exec(store_->Rebind(Sprintf("UPDATE queue SET heartbeat = %s WHERE hostname = 'node-h'",
                                                  store::internal::DbNowPlus(store_->DriverName()))),
                           store::internal::DbOffset(store_->DriverName(), Duration(-360s))));
  util::Channel<std::chrono::system_clock::time_point> noTicks;
  // With no ticks to come, Sweep makes a single pass.
  noTicks.Close();
  q->Sweep(Duration(300s), noTicks);
  // The worker exits with 0 only after six items are done, so this waits for the three freed ones
  // as well.
  EXPECT_EQ(store::testing::WaitExit(worker), 0) << ReadAll(worked + ".log");
  std::multiset<std::string> done;
  // Only the worker's file is read; the holder's has nothing but "started" lines. An item done
  // twice would appear twice and break the comparison.
  for (const std::string& line : zqlog::testing::Lines(ReadAll(worked))) done.insert(line);
  std::multiset<std::string> want;
  for (int i = 0; i < 6; i++) want.insert("done item-" + std::to_string(i));
  EXPECT_EQ(done, want);
  EXPECT_EQ(Rows(), 0);
}

HALYARD_INSTANTIATE_BACKENDS(QueueTest);

}  // namespace
}  // namespace halyard::queue
