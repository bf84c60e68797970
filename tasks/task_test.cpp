/*
 * Checks tasks through the manager that makes them: polling by message index, level filtering, the
 * outcome of each kind of report, waking of waiters, sweeping and identifiers. The TaskTest
 * fixture gives its manager a clock that stands still until a test calls advance, so ages and
 * completion times can be compared exactly. The manager tests at the end use the system clock, and
 * one of them scripts the identifier source to force a collision and a failure.
 */
#include "tasks/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "api/api_error.h"
#include "tasks/manager.h"
#include "tasks/task_error.h"
#include "util/fmt.h"

namespace halyard::tasks {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

class TaskTest : public testing::Test {
 protected:
  // Throws on failure, since gtest's ASSERT macros can't be used in a function that returns a
  // value.
  std::shared_ptr<Task> newTask(int64_t user = 7) {
    auto task = manager_->NewTask(user);
    if (!task) throw std::runtime_error(task.error().Message());
    return *task;
  }

  // Atomic: the janitor thread reads the clock while a test moves it.
  TimePoint now() const { return now_.load(); }
  // A separate load and store, which is enough because only the test's own thread moves the clock.
  void advance(std::chrono::seconds d) { now_.store(now_.load() + d); }

  // Starts 438,000 hours after the epoch, since a completion time of zero would read as still
  // running. Declared before manager_, whose clock reads it.
  std::atomic<TimePoint> now_{TimePoint(std::chrono::hours(24 * 365 * 50))};
  std::shared_ptr<Manager> manager_ = NewManager([this] { return now(); });
};

TEST_F(TaskTest, EmptyTaskPollsFromZeroButNotBeyond) {
  auto task = newTask();
  auto ct = task->AsClientTask(0);
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->MarshalJSON().value(),
            Sprintf(R"({"id":"%s","user_id":7,"status":[],"result":null,"finished":false,"code":0,"error":"",)"
                    R"("last_status":0})",
                    task->Id));
  // With no messages yet, 0 is the only valid start: 1 lies beyond the end and -1 below it, and
  // both give the same user error.
  for (int64_t start : {1, -1}) {
    SCOPED_TRACE(start);
    auto bad = task->AsClientTask(start);
    ASSERT_FALSE(bad);
    const api::ApiError* api = api::AsApiError(bad.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Code, 13);
    EXPECT_EQ(api->ResponseCode, 400);
    EXPECT_TRUE(api->IsUser);
    EXPECT_EQ(api->Message(), "The requested range is invalid.");
  }
}

TEST_F(TaskTest, ProgressKeepsInfoAndAboveInOrder) {
  auto task = newTask();
  task->Debugf("hidden %d", 1);
  task->Infof("step %d", 1);
  // WithFields returns the task itself, so this message lands in the same list, in order and
  // without the field.
  task->WithFields({{"task", 7}})->Warnf("step %d", 2);
  task->ErrorfCtx(Context::Background(), "step %s", "3");
  task->DebugfCtx(Context::Background(), "hidden too");

  auto all = task->AsClientTask(0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->StatusMessages, (std::vector<std::string>{"step 1", "step 2", "step 3"}));
  EXPECT_EQ(all->LastStatus, 3);
  // LastStatus is the next start to ask for: after 3 messages, 2 still yields the last one, 3
  // yields nothing and 4 is an error.
  auto rest = task->AsClientTask(2);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->StatusMessages, (std::vector<std::string>{"step 3"}));
  auto none = task->AsClientTask(3);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->StatusMessages.empty());
  EXPECT_EQ(none->LastStatus, 3);
  EXPECT_FALSE(task->AsClientTask(4));
}

// Counts conversions to text: a dropped debug call must not make any.
struct Expensive {
  static inline std::atomic<int> calls{0};
  std::string String() const {
    calls++;
    return "costly";
  }
};

// Covers the plain call, the one with a context and the one through WithFields, since each could
// convert its arguments on its own path.
TEST_F(TaskTest, DroppedDebugCallsConvertNoArguments) {
  auto task = newTask();
  Expensive::calls = 0;
  task->Debugf("%v", Expensive{});
  task->DebugfCtx(Context::Background(), "%v", Expensive{});
  task->WithFields({{"task", 7}})->Debugf("%v", Expensive{});
  EXPECT_EQ(Expensive::calls, 0);
  // Shows that the counter works: an admitted message converts its argument exactly once, so the
  // zero above means something.
  task->Infof("%v", Expensive{});
  EXPECT_EQ(Expensive::calls, 1);
  EXPECT_EQ(task->AsClientTask(0)->StatusMessages, std::vector<std::string>{"costly"});
}

