/*
 * Exercises the worker layer from both ends: the scenario cases drive a Registry that launches
 * child processes, while the metrics cases feed the accounting classes directly with no process at
 * all. In the scenarios a request enters through GetHTTPWorker, which returns a worker with one
 * connection already counted, so a successful pick is paired with a Release before a stop is
 * expected to finish. What happens then is read from process exit codes, error texts and the
 * counters. The configuration is global state that tests install and clear themselves. Work done
 * on other threads is awaited by polling rather than by fixed sleeps, except where a test shows
 * that nothing happens.
 */
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <deque>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "otel/api/testing/recording.h"
#include "otel/api/tracer.h"

#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "job/hostport/hostport.h"
#include "job/local_process.h"
#include "metrics/events/stall.h"
#include "util/blocking.h"
#include "util/exit_status.h"
#include "util/ports.h"
#include "util/testing/built_program.h"
#include "util/timefmt.h"
#include "worker/rebuild_backoff.h"
#include "worker/preloader.h"
#include "worker/registry.h"
#include "worker/testing/child_creator.h"
#include "worker/run.h"
#include "worker/scheduler.h"
#include "worker/worker_metrics.h"
#include "zqlog/logger.h"
#include "zqlog/test_support.h"

namespace halyard::worker {
namespace {

using workertest::childProc;
using workertest::testCreator;

using namespace std::chrono_literals;
using apptypes::AppMode;

// The function-local static is built on the first call and then shared, so the registries and
// metrics of the tests in this program use one factory.
std::shared_ptr<events::ChannelEmitterFactory> emitterFactory() {
  static auto f = events::NewStallDetectingEmitter(zqlog::DefaultLogger(), Duration(5s), Duration(60s));
  return f;
}

// Stands in for the real build manager: it notes the app id of each rebuild asked for and reports
// success at once. Ids accumulate for the life of the object, so a test that runs several cases
// compares against the count it saw before.
class recordingBuildManager final : public BuildManager {
 public:
  Status AsyncRebuildForRegistry(int64_t appId) override {
    std::lock_guard lock(mu_);
    ids.push_back(appId);
    return Ok();
  }
  // Returns a copy taken under the lock, so a test can compare it while another thread is still
  // adding ids.
  std::vector<int64_t> got() {
    std::lock_guard lock(mu_);
    return ids;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> ids;
};

// Polls every 20 ms until the condition holds or the time is up. The steady clock keeps the limit
// independent of changes to the system time. The condition runs many times, so it must tolerate
// being repeated.
template <class F>
bool eventually(F f, Duration within = Duration(10s)) {
  auto end = std::chrono::steady_clock::now() + within.chrono();
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline counts a condition that came true during the final sleep, and
  // means it is tried at least once even with a zero limit.
  return f();
}

// Signal 0 delivers nothing and only checks that the pid exists. A child that has exited but was
// not yet waited for still exists, so this turns true only after reaping. Any errno other than
// ESRCH, such as EPERM, means the process is still there.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Gives each scenario its own registry, process creator and build recorder, so counts such as
// starts() and procs() begin at zero. The creator is installed as the fallback, which serves the
// specs no registered creator claims.
class WorkerScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = *config::NewDefaultConfiguration();
    cfg->Server.ForwardWorkers = forward_;
    config::SetConfig(cfg);
    creators_->SetFallback(creator_);
    registry_ = NewRegistry(creators_, buildman_, emitterFactory());
  }
  void TearDown() override {
    // The registry is closed before the children are checked, since a worker left idle by a test
    // may still be running until then. The loop then covers every process the creator lists, so a
    // leaked child fails the test that leaked it.
    registry_->Close();
    for (auto& p : creator_->procs()) {
      EXPECT_TRUE(eventually([&] { return p->reaped(); })) << "child " << p->pid() << " not reaped";
      EXPECT_TRUE(gone(p->pid()));
    }
    config::SetConfig(nullptr);
  }

  // The base spec the scenarios vary. With 20 connections per process and a load factor of 0.5, a
  // lone worker holds 11 connections before another is wanted (20 * 0.5 * 1.1). A minimum of zero
  // processes lets the last worker retire. Id 7 is what RunningAppIds is compared with, and
  // another bundle number makes it a different version of the same app.
  AppSpec spec(int64_t bundle = 1) {
    AppSpec as;
    as.Id = 7;
    as.AppGUID = "6f1c4f4e-0000-4000-8000-000000000007";
    as.Mode = AppMode::PythonAPI;
    as.BundleId = store::storetypes::BundleId(bundle);
    as.SchedOpts.MaxProcesses = 3;
    as.SchedOpts.MinProcesses = 0;
    as.SchedOpts.MaxConnsPerProcess = 20;
    as.SchedOpts.LoadFactor = 0.5;
    as.SchedOpts.InitTimeout = config::Duration(Duration(10s));
    as.SchedOpts.IdleTimeout = config::Duration(Duration(5s));
    as.SchedOpts.TerminationTimeout = config::Duration(Duration(3s));
    return as;
  }

