/*
 * Polls tasks through the layered endpoint without a server, and drives the miss reporter with a
 * clock that the test moves. The fixture keeps one manager and one counting reporter for a whole
 * test, builds each request's context by hand and invokes a new endpoint, so a task made on the
 * manager is seen by every later poll. Successful replies are compared as whole JSON texts, which
 * fixes the order of the fields as well as their values.
 */
#include "api/tasks/v1/tasks.h"

#include <thread>

#include <gtest/gtest.h>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/value_json.h"
#include "zqlog/test_support.h"

namespace halyard::api::tasks::v1 {
namespace {

using router::invoker::Invoke;
using router::invoker::NewLayeredEndpointFactory;

class countingReporter final : public MissReporter {
 public:
  // Counts the miss without calling the logger function, so no request logger is made.
  void Miss(const std::function<zqlog::Logger&()>&) override { misses++; }
  int misses = 0;
};

struct fixture {
  std::shared_ptr<::halyard::tasks::Manager> manager = ::halyard::tasks::NewManager();
  std::shared_ptr<countingReporter> reporter = std::make_shared<countingReporter>();

  // A poll by user id (0: anonymous) of key with the query.
  ApiResult poll(int64_t userId, std::string key, std::string query = "") {
    apicontext::RequestParts parts;
    parts.RawQuery = std::move(query);
    parts.Request.Header.Set("X-Correlation-ID", "corr-1");
    Context ctx = apicontext::NewRequestContext(Context::Background(), parts);
    ctx = apicontext::NewPathValueContext(ctx, {{"key", {std::move(key)}}});
    // For an anonymous poll no user is put in the context at all, which is what the endpoint's
    // user check refuses.
    if (userId != 0) {
      store::UserRecord u;
      u.Id = userId;
      u.Confirmed = true;
      u.UserRole = "publisher";
      ctx = apicontext::NewAuthUserContext(ctx, u);
    }
    auto f = NewLayeredEndpointFactory(NewGetEndpointFactory(manager, reporter));
    return Invoke(ctx, *f());
  }
};

// Keeps three outcomes apart: -1 for success, 0 for an error that is no API error, otherwise the
// API code.
int codeOf(const ApiResult& r) {
  if (!r.Err) return -1;
  const ApiError* a = AsApiError(*r.Err);
  return a ? a->Code : 0;
}

// Only for polls that succeeded: a refused one may hold no Json to dereference.
std::string body(const ApiResult& r) { return EncodeJSON(*r.Json).value_or("unencodable"); }

TEST(TasksApi, RefusalsInCheckOrder) {
  fixture f;
  auto task = *f.manager->NewTask(7);
  // The user is checked before the key, so a valid key without a user gives 24. Another user's
  // task gives 10, an unknown key 141. The input follows: wait=21 is above 20, first=-1 below 0
  // and first=x no number, all 25. first=1 passes those checks, but the task has no status lines
  // yet, so building the view fails with 13.
  const struct {
    int64_t user;
    std::string key, query;
    int wantCode;
  } cases[] = {
      {0, task->Id, "", 24},
      {8, task->Id, "", 10},
      {7, "nope", "", 141},
      {7, task->Id, "wait=21", 25},
      {7, task->Id, "first=-1", 25},
      {7, task->Id, "first=x", 25},
      {7, task->Id, "first=1", 13},
      {7, task->Id, "first=0&wait=0", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "?" + c.query);
    EXPECT_EQ(codeOf(f.poll(c.user, c.key, c.query)), c.wantCode);
  }
  // Only "nope" counts as a miss; being refused another user's task does not.
  EXPECT_EQ(f.reporter->misses, 1);
}

TEST(TasksApi, PollsStatusLinesAndTheResult) {
  fixture f;
  auto task = *f.manager->NewTask(7);
  task->Infof("step %d", 1);
  task->Infof("step %d", 2);
  // Lines count from 0, so first=1 skips "step 1". The reply's last, 2, is the value to pass as
  // first in the next poll.
  ApiResult r = f.poll(7, task->Id, "first=1");
  EXPECT_EQ(body(r), "{\"id\":\"" + task->Id +
                         "\",\"output\":[\"step 2\"],\"result\":null,\"finished\":false,\"code\":0,\"error\":\"\","
                         "\"last\":2}");
  // A first equal to the number of lines is in range and gives an empty output, so a client that
  // has caught up can keep polling.
  EXPECT_EQ(body(f.poll(7, task->Id, "first=2")),
            "{\"id\":\"" + task->Id +
                "\",\"output\":[],\"result\":null,\"finished\":false,\"code\":0,\"error\":\"\",\"last\":2}");

  // A waiting poll ends as soon as the task finishes, well before its wait.
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The result must be set before success is reported: finishing wakes the waiting poll, which
    // could otherwise answer with a null result.
    task->SetResult({"repository", Value(ValueMap{{"branches", ValueList{"main"}}})});
    task->ReportSucceeded();
  });
  auto start = std::chrono::steady_clock::now();
  r = f.poll(7, task->Id, "first=2&wait=20");
  auto took = std::chrono::steady_clock::now() - start;
  finisher.join();
  // The finisher needs about 0.1 s, so a poll that sat out its 20 s would fail here.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(body(r), "{\"id\":\"" + task->Id +
                         "\",\"output\":[],\"result\":{\"data\":{\"branches\":[\"main\"]},\"type\":\"repository\"},"
                         "\"finished\":true,\"code\":0,\"error\":\"\",\"last\":2}");
}

TEST(TasksApi, FailedTaskReportsItsCode) {
  fixture f;
  auto task = *f.manager->NewTask(7);
  task->ReportFailed(NewApiUserError(13));
  // The poll itself succeeds; the task's failure appears in code and error. The task is already
  // finished, so wait=1 causes no waiting.
  ApiResult r = f.poll(7, task->Id, "wait=1");
  EXPECT_EQ(body(r), "{\"id\":\"" + task->Id +
                         "\",\"output\":[],\"result\":null,\"finished\":true,\"code\":13,\"error\":\"The requested "
                         "range is invalid.\",\"last\":0}");
}

TEST(MissReporter, LogsAtMostOncePerInterval) {
  auto out = std::make_shared<zqlog::testing::MemoryWriter>();
  auto logger = zqlog::testing::NewTestLogger(out);
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
  // With the injected clock at T, the first miss logs and sets the next time to T+300. The second,
  // still at T, is dropped, and so is the one at exactly T+300, because a miss must come after
  // that time. At T+301 it logs again: two writes from four misses.
  defaultMissReporter reporter(Duration(std::chrono::seconds(300)), [&] { return now; });
  int made = 0;
  auto requestLogger = [&]() -> zqlog::Logger& {
    made++;
    return *logger;
  };
  reporter.Miss(requestLogger);
  reporter.Miss(requestLogger);
  now += std::chrono::seconds(300);
  reporter.Miss(requestLogger);  // not after the next log time yet
  now += std::chrono::seconds(1);
  reporter.Miss(requestLogger);
  EXPECT_EQ(out->Writes(), 2);
  // The request's logger is asked for only by the misses that are logged.
  EXPECT_EQ(made, 2);
  EXPECT_NE(out->Text().find("Received a request for a nonexistent task. Task lookup failures can indicate"),
            std::string::npos);
}

}  // namespace
}  // namespace halyard::api::tasks::v1