TEST_F(TaskTest, ResultShowsOnlyOnceFinished) {
  auto withResult = newTask();
  withResult->SetResult({"repository", Value(ValueMap{{"branches", ValueList{"main"}}})});
  // The result is already stored but must stay hidden, so that a client never takes it for the
  // outcome of a task that may yet fail.
  auto running = withResult->AsClientTask(0);
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->Result.has_value());
  withResult->ReportSucceeded();
  auto done = withResult->AsClientTask(0);
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->Result.has_value());
  EXPECT_EQ(done->MarshalJSON().value(),
            Sprintf(R"({"id":"%s","user_id":7,"status":[],"result":{"type":"repository","data":{"branches":)"
                    R"(["main"]}},"finished":true,"code":0,"error":"","last_status":0})",
                    withResult->Id));

  // Without SetResult, a finished task still has a result, with an empty type and nil data. The
  // clock hasn't moved, so the completion time equals now.
  auto bare = newTask();
  bare->ReportSucceeded();
  auto ct = bare->AsClientTask(0);
  ASSERT_TRUE(ct);
  ASSERT_TRUE(ct->Result.has_value());
  EXPECT_EQ(ct->Result->Type, "");
  EXPECT_TRUE(ct->Result->Data.IsNil());
  EXPECT_EQ(bare->CompletedTime(), now());

  // NaN has no JSON form. Taking the client view still works, and the failure appears only when
  // that view is encoded.
  auto nan = newTask();
  nan->SetResult({"x", Value(std::nan(""))});
  nan->ReportSucceeded();
  EXPECT_FALSE(nan->AsClientTask(0)->MarshalJSON());
}

// Each case gives the reported error, then the code, message, result type and result data a client
// should see. A task error is split into result and cause, and an error that isn't itself an
// ApiError gets code 1, even when it wraps one.
TEST_F(TaskTest, FailuresCarryTheirCodeMessageAndTaskResult) {
  struct Case {
    const char* name;
    Error err;
    api::ApiErrorCode code;
    std::string message, type, data;
  } cases[] = {
      {"task error over ApiError",
       NewError(api::NewApiUserError(10), "git-fetch-failed-error", "Could not fetch the repository."), 10,
       "The requested object doesn't belong to you.", "git-fetch-failed-error",
       "Could not fetch the repository."},
      {"plain error", errors::New("disk full"), 1, "disk full", "", ""},
      {"task error over plain error", NewError(errors::New("exit status 1"), "build-failed-error", "Build failed."),
       1, "exit status 1", "build-failed-error", "Build failed."},
      {"wrapped ApiError is not one", Errorf("deploy: %w", api::NewApiUserError(4)), 1,
       "deploy: The requested object does not exist.", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = newTask();
    task->ReportFailed(c.err);
    auto ct = task->AsClientTask(0);
    ASSERT_TRUE(ct);
    EXPECT_TRUE(ct->Finished);
    EXPECT_EQ(ct->ErrorCode, c.code);
    EXPECT_EQ(ct->Error, c.message);
    ASSERT_TRUE(ct->Result.has_value());
    EXPECT_EQ(ct->Result->Type, c.type);
    // Empty data in a case stands for no task error, where the result keeps its default nil value
    // instead of an empty string.
    if (c.data.empty()) {
      EXPECT_TRUE(ct->Result->Data.IsNil());
    } else {
      EXPECT_EQ(ct->Result->Data.AsString(), c.data);
    }
  }
}

TEST_F(TaskTest, OnlyTheFirstReportCounts) {
  auto task = newTask();
  task->ReportFailed(errors::New("first"));
  const TimePoint first = task->CompletedTime();
  // Moves the clock so that a second report that overwrote the completion time would show up as
  // one hour later.
  advance(1h);
  task->ReportSucceeded();
  // Has code 4, unlike the first failure's 1, so an overwritten code would be noticed too.
  task->ReportFailed(api::NewApiUserError(4));
  auto ct = task->AsClientTask(0);
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->ErrorCode, 1);
  EXPECT_EQ(ct->Error, "first");
  EXPECT_EQ(task->CompletedTime(), first);
}

TEST(TaskErrorTest, TextJoinsTypeDataAndCause) {
  const Error cause = errors::New("exit status 128");
  const Error err = NewError(cause, "git-fetch-failed-error", "Could not fetch.");
  EXPECT_EQ(err.Message(), "git-fetch-failed-error: Could not fetch.: exit status 128");
  // The cause must be reachable in two ways: through the chain, as here, and through Unwrap on the
  // detail, which ReportFailed uses.
  EXPECT_TRUE(errors::Is(err, cause));
  const auto* te = errors::As<taskError>(err);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->Type(), "git-fetch-failed-error");
  EXPECT_EQ(te->Data(), "Could not fetch.");
  EXPECT_TRUE(te->Unwrap().SameAs(cause));
}