  bool forward_ = true;
  std::shared_ptr<testCreator> creator_ = std::make_shared<testCreator>(WORKER_TESTSERVER);
  std::shared_ptr<ProcessCreators> creators_ = std::make_shared<ProcessCreators>();
  std::shared_ptr<recordingBuildManager> buildman_ = std::make_shared<recordingBuildManager>();
  std::shared_ptr<Registry> registry_;
};

// For n workers and c connections, a new worker is wanted when c is above n * max * load * 1.1,
// and one may retire when the other n - 1 can hold c within (n - 1) * max * load. With n=3, max=20
// and load=0.5, 60 connections exceed 33 and scale up, while 20 equal 2 * 10 and allow a
// retirement. The 1.1 margin and the n - 1 keep the two from both being true for the same figures.
TEST(WorkerScenarioFormulas, ScaleUpAndRetirementFollowTheWorkedFigures) {
  struct Case {
    int64_t n, c, maxConns;
    double load;
    bool scaleUp, retire;
  };
  const Case cases[] = {
      // One worker at 10 with one more incoming: 11 is not above 11.
      {1, 11, 20, 0.5, false, false},
      {1, 12, 20, 0.5, true, false},
      // Two workers, the other at 10: (2-1)*20*0.5 = 10 >= 10.
      {2, 10, 20, 0.5, false, true},
      {2, 11, 20, 0.5, false, false},
      // 3*0.7*1.1 = 2.31 in doubles: 3 connections on one worker scale up.
      {1, 3, 3, 0.7, true, false},
      {1, 2, 3, 0.7, false, false},
      {3, 60, 20, 0.5, true, false},
      {3, 20, 20, 0.5, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " c=" << c.c << " max=" << c.maxConns << " lf=" << c.load);
    config::SchedulerConfig o;
    o.MaxConnsPerProcess = c.maxConns;
    o.LoadFactor = c.load;
    EXPECT_EQ(scaleUpWanted(c.n, c.c, o), c.scaleUp);
    EXPECT_EQ(retirementAllowed(c.n, c.c, o), c.retire);
  }
}

// A code above 128 is read as 128 plus a signal number: 137 - 128 = 9, and 200 - 128 = 72, which
// has no name to print. 128 itself would be signal 0 and 300 lies outside the range of an exit
// status, so neither mentions a signal. SIGINT and SIGKILL count as normal ends, SIGSEGV does not.
TEST(WorkerScenarioFormulas, ExitCodeMessages) {
  const std::pair<int, std::string> cases[] = {
      {0, "exited normally with code 0"},
      {1, "exited unexpectedly with code 1"},
      {128, "exited unexpectedly with code 128"},
      {130, "exited normally with code 130, signal 2 (SIGINT)"},
      {137, "exited normally with code 137, signal 9 (SIGKILL)"},
      {139, "exited unexpectedly with code 139, signal 11 (SIGSEGV)"},
      {200, "exited unexpectedly with code 200, signal 72"},
      {300, "exited unexpectedly with code 300"},
  };
  for (auto& [code, want] : cases) EXPECT_EQ(messageForExitCode(code), want);
}

TEST_F(WorkerScenario, StartsOnDemandAndCountsTheConnection) {
  // An empty last argument names no worker, so the registry is free to choose; with none running
  // it starts one and returns only when that one is reachable.
  auto w = registry_->GetHTTPWorker(spec(), "/", "client", "");
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_TRUE((*w)->IsRunning());
  EXPECT_EQ((*w)->Id().size(), 32u);
  EXPECT_EQ((*w)->SharedSecret().size(), 32u);
  EXPECT_NE((*w)->Id(), (*w)->SharedSecret());
  EXPECT_EQ((*w)->PhysicalCount(), 1);
  // rfind with position 0 matches only at the very start, so this is a prefix test; the port after
  // the colon differs from run to run.
  EXPECT_EQ((*w)->HostPort().rfind("127.0.0.1:", 0), 0u) << (*w)->HostPort();
  (*w)->Release(conntypes::HTTP);
  EXPECT_EQ((*w)->PhysicalCount(), 0);
  // An unmatched release changes nothing.
  (*w)->Release(conntypes::HTTP);
  EXPECT_EQ((*w)->PhysicalCount(), 0);
  // The app is still listed with no connection open, because the worker stays up until its idle
  // timeout of five seconds has passed.
  EXPECT_EQ(registry_->RunningAppIds(), std::vector<int64_t>{7});
}

// On the I/O thread only a running worker with room is handed out: a start
// (or a wait for one) would block, so nothing is started there and the run
// off it starts the worker; once it runs, the I/O thread gets it too.
TEST_F(WorkerScenario, TheIOThreadGetsOnlyARunningWorkerAndStartsNone) {
  {
    // The scope ends with this block. If it reached further, the next pick would be refused as
    // well instead of starting the worker.
    util::NonBlockingScope nonBlocking;
    auto w = registry_->GetHTTPWorker(spec(), "/", "client", "");
    ASSERT_FALSE(w);
    EXPECT_TRUE(errors::Is(w.error(), util::ErrWouldBlock));
  }
  // The refusal left no worker starting in the background.
  EXPECT_TRUE(registry_->RunningAppIds().empty());
  auto started = registry_->GetHTTPWorker(spec(), "/", "client", "");
  ASSERT_TRUE(started) << started.error().Message();
  (*started)->Release(conntypes::HTTP);
  // Holds to the end of the test. The worker is up with all its connections free, so the pick can
  // succeed without waiting.
  util::NonBlockingScope nonBlocking;
  auto running = registry_->GetHTTPWorker(spec(), "/", "client", "");
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_EQ((*running)->Id(), (*started)->Id());
  (*running)->Release(conntypes::HTTP);
}

// A thread's picks remember the scheduler they found: a stop and a new
// start must still be seen by the very next pick on that thread.
TEST_F(WorkerScenario, APickAfterAStopAndARestartGetsTheNewWorker) {
  // The non-blocking scope covers this one pick, so the picks made outside the lambda may still
  // start a worker. Under it, a stale answer can't be hidden by a fresh start.
  auto pickRunning = [&] {
    util::NonBlockingScope nonBlocking;
    return registry_->GetHTTPWorker(spec(), "/", "client", "");
  };
  auto first = registry_->GetHTTPWorker(spec(), "/", "client", "");
  ASSERT_TRUE(first) << first.error().Message();
  (*first)->Release(conntypes::HTTP);
  // Repeating the pick gives the thread a remembered scheduler before the stop, which is the state
  // the rest of the test depends on.
  for (int i = 0; i < 2; i++) {
    auto again = pickRunning();
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ((*again)->Id(), (*first)->Id());
    (*again)->Release(conntypes::HTTP);
  }
  registry_->StopForApp(7);
  // A pick still served from the remembered scheduler would return the stopped worker here instead
  // of the would-block error.
  auto none = pickRunning();
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), util::ErrWouldBlock));
  auto started = registry_->GetHTTPWorker(spec(), "/", "client", "");
  ASSERT_TRUE(started) << started.error().Message();
  (*started)->Release(conntypes::HTTP);
  EXPECT_NE((*started)->Id(), (*first)->Id());
  // The thread has by now met two schedulers for the same app; the pick must follow the live one.
  auto running = pickRunning();
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_EQ((*running)->Id(), (*started)->Id());
  (*running)->Release(conntypes::HTTP);
}

TEST_F(WorkerScenario, ConnectionWaitIsLinkedToTheProcessCreation) {
  auto provider = std::make_shared<otel::api::testing::RecordingTracerProvider>();
  // The provider is global, so the spans of whatever runs until it is taken out again are recorded
  // here.
  otel::api::SetTracerProvider(provider);
  auto w = registry_->GetHTTPWorker(spec(), "/", "client", "");
  ASSERT_TRUE(w) << w.error().Message();
  (*w)->Release(conntypes::HTTP);
  std::optional<otel::api::testing::RecordedSpan> await, create;
  // Polled because spans are recorded when they end, which may be after the pick has returned.
  EXPECT_TRUE(eventually([&] {
    for (const auto& sp : provider->Ended()) {
      if (sp.name == "worker.connection.await") await = sp;
      if (sp.name == "worker.process.create") create = sp;
    }
    return await && create;
  }));
  // Taken out before the checks below, since a failing ASSERT returns from the test at once and
  // would leave the recorder installed.
  otel::api::SetTracerProvider(nullptr);
  ASSERT_TRUE(await && create);
  // The wait has no parent: it refers to the process creation through a link that carries the
  // creation's trace and span ids, so the two may belong to different traces.
  EXPECT_FALSE(await->parent.IsValid());
  ASSERT_EQ(await->links.size(), 1u);
  EXPECT_EQ(await->links[0].GetTraceID(), create->context.GetTraceID());
  EXPECT_EQ(await->links[0].GetSpanID(), create->context.GetSpanID());
}

TEST_F(WorkerScenario, WorkerRebuildsKeepTheBackoffSharedWithRequests) {
  auto now = std::chrono::steady_clock::now();
  // The backoff reads the test's own variable as its clock, so time moves only where the test
  // advances it and no real waiting is needed.
  auto backoff = std::make_shared<RebuildBackoff>([&] { return now; });
  // A second registry over the same creators and recorder, differing only in that its rebuilds
  // pass through the backoff.
  auto registry = NewRegistry(creators_, NewBackedOffBuilds(buildman_, backoff), emitterFactory());
  // Makes one start fail with exit code 15, which yields a rebuild error. Callers pass a new
  // bundle each time, so the second failure of item 7 shows that the interval is kept per app id
  // and not per bundle.
  auto outOfDate = [&](int64_t id, int64_t bundle) {
    creator_->queue({"exit=15"});
    AppSpec as = spec(bundle);
    as.Id = id;
    auto w = registry->GetHTTPWorker(as, "/", "client", "");
    ASSERT_FALSE(w);
    EXPECT_TRUE(cerrors::IsRebuildError(w.error())) << w.error().Message();
  };
  outOfDate(7, 1);
  outOfDate(7, 2);
  EXPECT_EQ(buildman_->got(), std::vector<int64_t>{7});
  // A request already started the rebuild of item 8.
  ASSERT_TRUE(backoff->TryStart(8));
  outOfDate(8, 3);
  EXPECT_EQ(buildman_->got(), std::vector<int64_t>{7});
  // One second past the interval, both items are due again, so the next two failures add 7 and 8
  // to the single 7 recorded so far.
  now += RebuildBackoff::kInterval + std::chrono::seconds(1);
  outOfDate(7, 4);
  outOfDate(8, 5);
  EXPECT_EQ(buildman_->got(), (std::vector<int64_t>{7, 7, 8}));
  // TearDown closes only the fixture's registry, so this one is closed by hand.
  registry->Close();
}

