/*
 * Runs the propagation pass against a real registry, so its effect shows in the processes that
 * start and exit. A factory turns stored records into specs, the registry starts workers through a
 * noting creator, and the noted pids tell which item a worker serves. The main test changes stored
 * records directly, runs one pass and compares running ids and pids with those taken before.
 * Processes exit and start on their own time, so checks on stopped or restarted workers poll.
 */
#include "apps/runtime_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "apps/runas/run_as_fn.h"
#include "config/configuration.h"
#include "config/scheduler.h"
#include "metrics/events/stall.h"
#include "store/content_config.h"
#include "store/testing/content_test_fixture.h"
#include "util/testing/built_program.h"
#include "worker/testing/child_creator.h"
#include "zqlog/test_support.h"

namespace halyard::apps {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using worker::workertest::testCreator;

// Polls f about every 20 ms and returns as soon as it holds. The call after the deadline gives f
// one more chance when the thread slept past the end. f may run many times, so it must not change
// what it checks.
template <class F>
bool eventually(F f, std::chrono::milliseconds within = 10s) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// The stand-in content server, noting which item each process is for.
class notingCreator final : public worker::ProcessCreator {
 public:
  bool CanCreate(const worker::AppSpec&) override { return true; }
  Result<std::shared_ptr<worker::Process>> Create(const Context& ctx, std::shared_ptr<job::jogger::Logger> logger,
                                                  const worker::AppSpec& spec, const std::string& secret,
                                                  const worker::WorkerId& id, std::shared_ptr<util::CloseScope> scope,
                                                  std::shared_ptr<metrics::events::PrescientEmitter> bus) override {
    auto p = inner->Create(ctx, std::move(logger), spec, secret, id, std::move(scope), std::move(bus));
    if (p) {
      std::lock_guard lock(mu_);
      appOf_[(*p)->ProcID()] = spec.Id;
    }
    return p;
  }
  int64_t AppOf(pid_t pid) {
    std::lock_guard lock(mu_);
    // operator[] adds an entry of 0 for a pid without a note, so this lookup can write to the map
    // and needs the lock for that too.
    return appOf_[pid];
  }
  std::shared_ptr<testCreator> inner = std::make_shared<testCreator>(WORKER_TESTSERVER);

 private:
  std::mutex mu_;
  std::map<pid_t, int64_t> appOf_;
};

// The real registry over the stand-in content server, and content records
// on the real store.
class PropagationTest : public store::testing::ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    auto cfg = *config::NewDefaultConfiguration();
    cfg->Applications.RunAsEnabled = true;
    config::SetConfig(cfg);
    creators_->SetFallback(noting_);
    // Static, so one emitter serves all tests of the process and outlives each fixture's registry.
    static auto emitters = metrics::events::NewStallDetectingEmitter(zqlog::DefaultLogger(), Duration(5s), Duration(60s));
    registry_ = worker::NewRegistry(creators_, nullptr, emitters);
    // unbuildable_ is read at each call, so a test can make one item's specs fail after its worker
    // has started.
    runAs_ = [this](const store::AppRecord& app, int64_t user) -> Result<runas::RunAs> {
      if (app.Name == unbuildable_.load()) return Unexpected(errors::New("no such account"));
      return runas::GetRunAs(app, user);
    };
    factory_ = worker::appspec::NewFactory(zqlog::DefaultLogger(), runAs_, {}, false);
  }
  void TearDown() override {
    // The registry closes first, while the configuration and the store behind its workers are
    // still in place.
    registry_->Close();
    config::SetConfig(nullptr);
    ContentTest::TearDown();
  }

  // A built Python API with an active bundle, running one worker.
  store::AppRecord Running(const std::string& name) {
    store::AppRecord app = NewApp(name);
    app.AppMode = worker::apptypes::AppMode::PythonAPI;
    app.BuildStatus = store::BuildStatus::BuildStatusComplete;
    app = Activate(app, NewBundle(app.Id));
    // ADD_FAILURE rather than an ASSERT, because the fatal macros need a function that returns
    // void.
    if (Status st = registry_->PreloadApp(Spec(app)); !st) ADD_FAILURE() << st.error().Message();
    return app;
  }
  worker::AppSpec Spec(const store::AppRecord& app) {
    auto fresh = store::GetAppRecord(*store_, app.Id);
    EXPECT_TRUE(fresh);
    auto spec = factory_->NewAppSpecForUser(*fresh, 0, config::GetSchedulerDefaults(*config::Config(), app.AppMode));
    EXPECT_TRUE(spec) << spec.error().Message();
    return *spec;
  }
  // The pids of the item's live workers.
  std::vector<pid_t> Pids(int64_t appId) {
    std::vector<pid_t> out;
    for (auto& p : noting_->inner->procs()) {
      // Workers already reaped are skipped, so a finished restart shows as one new pid rather than
      // two.
      if (!p->reaped() && noting_->AppOf(p->pid()) == appId) out.push_back(p->pid());
    }
    return out;
  }
  void Update(store::AppRecord app, const std::function<void(store::AppRecord&)>& change) {
    // The change is applied to a fresh copy, so the write does not carry stale values from the
    // caller's app.
    auto fresh = store::GetAppRecord(*store_, app.Id);
    ASSERT_TRUE(fresh);
    change(*fresh);
    ASSERT_TRUE(store::UpdateAppRecord(*store_, *fresh));
  }

  std::shared_ptr<notingCreator> noting_ = std::make_shared<notingCreator>();
  std::shared_ptr<worker::ProcessCreators> creators_ = std::make_shared<worker::ProcessCreators>();
  std::shared_ptr<worker::Registry> registry_;
  runas::GetRunAsFn runAs_;
  std::shared_ptr<worker::appspec::Factory> factory_;
  // Atomic, so that runAs_ can read it on another thread while a test sets it.
  std::atomic<const char*> unbuildable_{""};
};