TEST_F(TaskTest, EveryWaiterWakesWhenTheTaskFinishes) {
  auto task = newTask();
  std::atomic<int> woken{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 2; ++i) {
    pollers.emplace_back([&] {
      // The time limit keeps a missed wake-up from hanging the test. Only a closed channel counts,
      // and the task must already read as finished then, because finish sets its state before it
      // closes the channel.
      auto r = task->Done()->ReceiveFor(Duration(10s));
      if (r.status == util::RecvStatus::kClosed && task->AsClientTask(0)->Finished) ++woken;
    });
  }
  // Gives the pollers time to block on the channel, so the close has to wake threads that are
  // really waiting.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), 0);
  task->ReportSucceeded();
  for (auto& t : pollers) t.join();
  EXPECT_EQ(woken.load(), 2);
}

// If old finishes at T, atCutoff finishes at T+1s and the sweep runs at T+24h+1s, which puts the
// cutoff at T+1s. Only old is strictly before it; a task exactly on the cutoff stays.
TEST_F(TaskTest, SweepDropsOnlyTasksFinishedBeforeTheCutoff) {
  auto old = newTask();
  old->ReportSucceeded();
  advance(1s);
  auto atCutoff = newTask();
  atCutoff->ReportFailed(errors::New("x"));
  auto running = newTask();
  advance(24h);  // old finished 24h and 1s ago, atCutoff exactly 24h ago

  manager_->Sweep(Duration(24h));
  EXPECT_EQ(manager_->Get(old->Id), nullptr);
  EXPECT_EQ(manager_->Get(atCutoff->Id), atCutoff);
  EXPECT_EQ(manager_->Get(running->Id), running);

  // Now atCutoff is far past the age limit and goes, while the running task stays however long it
  // has existed.
  advance(1000h);
  manager_->Sweep(Duration(24h));
  EXPECT_EQ(manager_->Get(atCutoff->Id), nullptr);
  EXPECT_EQ(manager_->Get(running->Id), running);
}

TEST_F(TaskTest, JanitorSweepsOnEachTickUntilTheTickerCloses) {
  auto task = newTask();
  task->ReportSucceeded();
  // Capacity 0 makes each send wait for the janitor to receive, which the paired sends below rely
  // on.
  auto ticker = util::MakeChannel<TimePoint>(0);
  std::thread janitor([&] { manager_->Janitor(ticker, Duration(1h)); });
  // A send returns once the janitor has taken the tick, so the second of two
  // sends also means the sweep of the first is over.
  ASSERT_TRUE(ticker->Send(now()));
  ASSERT_TRUE(ticker->Send(now()));
  EXPECT_EQ(manager_->Get(task->Id), task);  // not old enough yet
  // The cutoff becomes one hour after the task finished, so the next sweep removes it.
  advance(2h);
  ASSERT_TRUE(ticker->Send(now()));
  ASSERT_TRUE(ticker->Send(now()));
  EXPECT_EQ(manager_->Get(task->Id), nullptr);
  // Receive then yields nothing and Janitor returns; without the close, the join would wait
  // forever.
  ticker->Close();
  janitor.join();
}

// With 52 choices for the first character and 62 for each of the other 15, a repeat among 200
// identifiers is practically impossible, so the set must hold all 200.
TEST(ManagerTest, IdentifiersAreRandomLettersAndDigitsStartingWithALetter) {
  auto manager = NewManager();
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto task = manager->NewTask(1);
    ASSERT_TRUE(task);
    const std::string& id = (*task)->Id;
    ASSERT_EQ(id.size(), 16u);
    EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(id[0]))) << id;
    for (char c : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
    seen.insert(id);
    EXPECT_EQ(manager->Get(id), *task);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(manager->Get("missing"), nullptr);
}

TEST(ManagerTest, CollidingIdentifierNeverReplacesATask) {
  // The first task takes the first entry. The second draws the same one, finds it in use and draws
  // again, which gives the b's. A fourth draw would throw from at().
  std::vector<std::string> ids = {"aaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"};
  std::size_t next = 0;
  auto manager = NewManager([] { return std::chrono::system_clock::now(); },
                            [&]() -> Result<std::string> { return ids.at(next++); });
  auto first = manager->NewTask(1);
  ASSERT_TRUE(first);
  auto second = manager->NewTask(2);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->Id, "bbbbbbbbbbbbbbbb");
  // The first task must still be the one found under the contested identifier, with its own user.
  EXPECT_EQ(manager->Get("aaaaaaaaaaaaaaaa"), *first);
  EXPECT_EQ(manager->Get("aaaaaaaaaaaaaaaa")->UserId, 1);

  // An error from the source ends NewTask at once and reaches the caller unchanged, rather than
  // being retried like a collision.
  auto failing = NewManager([] { return std::chrono::system_clock::now(); },
                            []() -> Result<std::string> { return Unexpected(errors::New("no entropy")); });
  auto none = failing->NewTask(1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no entropy");
}

}  // namespace
}  // namespace halyard::tasks