TEST_F(WorkerScenario, StartOutcomesByProcessBehaviour) {
  struct Case {
    std::vector<std::string> modes;
    std::string want;  // empty: reachable
    int code;          // descriptive code, 0 for none
    bool rebuild;
  };
  // Only exit=1 and signal=11 come back with a status code to show; the others are checked by
  // message alone. Codes 13 and 15 share one message and ask for a rebuild, while 16 reports a
  // wrong version without one. A process that answers with status500 still counts as reachable.
  const Case cases[] = {
      {{"late=700"}, "", 0, false},
      {{"status500"}, "", 0, false},
      {{"exit=0"}, "The application exited before accepting connections.", 0, false},
      {{"exit=1"}, "The application failed to start.", 500, false},
      {{"exit=13"}, "The packages for this content are out-of-date.", 0, true},
      {{"exit=15"}, "The packages for this content are out-of-date.", 0, true},
      {{"exit=16"}, "A Python installation reported an unexpected version.", 0, false},
      {{"signal=11"}, "The application failed to start.", 500, false},
      {{"create-fails"}, "unable to launch worker: no room for it", 0, false},
  };
  int64_t bundle = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modes[0]);
    // The recorder keeps the ids of earlier cases, so each case is judged by the difference: one
    // more after exit=13 or exit=15, none otherwise.
    const size_t rebuildsBefore = buildman_->got().size();
    creator_->queue(c.modes);
    // Each case takes the next bundle number. With the same one, the idle worker left by a
    // successful case could serve the next pick and the queued behaviour would never run.
    AppSpec as = spec(bundle++);
    auto w = registry_->GetHTTPWorker(as, "/", "client", "");
    if (c.want.empty()) {
      ASSERT_TRUE(w) << w.error().Message();
      (*w)->Release(conntypes::HTTP);
      continue;
    }
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), c.want);
    if (c.code) {
      auto* d = errors::As<cerrors::DescriptiveError>(w.error());
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->Code(), c.code);
    }
    EXPECT_EQ(buildman_->got().size(), rebuildsBefore + (c.rebuild ? 1 : 0));
  }
  // exit=1: the runner's error is the description.
  creator_->queue({"exit=1"});
  // Bundle 100 is clear of the numbers 1 to 9 used by the loop, so this pick needs a start of its
  // own and meets the queued failure.
  auto w = registry_->GetHTTPWorker(spec(100), "/", "client", "");
  ASSERT_FALSE(w);
  EXPECT_EQ(errors::As<cerrors::DescriptiveError>(w.error())->Description(), "exit status 1");
  // No failed start keeps a connection.
  EXPECT_TRUE(eventually([&] { return registry_->GetMetrics()->TypeCounts().Count() == 0; }));
}

TEST_F(WorkerScenario, ProcessThatNeverAnswersTimesOutAndIsKilled) {
  creator_->queue({"never"});
  AppSpec as = spec();
  // Short enough to keep the test quick, and not a whole number of seconds, so the message shows
  // its two decimals: 1500 ms becomes 1.50.
  as.SchedOpts.InitTimeout = config::Duration(Duration(1500ms));
  auto w = registry_->GetHTTPWorker(as, "/", "client", "");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "Unable to connect to worker after 1.50 seconds; startup took too long.");
  ASSERT_EQ(creator_->procs().size(), 1u);
  auto p = creator_->procs()[0];
  EXPECT_TRUE(eventually([&] { return p->reaped(); }, Duration(3s)));
  // 137 is 128 + 9, a death by SIGKILL. The process was killed after the timeout and did not leave
  // on its own.
  EXPECT_EQ(p->ExitCode(), 137);
}

TEST_F(WorkerScenario, CapacityErrorAtTheLimit) {
  AppSpec as = spec();
  // One process with one connection makes the second client the first to be refused: the worker is
  // full and no other may be started.
  as.SchedOpts.MaxProcesses = 1;
  as.SchedOpts.MaxConnsPerProcess = 1;
  auto first = registry_->GetHTTPWorker(as, "/", "a", "");
  ASSERT_TRUE(first) << first.error().Message();
  auto second = registry_->GetHTTPWorker(as, "/", "b", "");
  ASSERT_FALSE(second);
  auto* d = errors::As<cerrors::DescriptiveError>(second.error());
  ASSERT_NE(d, nullptr);
  // The status code, the short message and the longer description are separate parts of the error,
  // and each is checked on its own.
  EXPECT_EQ(d->Code(), 503);
  EXPECT_EQ(d->Message(), "Capacity reached");
  EXPECT_EQ(d->Description(),
            "This application has reached its maximum configured capacity and cannot open another connection. "
            "Please try again later.");
  (*first)->Release(conntypes::HTTP);
  auto third = registry_->GetHTTPWorker(as, "/", "b", "");
  ASSERT_TRUE(third);
  (*third)->Release(conntypes::HTTP);
}

TEST_F(WorkerScenario, PickOfARunningWorkerStillScalesUp) {
  AppSpec as = spec();
  as.SchedOpts.MaxProcesses = 2;
  // With a limit of 2 the threshold is 2 * 0.5 * 1.1 = 1.1, so the first connection leaves the
  // worker below it and only one process is started.
  as.SchedOpts.MaxConnsPerProcess = 2;
  auto a = registry_->GetHTTPWorker(as, "/", "a", "");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_EQ(creator_->starts(), 1);
  // Two connections on one worker pass 2 * 0.5 * 1.1: a second worker is
  // started while the running one takes the connection.
  auto b = registry_->GetHTTPWorker(as, "/", "b", "");
  ASSERT_TRUE(b) << b.error().Message();
  // The running worker still has room for a second connection, so the caller gets it at once and
  // does not wait for the new process.
  EXPECT_EQ((*b)->Id(), (*a)->Id());
  EXPECT_EQ((*a)->PhysicalCount(), 2);
  EXPECT_EQ(creator_->starts(), 2);
  (*a)->Release(conntypes::HTTP);
  (*b)->Release(conntypes::HTTP);
}

