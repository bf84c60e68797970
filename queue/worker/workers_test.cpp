/*
 * Tests the three workers through their public factories, and the git poller against a real store.
 * The worker tests run a table of payloads, build a new worker for each case and compare the exact
 * error text, so a reworded message fails here. The poller test stores sources that differ in age,
 * branch and enabled flag, runs passes over them and reads the queue back from the store. It
 * checks the polling loop last, with a tick channel that is already closed.
 */
#include "queue/worker/workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "otel/api/testing/recording.h"
#include "queue/store_queue.h"
#include "queue/worker/git_poller.h"
#include "store/git_records.h"
#include "store/queue.h"
#include "store/testing/report_test_fixture.h"
#include "zqlog/debug_logger.h"
#include "zqlog/test_support.h"

namespace halyard::queue::worker {
namespace {

using namespace std::chrono_literals;
using store::testing::ValueOf;

std::shared_ptr<zqlog::DebugLogger> debugOf(const std::shared_ptr<zqlog::Logger>& logger) {
  return std::make_shared<zqlog::DebugLogger>(logger, 0);
}

// A payload without a schedule fails before anything is read, and the
// receiving span ends with the error.
TEST(ScheduledRenderWorker, RefusesAnItemWithoutSchedule) {
  auto out = std::make_shared<zqlog::testing::MemoryWriter>();
  auto logger = zqlog::testing::NewTestLogger(out);
  // The store, provider and report factory can be null because these payloads are refused before
  // the schedule is run.
  WorkerFactory factory = NewScheduledRenderWorkerFactory(logger, debugOf(logger), nullptr, nullptr, nullptr);
  struct Case {
    std::string payload;
    std::string want;
  } cases[] = {
      {R"({"ScheduleId":0})", "Failed to unmarshal work item properly, ScheduleId = 0"},
      {R"({"Other":5})", "Failed to unmarshal work item properly, ScheduleId = 0"},
      {"[]", "render item is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // A new recorder per case, so the count of one ended span below covers this case alone.
    auto recorder = std::make_shared<otel::api::testing::RecordingTracerProvider>();
    otel::api::SetTracerProvider(recorder);
    Status st = factory()->Run(Context::Background(), store::Bytes{c.payload}, {});
    // The provider is global. It is reset before the first ASSERT, which would leave the test body
    // early and let the recorder leak into later tests.
    otel::api::SetTracerProvider(nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    // This payload already fails to decode, before the span is started, so there is no span to
    // check.
    if (c.payload == "[]") continue;
    auto spans = recorder->Ended();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].name, "schedule.render.work.receive");
    EXPECT_EQ(spans[0].kind, otel::api::SpanKind::Consumer);
    EXPECT_EQ(spans[0].status, otel::api::StatusCode::Error);
    EXPECT_EQ(spans[0].statusDescription, c.want);
  }
}

TEST(MembershipUpdaterWorker, UpdatesOnlyAUserAboveZero) {
  auto logger = zqlog::testing::NewTestLogger(std::make_shared<zqlog::testing::MemoryWriter>());
  std::vector<int64_t> updated;
  WorkerFactory factory = NewMembershipUpdaterWorkerFactory(
      [&](int64_t id) -> Status {
        updated.push_back(id);
        // User 9 stands for a failing update; its error must reach the caller unchanged.
        if (id == 9) return Unexpected(errors::New("directory unavailable"));
        return Ok();
      },
      debugOf(logger));
  struct Case {
    std::string payload;
    std::string wantError;  // empty: none
  } cases[] = {
      {"5", ""},
      {"9", "directory unavailable"},
      {"0", "invalid user for membership update: ID 0"},
      {"-3", "invalid user for membership update: ID -3"},
      {"\"5\"", "membership update payload \"\\\"5\\\"\" is not a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Status st = factory()->Run(Context::Background(), store::Bytes{c.payload}, {});
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.wantError);
    }
  }
  // The refused payloads never reached the callback, while the failed update of 9 did.
  EXPECT_EQ(updated, (std::vector<int64_t>{5, 9}));
}

TEST(GitFetchWorker, RefusesASourceWithoutRepositoryOrBranch) {
  // Apart from the two loggers the dependencies stay null: a source refused for a missing field is
  // expected to need none of them.
  GitFetchDeps deps;
  deps.logger = zqlog::testing::NewTestLogger(std::make_shared<zqlog::testing::MemoryWriter>());
  deps.debugLogger = debugOf(deps.logger);
  WorkerFactory factory = NewGitFetchWorkerFactory(deps);
  struct Case {
    std::string payload;
    std::string want;
  } cases[] = {
      {R"({"Id":7,"Branch":"main"})", "Can't fetch git ID 7 because RepositoryURL is missing"},
      {R"({"Id":8,"RepositoryURL":"https://example.com/r.git"})", "Can't fetch git ID 8 because Branch is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Status st = factory()->Run(Context::Background(), store::Bytes{c.payload}, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

class GitPollerTest : public store::testing::ReportTest {
 protected:
  store::GitRecord Source(const std::string& url, const std::string& branch, bool enabled,
                          std::chrono::system_clock::time_point fetched) {
    // Each source gets an app of its own; the counter keeps the names apart, as in item0, item1.
    store::AppRecord app = MakeApp(owner_.PrincipalId, "item" + std::to_string(items_++));
    store::GitRecord g;
    g.AppId = app.Id;
    g.RepositoryURL = url;
    g.Branch = branch;
    g.ContentPath = ".";
    g.Enabled = enabled;
    g.LastFetchedTime = fetched;
    Status st = store::CreateGitRecord(*store_, g);
    EXPECT_TRUE(st) << st.error().Message();
    return g;
  }
  int items_ = 0;
};

// One item per repository and branch per pass, from its first enabled
// source fetched an interval ago or longer.
TEST_P(GitPollerTest, QueuesOneFetchPerRepositoryAndBranch) {
  // One hour old against the 30 minute interval below makes a source due; the one stamped with the
  // current time is not.
  auto old = std::chrono::system_clock::now() - 1h;
  const std::string repo = "https://git.example.com/a.git";
  // Disabled but listed with the same repository and branch as the next three: it must neither be
  // queued nor keep the first enabled one from being queued.
  Source(repo, "main", false, old);
  store::GitRecord first = Source(repo, "main", true, old);
  Source(repo, "main", true, old);
  Source(repo, "main", true, old);
  store::GitRecord other = Source(repo, "dev", true, old);
  Source("https://git.example.com/b.git", "main", true, std::chrono::system_clock::now());
  Source("https://git.example.com/c.git", "main", false, old);

  auto out = std::make_shared<zqlog::testing::MemoryWriter>();
  std::shared_ptr<zqlog::Logger> logger = zqlog::testing::NewTestLogger(out);
  auto dlog = debugOf(logger);
  auto q = NewStoreQueue(logger, *dlog, store_, Duration(20ms), Duration(60s));
  GitPoller poller(logger, dlog, store_, q);
  poller.RunOnce(Duration(30min));
  // Nothing was fetched in between, so the same sources are due again. The two items expected
  // below show that a repeated add leaves no second copy in the queue.
  poller.RunOnce(Duration(30min));

  auto items = ValueOf(store::ListAllQueueItems(*store_));
  std::vector<std::string> queued;
  for (const auto& item : items) {
    EXPECT_EQ(item.Name, "git");
    store::GitRecord g;
    ASSERT_TRUE(g.UnmarshalJSON(item.Item.data));
    queued.push_back(g.Branch + " " + std::to_string(g.Id.Int64()));
  }
  // Sorted so that the check doesn't depend on the order in which the store lists items; "dev"
  // comes before "main".
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, (std::vector<std::string>{"dev " + std::to_string(other.Id.Int64()),
                                              "main " + std::to_string(first.Id.Int64())}));

  util::Channel<std::chrono::system_clock::time_point> ticks(1);
  // Closed before Run starts, so the loop makes its first pass, receives nothing and returns
  // instead of blocking the test.
  ticks.Close();
  poller.Run(ticks);
  EXPECT_NE(out->Text().find("Starting git poller with interval 15m0s"), std::string::npos) << out->Text();
}

// A TEST_P body runs only once its suite is instantiated, here for the store backends.
HALYARD_INSTANTIATE_BACKENDS(GitPollerTest);

}  // namespace
}  // namespace halyard::queue::worker