TEST_P(PropagationTest, RunningContentFollowsItsStoredRecord) {
  zqlog::testing::DefaultLoggerCapture log;
  struct Item {
    const char* name;
    store::AppRecord app;
  };
  // The order matters: the items are created in this order, and the ElementsAre check below
  // expects the ids of the surviving ones in the same order.
  std::vector<Item> items = {{"deleted", {}}, {"locked", {}}, {"run-as", {}}, {"unbuildable", {}}, {"same", {}}};
  for (Item& i : items) i.app = Running(i.name);
  std::map<std::string, std::vector<pid_t>> before;
  for (const Item& i : items) before[i.name] = Pids(i.app.Id);
  for (const Item& i : items) ASSERT_EQ(before[i.name].size(), 1u) << i.name;

  // The link from the app to its bundle goes first, then the bundles, then the app row, so no row
  // is deleted while another of them still refers to it.
  for (const char* q : {"UPDATE apps SET bundle_id = NULL WHERE id = ?", "DELETE FROM bundles WHERE app_id = ?",
                        "DELETE FROM apps WHERE id = ?"}) {
    ASSERT_TRUE(store_->Exec(store_->Rebind(q), items[0].app.Id));
  }
  Update(items[1].app, [](store::AppRecord& a) { a.Locked = true; });
  Update(items[2].app, [](store::AppRecord& a) { a.RunAs = store::NullString{"nobody", true}; });
  // Set only now, since Running had to build a spec for this item to start its worker.
  unbuildable_ = "unbuildable";
  // Not running yet: preloaded by the pass because of its minimum.
  store::AppRecord warm = NewApp("warm");
  warm.AppMode = worker::apptypes::AppMode::PythonAPI;
  warm.BuildStatus = store::BuildStatus::BuildStatusComplete;
  warm.MinProcesses = store::NullInt64{1, true};
  warm = Activate(warm, NewBundle(warm.Id));

  PropagateAppRunTimeSettingsOnce(*registry_, *store_, *factory_);

  EXPECT_THAT(registry_->RunningAppIds(),
              ElementsAre(items[2].app.Id, items[3].app.Id, items[4].app.Id, warm.Id));
  EXPECT_TRUE(eventually([&] { return Pids(items[0].app.Id).empty() && Pids(items[1].app.Id).empty(); }));
  // The run-as change restarted the item; the others kept their worker.
  EXPECT_TRUE(eventually([&] { return Pids(items[2].app.Id).size() == 1 && Pids(items[2].app.Id) != before["run-as"]; }));
  // Its spec could not be built, so the pass went on to the next item without touching this
  // worker, which keeps its pid.
  EXPECT_EQ(Pids(items[3].app.Id), before["unbuildable"]);
  EXPECT_EQ(Pids(items[4].app.Id), before["same"]);
  EXPECT_EQ(Pids(warm.Id).size(), 1u);
  EXPECT_THAT(log.Text(), HasSubstr(Sprintf("Failed to create appspec for application %d: no such account",
                                            items[3].app.Id)));
}

TEST_P(PropagationTest, PreloadListKeepsOnlyContentThatRunsWorkers) {
  std::vector<int64_t> want;
  for (auto mode : {worker::apptypes::AppMode::PythonAPI, worker::apptypes::AppMode::Static,
                    worker::apptypes::AppMode::PythonDash}) {
    store::AppRecord app = NewApp(std::string(mode.String()));
    app.AppMode = mode;
    app.BuildStatus = store::BuildStatus::BuildStatusComplete;
    app.MinProcesses = store::NullInt64{1, true};
    app = Activate(app, NewBundle(app.Id));
    // The expectation uses the same IsWorkerApp as the code under test, so what is checked is the
    // filtering and the order, not which modes count as workers.
    if (mode.IsWorkerApp()) want.push_back(app.Id);
  }
  auto records = GetPreloadWorkerAppRecords(*store_);
  ASSERT_TRUE(records);
  std::vector<int64_t> got;
  for (const auto& r : *records) got.push_back(r.Id);
  EXPECT_EQ(got, want);
}

HALYARD_INSTANTIATE_SQLITE_ONLY(PropagationTest);

}  // namespace
}  // namespace halyard::apps