TEST_F(WorkerScenario, ConcurrentPicksNeverPassTheConnectionLimit) {
  AppSpec as = spec();
  as.SchedOpts.MaxProcesses = 1;
  as.SchedOpts.MaxConnsPerProcess = 3;
  // A first pick brings the worker up before the threads begin, so they race over the connections
  // of a running worker and not over its start.
  auto first = registry_->GetHTTPWorker(as, "/", "warm", "");
  ASSERT_TRUE(first) << first.error().Message();
  (*first)->Release(conntypes::HTTP);

  // held is the number of connections the threads hold at the moment, most the highest value it
  // has reached, and ok shows that some picks did succeed.
  std::atomic<int> held{0}, most{0}, ok{0};
  std::atomic<bool> otherError{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; i++) {
        auto w = registry_->GetHTTPWorker(as, "/", "client" + std::to_string(t), "");
        if (!w) {
          // With eight threads after three places refusals are expected, but only for capacity;
          // another error marks the run as failed.
          if (w.error().Message() != "Capacity reached") otherError = true;
          continue;
        }
        ok++;
        // Raised after the pick and lowered before the release, so held never exceeds the
        // connections really counted. A value above 3 therefore proves that the limit was passed.
        const int now = ++held;
        // Raises most to now without a lock. A failed exchange reloads m with the current value,
        // so the loop ends either when now is stored or when another thread has stored something
        // at least as high.
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        if ((*w)->PhysicalCount() > 3) otherError = true;
        held--;
        (*w)->Release(conntypes::HTTP);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(otherError.load());
  EXPECT_LE(most.load(), 3);
  EXPECT_GT(ok.load(), 0);
  EXPECT_EQ(creator_->starts(), 1);
  // Comparing the whole counter with an empty one also catches a connection released under the
  // wrong type, which a sum could hide.
  EXPECT_TRUE(eventually([&] { return registry_->GetMetrics()->TypeCounts() == conntypes::Counter{}; }))
      << registry_->GetMetrics()->TypeCounts().JSON();
}

TEST_F(WorkerScenario, IdleWorkerRetiresAfterOneSecond) {
  AppSpec as = spec();
  as.SchedOpts.IdleTimeout = config::Duration(Duration(1s));
  auto w = registry_->GetHTTPWorker(as, "/", "a", "");
  ASSERT_TRUE(w);
  auto p = creator_->procs().at(0);
  // Taken just before the release, so the measured time is never shorter than the real idle time.
  // The check against 900 ms leaves a tenth of a second of slack below the one-second timeout.
  const auto released = std::chrono::steady_clock::now();
  (*w)->Release(conntypes::HTTP);
  ASSERT_TRUE(eventually([&] { return p->reaped(); }, Duration(5s)));
  EXPECT_GE(std::chrono::steady_clock::now() - released, 900ms);
  // The scheduler removed itself with its last worker.
  EXPECT_TRUE(eventually([&] { return registry_->RunningAppIds().empty(); }));
}

TEST_F(WorkerScenario, ForwardsAreKeptPerWorkerIdAndClient) {
  AppSpec as = spec();
  // With one connection per worker an ordinary pick can't share a worker, so two picks that land
  // on the same one must have been led there by the forward.
  as.SchedOpts.MaxConnsPerProcess = 1;
  // It has the 32 characters of a real id but belongs to no worker, like an id a client kept from
  // a worker that is gone.
  const WorkerId stale = "0123456789abcdef0123456789abcdef";
  auto a1 = registry_->GetHTTPWorker(as, "/", "c1", stale);
  ASSERT_TRUE(a1);
  // The same client with the same old id reaches the same worker even at
  // its connection limit.
  auto a2 = registry_->GetHTTPWorker(as, "/", "c1", stale);
  ASSERT_TRUE(a2);
  EXPECT_EQ((*a2)->Id(), (*a1)->Id());
  // Another client with that id gets its own forward, to a new worker.
  auto b1 = registry_->GetHTTPWorker(as, "/", "c2", stale);
  ASSERT_TRUE(b1);
  EXPECT_NE((*b1)->Id(), (*a1)->Id());
  auto b2 = registry_->GetHTTPWorker(as, "/", "c2", stale);
  ASSERT_TRUE(b2);
  EXPECT_EQ((*b2)->Id(), (*b1)->Id());
  // A worker's own id targets it directly.
  auto direct = registry_->GetHTTPWorker(as, "/", "c3", (*b1)->Id());
  ASSERT_TRUE(direct);
  EXPECT_EQ((*direct)->Id(), (*b1)->Id());
  // Five picks hold five connections on two workers, so each result is released once even where
  // several name the same worker.
  for (auto* w : {&a1, &a2, &b1, &b2, &direct}) (**w)->Release(conntypes::HTTP);

  // The setting is changed while the registry is running, and the next pick obeys it: client c1 is
  // refused although its forward was kept earlier.
  auto cfg = *config::NewDefaultConfiguration();
  cfg->Server.ForwardWorkers = false;
  config::SetConfig(cfg);
  auto refused = registry_->GetHTTPWorker(as, "/", "c1", stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "Request targeted an invalid worker: 0123456789abcdef0123456789abcdef. Refusing to forward.");
}

// The picks know a shared spec by its address while it lives: a spec of
// other content made where a freed one was must find its own workers.
TEST_F(WorkerScenario, APickWithANewSpecWhereAFreedOneWasGetsItsOwnWorker) {
  // Both bundles have a running worker before the loop starts, so each pick in it has two workers
  // it could confuse.
  auto bundleOne = registry_->GetHTTPWorker(spec(1), "/", "client", "");
  ASSERT_TRUE(bundleOne) << bundleOne.error().Message();
  (*bundleOne)->Release(conntypes::HTTP);
  auto bundleTwo = registry_->GetHTTPWorker(spec(2), "/", "client", "");
  ASSERT_TRUE(bundleTwo) << bundleTwo.error().Message();
  (*bundleTwo)->Release(conntypes::HTTP);
  ASSERT_NE((*bundleOne)->Id(), (*bundleTwo)->Id());
  // Nothing can be started from here on, so a pick that misses its worker fails instead of being
  // covered by a new process.
  util::NonBlockingScope nonBlocking;
  for (int i = 0; i < 4; i++) {
    const int64_t bundle = 1 + i % 2;
    // The spec of the previous round has just been freed and one of the same size is allocated,
    // which makes it likely that the address is reused. The bundles alternate 1, 2, 1, 2, so a
    // reused address always carries other content.
    auto shared = std::make_shared<const AppSpec>(spec(bundle));
    // The second pick of a round finds the spec already known by its address, so the first lookup
    // and the remembered one are both checked.
    for (int again = 0; again < 2; again++) {
      auto w = registry_->GetHTTPWorker(*shared, "/", "client", "");
      ASSERT_TRUE(w) << w.error().Message();
      EXPECT_EQ((*w)->Id(), bundle == 1 ? (*bundleOne)->Id() : (*bundleTwo)->Id()) << i;
      (*w)->Release(conntypes::HTTP);
    }
  }
}

// A pick on the I/O thread takes a running worker only while the settings
// its spec asks for are the scheduler's, the same spec object after a
// change of the settings too.
TEST_F(WorkerScenario, APickWithTheSameSpecAfterASettingsChangeStartsNothingThere) {
  // One spec object is kept for the whole test so that its address never changes; only the
  // scheduler's settings do.
  auto shared = std::make_shared<const AppSpec>(spec());
  auto started = registry_->GetHTTPWorker(*shared, "/", "client", "");
  ASSERT_TRUE(started) << started.error().Message();
  (*started)->Release(conntypes::HTTP);
  auto pickRunning = [&] {
    util::NonBlockingScope nonBlocking;
    return registry_->GetHTTPWorker(*shared, "/", "client", "");
  };
  auto running = pickRunning();
  ASSERT_TRUE(running) << running.error().Message();
  (*running)->Release(conntypes::HTTP);
  AppSpec changed = spec();
  changed.SchedOpts.MaxConnsPerProcess = 30;
  // The scheduler now works with a limit of 30 while the kept spec still asks for 20, so the next
  // non-blocking pick must compare settings and not rely on knowing the address.
  registry_->UpdateScheduling(changed);
  auto stale = pickRunning();
  ASSERT_FALSE(stale);
  EXPECT_TRUE(errors::Is(stale.error(), util::ErrWouldBlock));
}

TEST_F(WorkerScenario, NewBundleRetiresTheOldOnesWorkers) {
  AppSpec old = spec(1);
  // A minimum of one process keeps the preloaded worker alive with no connection, so its later
  // exit is due to the new bundle and not to the idle timeout.
  old.SchedOpts.MinProcesses = 1;
  ASSERT_TRUE(registry_->PreloadApp(old));
  ASSERT_EQ(creator_->procs().size(), 1u);
  auto oldProc = creator_->procs()[0];
  EXPECT_TRUE(eventually([&] { return registry_->GetMetrics()->TypeCounts().Count() == 0; }));

  AppSpec next = spec(2);
  next.SchedOpts.MinProcesses = 1;
  auto w = registry_->GetHTTPWorker(next, "/", "a", "");
  ASSERT_TRUE(w);
  // The new bundle's first request alone leaves the old worker running; it is retired after the
  // scheduling update that follows.
  EXPECT_FALSE(oldProc->reaped());
  registry_->UpdateScheduling(next);
  EXPECT_TRUE(eventually([&] { return oldProc->reaped(); }, Duration(8s)));
  EXPECT_EQ(registry_->RunningAppIds(), std::vector<int64_t>{7});
  (*w)->Release(conntypes::HTTP);
}

TEST_F(WorkerScenario, StopWaitsForOpenConnections) {
  auto w = registry_->GetHTTPWorker(spec(), "/", "a", "");
  ASSERT_TRUE(w);
  std::atomic<bool> stopped{false};
  // StopForApp blocks while a connection is open, so it runs on a thread of its own and the test
  // can release the connection meanwhile.
  std::thread t([&] {
    registry_->StopForApp(7);
    stopped = true;
  });
  auto p = creator_->procs().at(0);
  EXPECT_TRUE(eventually([&] { return p->reaped(); }));
  // The process is already gone, so the pause gives a stop that waited only for the process time
  // to return and set the flag.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(stopped);
  (*w)->Release(conntypes::HTTP);
  t.join();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(registry_->RunningAppIds().empty());
}

TEST_F(WorkerScenario, LateRemovalOfAStoppedSchedulerLeavesItsSuccessorRunning) {
  // The order of the late removal and the new registration is a matter of timing, so the sequence
  // is run several times.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    auto w = registry_->GetHTTPWorker(spec(), "/", "a", "");
    ASSERT_TRUE(w);
    (*w)->Release(conntypes::HTTP);
    // The stopped scheduler reports its empty table from a task of its own,
    // possibly after its successor below is registered.
    registry_->StopForApp(7);
    auto next = registry_->GetHTTPWorker(spec(), "/", "a", "");
    ASSERT_TRUE(next);
    // Allows the old scheduler's report to arrive. Checked at once, the app could still be listed
    // and be removed a moment later.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(registry_->RunningAppIds(), std::vector<int64_t>{7});
    EXPECT_TRUE((*next)->IsRunning());
    (*next)->Release(conntypes::HTTP);
    // Ends the round with nothing running, so the next one again begins with a start.
    registry_->StopForApp(7);
  }
}

TEST_F(WorkerScenario, GracefulStopThenKillAfterTheTerminationDelay) {
  struct Case {
    std::vector<std::string> modes;
    Duration delay;
    std::chrono::milliseconds atLeast, atMost;
    int exitCode;
  };
  // 143 is 128 + 15, a process that ended on SIGTERM; 137 is 128 + 9, one that was killed. The
  // noterm process lasts for the whole delay: about a second in the second case, and next to
  // nothing in the third, where the delay is zero.
  const Case cases[] = {
      {{"now"}, Duration(3s), 0ms, 2000ms, 143},
      {{"now", "noterm"}, Duration(1s), 900ms, 3000ms, 137},
      {{"now", "noterm"}, Duration(0s), 0ms, 800ms, 137},
  };
  int64_t bundle = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exitCode);
    creator_->queue(c.modes);
    AppSpec as = spec(bundle++);
    as.SchedOpts.TerminationTimeout = config::Duration(c.delay);
    auto w = registry_->GetHTTPWorker(as, "/", "a", "");
    ASSERT_TRUE(w);
    (*w)->Release(conntypes::HTTP);
    auto p = creator_->procs().back();
    // Only the stop is timed. The connection was released before it, so the time measured is that
    // of ending the process and not of waiting for a client.
    const auto start = std::chrono::steady_clock::now();
    registry_->StopForApp(7);
    const auto took = std::chrono::steady_clock::now() - start;
    // Checked without polling: StopForApp must not return before the child has been reaped.
    EXPECT_TRUE(p->reaped());
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    EXPECT_EQ(p->ExitCode(), c.exitCode);
  }
}

TEST_F(WorkerScenario, StopIncompatibleAppComparesFourSettings) {
  // change edits the spec compared with the running one, and permits is the first argument of the
  // call, telling whether running as the current user is allowed.
  struct Case {
    const char* name;
    std::function<void(AppSpec&)> change;
    bool permits;
    bool want;
  };
  const Case cases[] = {
      {"same", [](AppSpec&) {}, true, false},
      {"environment", [](AppSpec& a) { a.EnvironmentJson = "{\"image\":\"x\"}"; }, true, true},
      {"run-as", [](AppSpec& a) { a.ContentRunAs = "someone"; }, true, true},
      {"metrics", [](AppSpec& a) { a.Routing().MetricsCollectionEnabled = {true, true}; }, true, true},
      {"current user permitted", [](AppSpec&) {}, true, false},
      {"current user refused", [](AppSpec&) {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppSpec running = spec();
    // Taken from the start of the case name, so renaming a case that begins with "current user"
    // changes what it tests.
    running.RunningAsCurrentUser = std::string_view(c.name).starts_with("current user");
    auto w = registry_->GetHTTPWorker(running, "/", "a", "");
    ASSERT_TRUE(w);
    (*w)->Release(conntypes::HTTP);
    AppSpec now = spec();
    c.change(now);
    EXPECT_EQ(registry_->StopIncompatibleApp(c.permits, now), c.want);
    EXPECT_EQ(registry_->RunningAppIds().empty(), c.want);
    // A compatible worker is still running at this point and would otherwise serve the first pick
    // of the next case.
    registry_->StopForApp(7);
  }
}

TEST_F(WorkerScenario, ManyRequestsWhileWorkersStartFailAndRetire) {
  AppSpec as = spec();
  as.SchedOpts.MaxConnsPerProcess = 2;
  // Shorter than the 250 ms pauses in the threads, so workers can retire while requests are still
  // arriving.
  as.SchedOpts.IdleTimeout = config::Duration(Duration(150ms));
  as.SchedOpts.TerminationTimeout = config::Duration(Duration(200ms));
  // The first six starts alternate, beginning with a late one: late=300 for even i and exit=1 for
  // odd i. Picks thus meet workers that are starting, failing and running.
  for (int i = 0; i < 6; i++) creator_->queue({i % 2 ? "exit=1" : "late=300"});
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; i++) {
        auto w = registry_->GetHTTPWorker(as, "/", "client" + std::to_string(t), "");
        // Failures are expected here, from the queued exits or from lack of capacity, and are not
        // examined; what matters is that they leave no connection counted.
        if (!w) {
          failed++;
          std::this_thread::sleep_for(10ms);
          continue;
        }
        ok++;
        // Holds the connection for 5 to 24 ms, spread over threads and rounds: t=3 and i=2 give
        // 17, so 22 ms. This keeps the threads from falling into step.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + (i * 7 + t) % 20));
        (*w)->Release(conntypes::HTTP);
        if (i % 5 == 4) std::this_thread::sleep_for(250ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(ok.load(), 0);
  EXPECT_GT(creator_->starts(), 1);
  // However each pick ended, the totals must come back to nothing; a failed start that kept its
  // connection would leave a count behind for good.
  EXPECT_TRUE(eventually([&] { return registry_->GetMetrics()->TypeCounts() == conntypes::Counter{}; }))
      << registry_->GetMetrics()->TypeCounts().JSON();
}

// The accounting of one worker, without a process.
class fakeMetricsWorker final : public metricsWorker {
 public:
  explicit fakeMetricsWorker(AppSpec as) : as_(std::move(as)) {}
  events::EventSource EventSource() const override { return {"worker", "w1"}; }
  AppSpec getAppSpec() const override { return as_; }
  void onEmpty() override { empties++; }
  // Atomic because onEmpty may run on a thread other than the one that reads the number.
  std::atomic<int> empties{0};

 private:
  AppSpec as_;
};

TEST(WorkerScenarioMetrics, PendingConnectionsAndTwoEventsPerChange) {
  AppSpec as;
  as.Id = 3;
  as.Mode = AppMode::Brisca;
  auto fake = std::make_shared<fakeMetricsWorker>(as);
  auto log = job::jogger::NewLogger();
  auto m = newWorkerMetrics(log, zqlog::NewDebugLogger(16), std::make_shared<latencyMetrics>(), fake,
                            emitterFactory());
  // Counted before the subscription, so the new subscriber must receive this state by replay.
  m->Aggregate()->countProcess(4242, true);
  auto sub = m->Subscribe();
  // In this mode the page request adds a pending connection beside its own HTTP one, giving a
  // physical count of 2.
  m->Acquire(conntypes::HTTP, "/");
  EXPECT_EQ(m->TypeCounts().HTTP, 1);
  EXPECT_EQ(m->TypeCounts().Pending, 1);
  EXPECT_EQ(m->PhysicalCount(), 2);
  // The SockJS connection takes the place of the pending one, so the total stays at 2.
  m->Acquire(conntypes::SockJS, "");
  EXPECT_EQ(m->TypeCounts().Pending, 0);
  EXPECT_EQ(m->PhysicalCount(), 2);
  // A stylesheet announces no further connection, whereas the document requested next does, even
  // with its ending in capitals. That leaves three HTTP, one SockJS and one pending connection.
  m->Acquire(conntypes::HTTP, "/style.css");
  m->Acquire(conntypes::HTTP, "/Doc.XDM");
  EXPECT_EQ(m->TypeCounts().Pending, 1);

  // The launch's own state comes first, replayed to the new subscriber.
  auto launched = sub->ReceiveFor(Duration(2s));
  ASSERT_TRUE(launched.ok());
  EXPECT_EQ((*launched.value)->GetClass(), "RST");
  EXPECT_NE((*launched.value)->JSON().find("\"procIDs\":[4242]"), std::string::npos) << (*launched.value)->JSON();
  // Each change: the delta first, then the state right after it.
  std::vector<events::EventPtr> got;
  std::vector<std::string> classes;
  // Four events cover the first Acquire alone, which makes two changes: the HTTP connection and
  // then the pending one. Those of the later calls stay in the queue until the drain thread reads
  // them.
  for (int i = 0; i < 4; i++) {
    auto e = sub->ReceiveFor(Duration(2s));
    ASSERT_TRUE(e.ok());
    got.push_back(*e.value);
    classes.emplace_back((*e.value)->GetClass());
  }
  ASSERT_EQ(classes, (std::vector<std::string>{"DLT", "RST", "DLT", "RST"}));
  auto conn = [&](int i) { return dynamic_cast<const events::WorkerConnEvent&>(*got[i]).ConnType; };
  // AsMap is read from the event's own state, which lives as long as got holds the event.
  auto state = [&](int i) { return dynamic_cast<const events::ResetEvent&>(*got[i]).GetState().AsMap(); };
  EXPECT_EQ(conn(0), "HTTP");
  EXPECT_EQ(conn(2), "Pending");
  EXPECT_EQ(state(1).at("typeCounts").AsMap().at("http").AsInt(), 1);
  EXPECT_EQ(state(1).at("typeCounts").AsMap().at("pending").AsInt(), 0);
  EXPECT_EQ(state(3).at("typeCounts").AsMap().at("pending").AsInt(), 1);
  EXPECT_EQ(state(3).at("count").AsInt(), 2);
  ASSERT_EQ(state(3).at("procIDs").AsList().size(), 1u);
  EXPECT_EQ(state(3).at("procIDs").AsList()[0].AsInt(), 4242);
  // A delta and the state sent with it carry the same time, and times do not go backwards from one
  // change to the next.
  EXPECT_EQ(got[2]->GetTime(), got[3]->GetTime());
  EXPECT_LE(got[1]->GetTime(), got[2]->GetTime());

  for (auto t : {conntypes::HTTP, conntypes::HTTP, conntypes::HTTP, conntypes::SockJS}) m->Release(t);
  EXPECT_EQ(m->PhysicalCount(), 1);  // the pending one
  // The remaining pending connection keeps the worker from being reported as empty.
  EXPECT_EQ(fake->empties.load(), 0);
  m->Release(conntypes::SockJS);  // unmatched
  EXPECT_EQ(m->TypeCounts().SockJS, 0);
  // Stop waits until pending emits are done, so the subscription is read on another thread
  // meanwhile. The loop ends when Receive returns nothing, which lets the join below return.
  std::thread drain([&] {
    while (sub->Receive()) {
    }
  });
  m->Aggregate()->countProcess(4242, false);
  m->Stop();  // clears the pending connection and returns
  EXPECT_EQ(m->PhysicalCount(), 0);
  EXPECT_GE(fake->empties.load(), 1);
  drain.join();
}

TEST(WorkerScenarioMetrics, AnIdleAggregateStillSendsEachChangeWithItsTimesInTheState) {
  auto m = newMetrics(emitterFactory(), {"worker", "w9"}, nullptr);
  auto sub = m->Subscribe();
  // Spaced so that the pump goes idle between changes and the stamps cross
  // a second.
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    std::this_thread::sleep_for(400ms);
    // Each round adds one connection and must be accepted as counted; round i therefore expects i
    // + 1 in both the HTTP count and the total.
    ASSERT_EQ(m->changeConnection(conntypes::HTTP, 1, 7, AppMode::PythonAPI), connChange::counted);
    auto delta = sub->ReceiveFor(Duration(2s));
    auto reset = sub->ReceiveFor(Duration(2s));
    ASSERT_TRUE(delta.ok() && reset.ok());
    EXPECT_EQ((*delta.value)->GetClass(), "DLT");
    const ValueMap& state = dynamic_cast<const events::ResetEvent&>(**reset.value).GetState().AsMap();
    EXPECT_EQ(state.at("typeCounts").AsMap().at("http").AsInt(), i + 1);
    EXPECT_EQ(state.at("count").AsInt(), i + 1);
    // The last activity in the state is the time of the event itself, written with up to nine
    // decimals, so the two can be compared as text.
    EXPECT_EQ(state.at("last_active").AsString(), util::FormatTime((*reset.value)->GetTime(), util::kRFC3339Nano, true));
    EXPECT_EQ(state.at("created").AsString(), util::FormatTime(m->Created(), util::kRFC3339Nano, true));
    // The state is made when first read; its texts are those of any reset
    // of that source, time and state.
    events::BaseResetEvent same(Value(state), {"worker", "w9"});
    // The comparison event needs the received event's time; with a time of its own its text would
    // differ.
    same.EventTime = (*reset.value)->GetTime();
    EXPECT_EQ((*reset.value)->JSON(), same.JSON());
    EXPECT_EQ((*reset.value)->Fields(), same.Fields());
  }
  std::thread drain([&] {
    while (sub->Receive()) {
    }
  });
  // Takes back the four connections added above, so that Stop finds none open to wait for.
  for (int i = 0; i < 4; i++) m->changeConnection(conntypes::HTTP, -1, 7, AppMode::PythonAPI);
  m->Stop();
  drain.join();
}

// Changes made faster than the pump's tick reach subscribers as a stream
// whose deltas add up to every state sent with them, ending on the state
// after the last change, made no earlier than that change.
TEST(WorkerScenarioMetrics, QuickChangesStillAddUpToEachStateSent) {
  // H/h: an HTTP connection in/out, S/s: the same for SockJS, P/p: a
  // process launched/gone.
  const char* cases[] = {"HhHhHhHh", "HHhh", "HShsHh", "HSsh", "hHhH" /* the first release is refused */,
                         "HHHPhhhHh", "HSHhhs", "HhPHhpHh", "HHhHhHhh", "HSsShHh"};
  for (const std::string seq : cases) {
    SCOPED_TRACE(seq);
    auto m = newMetrics(emitterFactory(), {"worker", "w5"}, nullptr);
    auto sub = m->Subscribe();
    auto before = std::chrono::system_clock::now();
    for (const char c : seq) {
      // Taken again before every step, so after the loop it holds the moment just before the last
      // change, the earliest time the final state may carry.
      before = std::chrono::system_clock::now();
      switch (c) {
        case 'P':
        case 'p':
          m->countProcess(77, c == 'P');
          break;
        default:
          m->changeConnection(std::toupper(c) == 'H' ? conntypes::HTTP : conntypes::SockJS, std::isupper(c) ? 1 : -1,
                              7, AppMode::PythonAPI);
      }
    }
    std::map<std::string, int64_t> sum;
    events::EventPtr lastReset;
    while (true) {
      // A silence of 300 ms is taken as the end of the stream, since no more changes are being
      // made.
      auto e = sub->ReceiveFor(Duration(300ms));
      if (!e.ok()) break;
      const events::EventPtr& ev = *e.value;
      if (const auto* d = dynamic_cast<const events::WorkerConnEvent*>(ev.get())) {
        // An acquire event adds one and any other connection event takes one away. After two
        // acquires the sum is 2, and a state arriving at that point must say 2 as well.
        sum[d->ConnType] += dynamic_cast<const events::WorkerAcquireEvent*>(d) ? 1 : -1;
        continue;
      }
      // Whatever is not a connection delta must be a state. Process changes have no delta here, so
      // they show only through states.
      ASSERT_EQ(ev->GetClass(), "RST");
      const ValueMap& counts = dynamic_cast<const events::ResetEvent&>(*ev).GetState().AsMap().at("typeCounts").AsMap();
      EXPECT_EQ(counts.at("http").AsInt(), sum["HTTP"]) << ev->JSON();
      EXPECT_EQ(counts.at("sockJS").AsInt(), sum["SockJS"]) << ev->JSON();
      lastReset = ev;
    }
    ASSERT_TRUE(lastReset);
    EXPECT_EQ(sum["HTTP"], m->TypeCounts().HTTP);
    EXPECT_EQ(sum["SockJS"], m->TypeCounts().SockJS);
    EXPECT_GE(lastReset->GetTime(), before);
    std::thread drain([&] {
      while (sub->Receive()) {
      }
    });
    // Some sequences end with something still counted: "hHhH" leaves one HTTP connection,
    // "HSsShHh" one SockJS connection and "HHHPhhhHh" process 77. They are taken back so that the
    // metrics can stop.
    if (m->TypeCounts().HTTP > 0) m->changeConnection(conntypes::HTTP, -m->TypeCounts().HTTP, 7, AppMode::PythonAPI);
    if (m->TypeCounts().SockJS > 0) {
      m->changeConnection(conntypes::SockJS, -m->TypeCounts().SockJS, 7, AppMode::PythonAPI);
    }
    if (!m->ProcIDs().empty()) m->countProcess(77, false);
    m->Stop();
    drain.join();
  }
}

TEST(WorkerScenarioMetrics, AnExitKeepsTheOtherProcessesInOrderAndAnUnknownOneChangesNothing) {
  auto out = std::make_shared<zqlog::testing::MemoryWriter>();
  // The message about an unknown process goes to the default logger, so its output is led into
  // memory to be searched below.
  zqlog::DefaultLogger()->SetOutput({out});
  auto m = newMetrics(emitterFactory(), {"worker", "w3"}, nullptr);
  auto sub = m->Subscribe();
  // The latest state once its process list reads want.
  auto stateWith = [&](const std::string& want) -> std::string {
    while (true) {
      auto e = sub->ReceiveFor(Duration(2s));
      // Two seconds without an event end the search, and the empty result makes the caller's check
      // fail instead of hanging.
      if (!e.ok()) break;
      const std::string json = (*e.value)->JSON();
      if ((*e.value)->GetClass() == "RST" && json.find("\"procIDs\":" + want) != std::string::npos) return json;
    }
    return "";
  };
  // The same pid is counted twice on purpose. One exit of 10 removes only the first entry, so [10,
  // 11, 10] becomes [11, 10] and the order of the rest is kept.
  for (int pid : {10, 11, 10}) m->countProcess(pid, true);
  m->countProcess(10, false);
  EXPECT_EQ(m->ProcIDs(), (std::vector<int>{11, 10}));
  const std::string state = stateWith("[11,10]");
  ASSERT_FALSE(state.empty());
  // Times carry the digits they need, up to nine.
  EXPECT_NE(state.find("\"created\":\"" + util::FormatTime(m->Created(), util::kRFC3339Nano, true) + "\""),
            std::string::npos)
      << state;

  m->countProcess(99, false);
  EXPECT_NE(out->Text().find("Could not find PID for stopped process: 99 in {SESType:worker SESId:w3}"),
            std::string::npos)
      << out->Text();
  // The search above stopped at the last state due, so the queue is empty and an event arriving
  // now could only come from the unknown exit.
  EXPECT_FALSE(sub->ReceiveFor(Duration(200ms)).ok());
  m->countProcess(11, false);
  m->countProcess(10, false);
  EXPECT_FALSE(stateWith("[]").empty());  // an empty list, never null
  std::thread drain([&] {
    while (sub->Receive()) {
    }
  });
  m->Stop();  // the unknown exit took nothing from the outstanding count
  drain.join();
}

TEST(WorkerScenarioMetrics, ModesThatTrackPending) {
  struct Case {
    AppMode mode;
    bool params, configure, tracks;
  };
  // The two XdmStatic rows differ only in ConfigureParameters: having parameters is not enough,
  // they must be configurable too.
  const Case cases[] = {{AppMode::Brisca, false, false, true},      {AppMode::PythonBrisca, false, false, true},
                        {AppMode::PythonAPI, false, false, false},  {AppMode::XdmStatic, true, true, true},
                        {AppMode::XdmStatic, true, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.Number());
    AppSpec as;
    as.Mode = c.mode;
    as.HasParameters = c.params;
    as.ConfigureParameters = c.configure;
    // The fake worker is a temporary and WorkerMetrics holds its worker weakly, so the calls below
    // run after it is gone, on the mode taken from its spec at construction.
    auto m = newWorkerMetrics(job::jogger::NewLogger(), zqlog::NewDebugLogger(16), std::make_shared<latencyMetrics>(),
                              std::make_shared<fakeMetricsWorker>(as), emitterFactory());
    m->Acquire(conntypes::HTTP, "/");
    EXPECT_EQ(m->TypeCounts().Pending, c.tracks ? 1 : 0);
    m->Release(conntypes::HTTP);
    // Where a pending connection was added it is still counted here, and Stop must clear it
    // instead of waiting for it to expire.
    m->Stop();
  }
}

TEST(WorkerScenarioMetrics, LatencyFromReactionLinesWithBoundedQueues) {
  latencyMetrics lm;
  const auto arrival = Clock::time_point(std::chrono::seconds(1700000000));
  lm.incomingMsg("s-1", arrival);
  // The marker is found behind other text in the line. The session id follows it, then the time of
  // the reaction in seconds with a fraction.
  lm.Infof("%s", "some text _n_flushReact s-1 @ 1700000000.25");
  auto lat = lm.latency();
  // The measured one is older than five minutes relative to now, so it is
  // dropped; store one with a recent stamp to see the value itself.
  EXPECT_TRUE(lat.empty());
  const auto now = Clock::now();
  // Six decimals keep microseconds, far finer than the tolerance of 2 ms below. Latencies are in
  // nanoseconds, so dividing by 1e6 gives the expected 250 ms.
  const double nowSecs = std::chrono::duration<double>(now.time_since_epoch()).count();
  lm.incomingMsg("s-2", now - 250ms);
  lm.Infof("%s", Sprintf("_n_flushReact s-2 @ %.6f", nowSecs));
  lat = lm.latency();
  ASSERT_EQ(lat.size(), 1u);
  EXPECT_NEAR(static_cast<double>(lat[0]) / 1e6, 250.0, 2.0);
  // The same line again has no arrival left; two decimal points do not parse.
  EXPECT_FALSE(lm.processLine(Sprintf("_n_flushReact s-2 @ %.6f", nowSecs)));
  lm.incomingMsg("s-3", now);
  EXPECT_FALSE(lm.processLine("_n_flushReact s-3 @ 1.2.3"));
  // A line whose time does not parse must leave the arrival in the queue, so the message of s-3
  // still counts as unanswered.
  EXPECT_EQ(lm.queuedArrivals(), 1u);

  // Unanswered arrivals are bounded per worker and dropped once reported old.
  for (int i = 0; i < 700; i++) lm.incomingMsg("quiet", now - 10min);
  // The 700 arrivals join that of s-3 but only 500 are kept, 499 of them from the quiet session.
  EXPECT_EQ(lm.queuedArrivals(), maxQueuedArrivals);
  // One measured latency, that of s-2, plus an age for each of the 500 waiting messages. The
  // ten-minute-old ones are reported this once and then dropped, which leaves s-3 alone.
  EXPECT_EQ(lm.latency().size(), 1u + maxQueuedArrivals);
  EXPECT_EQ(lm.queuedArrivals(), 1u);

  // Storing 0 to 500 passes the limit of 500, so the oldest entries go first: the latency of s-2
  // and then the value 0. That leaves 1 at the front, and the age of s-3 makes the total 501.
  for (int i = 0; i < 501; i++) lm.storeLatency(now, i);
  lat = lm.latency();
  EXPECT_EQ(lat.size(), 500u + 1u);
  EXPECT_EQ(lat.front(), 1);
}

TEST(WorkerScenarioProcesses, CreatorLookupAndJobTags) {
  // Its answer to CanCreate is fixed at construction. Only the lookup is tested, so Create just
  // returns an error.
  struct accepting final : ProcessCreator {
    explicit accepting(bool yes) : yes(yes) {}
    bool CanCreate(const AppSpec&) override { return yes; }
    Result<std::shared_ptr<Process>> Create(const Context&, std::shared_ptr<job::jogger::Logger>, const AppSpec&,
                                            const std::string&, const WorkerId&, std::shared_ptr<util::CloseScope>,
                                            std::shared_ptr<events::PrescientEmitter>) override {
      return Unexpected(errors::New("unused"));
    }
    bool yes;
  };
  ProcessCreators pcs;
  AppSpec as;
  EXPECT_EQ(pcs.Lookup(as), nullptr);
  auto fallback = std::make_shared<accepting>(false);
  pcs.SetFallback(fallback);
  // The fallback is returned although it says it can't create the spec: it is not asked.
  EXPECT_EQ(pcs.Lookup(as), fallback);
  auto no = std::make_shared<accepting>(false), first = std::make_shared<accepting>(true),
       second = std::make_shared<accepting>(true);
  pcs.Register(no);
  pcs.Register(first);
  pcs.Register(second);
  // Creators are asked in the order they were registered and the first that accepts wins, ahead of
  // later ones and of the fallback.
  EXPECT_EQ(pcs.Lookup(as), first);

  EXPECT_EQ(appModeToJobTag(AppMode::ScrivelBrisca).first, "run_app");
  EXPECT_EQ(appModeToJobTag(AppMode::PythonPanel).first, "run_panel_app");
  // An unsupported mode still gives a usable tag, with the error beside it, so a caller can go on
  // and report the problem separately.
  auto [tag, err] = appModeToJobTag(AppMode::XdmStatic);
  EXPECT_EQ(tag, "unknown");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "Unsupported interactive worker app mode: xdm-static (3)");
}

TEST(WorkerScenarioProcesses, EnvironmentBuildAllowance) {
  auto cfg = *config::NewDefaultConfiguration();
  cfg->Python.MaxEnvironmentBuildDuration = config::Duration(Duration(20min));
  // A zero InitTimeout is accepted rather than refused as too short, and the twenty minutes
  // configured are cut to 118 seconds. With 60 seconds, as in the last check, a setting of 30
  // seconds fits and is returned unchanged.
  auto d = computeMaxEnvironmentBuildDuration(*cfg, Duration(0));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, Duration(118s));
  // Four seconds and two seconds are both refused, but with different messages: the first names
  // the build duration, the second the InitTimeout itself.
  auto four = computeMaxEnvironmentBuildDuration(*cfg, Duration(4s));
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().Message(),
            "Python.MaxEnvironmentBuildDuration should be at least 3 seconds and less than InitTimeout (4 seconds)");
  auto two = computeMaxEnvironmentBuildDuration(*cfg, Duration(2s));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "InitTimeout should be at least 5 seconds");
  cfg->Python.MaxEnvironmentBuildDuration = config::Duration(Duration(30s));
  EXPECT_EQ(*computeMaxEnvironmentBuildDuration(*cfg, Duration(60s)), Duration(30s));
}

}  // namespace
}  // namespace halyard::worker

namespace halyard::worker {
namespace {

TEST(WorkerScenarioProcesses, PreloadOnlyWhenProcessesAreKept) {
  // This test has no fixture, so it installs the global configuration and clears it at the end.
  config::SetConfig(*config::NewDefaultConfiguration());
  int specs = 0, preloads = 0;
  // The preloader gets two functions, one that makes the spec and one that starts the processes.
  // The counters show how far each call came.
  auto preloader = NewAppPreloader(
      [&](const store::AppRecord& app, int64_t user, const config::SchedulerConfig& opts) -> Result<AppSpec> {
        specs++;
        EXPECT_EQ(user, 0);
        if (app.Id == 6) return Unexpected(errors::New("no run-as account"));
        AppSpec as;
        as.Id = app.Id;
        as.SchedOpts = opts;
        return as;
      },
      [&](const AppSpec& as) -> Status {
        preloads++;
        EXPECT_EQ(as.SchedOpts.MinProcesses, 2);
        return Ok();
      });
  store::AppRecord app;
  app.Id = 5;
  app.AppMode = AppMode::PythonAPI;
  ASSERT_TRUE(preloader->PreloadApp(app));
  // With no minimum set on the app the preloader succeeds without even making a spec.
  EXPECT_EQ(specs, 0);
  app.MinProcesses = store::NullInt64{2, true};
  ASSERT_TRUE(preloader->PreloadApp(app));
  EXPECT_EQ(preloads, 1);
  app.Id = 6;
  Status st = preloader->PreloadApp(app);
  // The error from making the spec is passed on unchanged, and the count that stays at 1 shows
  // that nothing was started for app 6.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no run-as account");
  EXPECT_EQ(preloads, 1);
  config::SetConfig(nullptr);
}

}  // namespace
}  // namespace halyard::worker

#include "store/job_metrics.h"
#include "store/testing/job_test_fixture.h"
#include "worker/terminator.h"
#include "zqlog/capturing_logger.h"

namespace halyard::worker {
namespace {

class WorkerTerminatorTest : public store::testing::JobStoreTest {};

TEST_P(WorkerTerminatorTest, StopsWorkersAndOrdersEachJobKilledEvenWhenOneHasNoHost) {
  const int64_t app = MakeApp("a");
  store::JobRecord withHost = MakeJob(app, store::JobStatus::JobStatusActive, "node-b");
  store::JobRecord noHost = MakeJob(app, store::JobStatus::JobStatusActive, "node-a");
  // The host is removed directly in the table, because the job has to exist as active before it
  // can lack one.
  ASSERT_TRUE(store_->Exec("UPDATE jobs SET hostname = NULL WHERE id = " + std::to_string(noHost.Id)));
  auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  std::vector<int64_t> stopped;
  auto t = NewAppJobsTerminator(logger, store_, [&](int64_t id) { stopped.push_back(id); });
  // The call succeeds although no order could be made for one of the jobs: that failure is logged
  // and the other job still gets its order.
  ASSERT_TRUE(t->TerminateJobs(app));
  EXPECT_EQ(stopped, std::vector<int64_t>{app});
  // Orders are popped per host, so this reads only those for node-b, where the job that kept its
  // host runs.
  auto orders = store::JobKillOrderBatchPop(*store_, "node-b", 10);
  ASSERT_TRUE(orders);
  ASSERT_EQ(orders->size(), 1u);
  EXPECT_EQ((*orders)[0].JobId, withHost.Id);
  int refused = 0;
  for (const auto& m : logger->Messages()) {
    if (m == "Error creating the order to kill job " + noHost.Key.String() + ": job is missing hostname") refused++;
  }
  EXPECT_EQ(refused, 1);
}

// A TEST_P case runs only for the parameters it is instantiated with, so without this line the
// test above would not run.
HALYARD_INSTANTIATE_SQLITE_ONLY(WorkerTerminatorTest);

}  // namespace
}  // namespace halyard::worker
