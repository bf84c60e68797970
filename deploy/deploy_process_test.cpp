/*
 * Deploys stored bundles through the real deploy process and checks the outcome in the store. The
 * fixture gives each test one content item, a temporary data directory, and helpers that write a
 * bundle to disk and assemble a process. Most service pointers stay null, so only modes that need
 * nothing but the store can be deployed. The tests follow a successful activation and a preview,
 * then the refusals of SetBundle, then two deployments racing for the same item, where a
 * substitute deployer table forces the overlap.
 */
#include "deploy/deploy_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <thread>

#include "api/api_error.h"
#include "deploy/integration_associator.h"
#include "store/apps.h"
#include "store/bundles.h"
#include "store/content_config.h"
#include "store/testing/content_test_fixture.h"
#include "tasks/task_error.h"
#include "util/testing/fs.h"
#include "zqlog/test_support.h"

namespace halyard::deploy {
namespace {

using store::testing::ValueOf;
using worker::apptypes::AppMode;

class DeployTest : public store::testing::ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    // The lambda holds its own copy of the path, so it does not reach back into the fixture when
    // store code calls it.
    store::SetContentSettingsSource([d = data_.path()] {
      store::ContentSettings s;
      s.DataDir = d;
      return s;
    });
    app_ = NewApp("site");
  }
  void TearDown() override {
    // The source is installed through a free function and outlives the fixture object, so it is
    // cleared here; otherwise a later test could still be handed this test's directory.
    store::SetContentSettingsSource(nullptr);
    ContentTest::TearDown();
  }

  // A stored bundle of the item whose directory holds manifest and a page.
  store::BundleRecord Bundle(const std::string& manifest) {
    store::BundleRecord b = NewBundle(app_.Id);
    util::testing::WriteFile(b.DirPath() + "/manifest.json", manifest);
    util::testing::WriteFile(b.DirPath() + "/index.html", "<p>hello</p>");
    return b;
  }
  store::BundleRecord StaticBundle() { return Bundle(R"({"version":1,"metadata":{"appmode":"static"}})"); }

  std::unique_ptr<DeployProcess> Process(std::shared_ptr<Deployers> deployers = nullptr) {
    DeployServices s;
    s.serviceLog = logger_;
    s.store = store_;
    // With every service but the store null, NewDeployers fills in the static and proxied modes
    // only. SetBundle therefore refuses any other mode, which the python-dash case below relies
    // on.
    s.deployers = deployers ? deployers : NewDeployers(store_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, *logger_);
    s.paramsExtractor = NewNoParameterExtractor();
    s.integrationAssociator = NewServerIntegrationAssociator(store_, logger_);
    return NewDeployProcess(s);
  }

  util::testing::TempDir data_;
  std::shared_ptr<zqlog::Logger> logger_ =
      zqlog::testing::NewTestLogger(std::make_shared<zqlog::testing::MemoryWriter>());
  store::AppRecord app_;
};

TEST_P(DeployTest, StaticBundleIsMarkedBuiltAndActivated) {
  store::BundleRecord b = StaticBundle();
  // Backdated by two days because the file was written a moment ago: without this the freshness
  // check further down would pass even if the build touched nothing.
  std::filesystem::last_write_time(b.DirPath() + "/index.html",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  auto p = Process();
  ASSERT_TRUE(p->SetAppById(app_.Id));
  ASSERT_TRUE(p->SetBundle(b));
  auto jobLog = job::jogger::NewLogger();
  Status s = p->Deploy(owner_, jobLog);
  ASSERT_TRUE(s) << s.error().Message();

  store::AppRecord after = ValueOf(store::GetAppRecord(*store_, app_.Id));
  EXPECT_EQ(after.BundleId.Int64, b.Id.Int64());
  EXPECT_EQ(after.AppMode, AppMode::Static);
  EXPECT_EQ(after.BuildStatus, store::BuildStatus::BuildStatusComplete);
  // Read again from the store, since SetBundle took b by const reference and this local copy still
  // shows the state before the build.
  store::BundleRecord stored = ValueOf(store::GetBundle(*store_, b.Id));
  EXPECT_EQ(stored.BuildStatus, store::BuildStatus::BuildStatusComplete);
  EXPECT_FALSE(stored.PyVersion.Valid);
  // The query is not narrowed to a bundle or item, so it has to run before the second deployment
  // below can add rows of its own.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action IN ('deploy_application', 'build_application', "
                  "'activate_bundle', 'launch_bundle')"),
            4);
  const auto touched = std::filesystem::last_write_time(b.DirPath() + "/index.html");
  EXPECT_LT(std::filesystem::file_time_type::clock::now() - touched, std::chrono::minutes(5));

  // Without activation the active bundle stays.
  store::BundleRecord next = StaticBundle();
  auto preview = Process();
  ASSERT_TRUE(preview->SetAppById(app_.Id));
  ASSERT_TRUE(preview->SetBundle(next));
  preview->SetActivation(false);
  ASSERT_TRUE(preview->Deploy(owner_, jobLog));
  EXPECT_EQ(ValueOf(store::GetAppRecord(*store_, app_.Id)).BundleId.Int64, b.Id.Int64());
}

TEST_P(DeployTest, SetBundleRefusesWhatCannotBeDeployed) {
  // The item already serves a static site.
  app_.AppMode = AppMode::Static;
  // Each process loads the item by id, so the mode has to be in the store, not just in app_, for
  // the mode change case to be refused.
  ASSERT_TRUE(store::UpdateAppRecord(*store_, app_));
  struct Case {
    const char* name;
    std::string manifest;  // "" for none at all
    int apiCode;           // 0: a plain error
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no manifest", "", 38, "Cannot open manifest"},
      {"broken json", "{", 38, "Cannot parse manifest: "},
      {"unknown mode", R"({"metadata":{"appmode":"nonsense"}})", 38, "Cannot process manifest: Unrecognized app mode: nonsense"},
      {"mode change", R"({"metadata":{"appmode":"xdm-static"}})", 48, "you cannot change the type of content once deployed."},
      {"category change", R"({"metadata":{"appmode":"static","content_category":"site"}})", 110, ""},
      {"parameters change", R"({"metadata":{"appmode":"static","has_parameters":true}})", 111, ""},
      {"bad extension name", R"({"metadata":{"appmode":"static"},"extension":{"name":"a b","version":"1"}})", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::BundleRecord b = NewBundle(app_.Id);
    // An empty manifest string writes no file, which is a different failure from a file that
    // cannot be parsed.
    if (!c.manifest.empty()) util::testing::WriteFile(b.DirPath() + "/manifest.json", c.manifest);
    auto p = Process();
    ASSERT_TRUE(p->SetAppById(app_.Id));
    Status s = p->SetBundle(b);
    ASSERT_FALSE(s);
    EXPECT_EQ(api::IsApiErrorCode(s.error(), c.apiCode), true) << s.error().Message();
    // rfind with position 0 tests for a prefix, so "Cannot parse manifest: " matches whatever
    // parser text follows, and an empty expected message matches anything.
    EXPECT_EQ(s.error().Message().rfind(c.message, 0), 0u) << s.error().Message();
  }

  // A mode whose deployer lacks its services.
  store::AppRecord fresh = NewApp("fresh");
  // A new item is used because app_ is already static, so python-dash there would be a change of
  // mode.
  store::BundleRecord b = NewBundle(fresh.Id);
  util::testing::WriteFile(b.DirPath() + "/manifest.json", R"({"metadata":{"appmode":"python-dash"}})");
  auto p = Process();
  ASSERT_TRUE(p->SetAppById(fresh.Id));
  Status s = p->SetBundle(b);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "Unsupported app type: 9");
}

// Holds every build until both have built, so both runs reach the content
// update with the same snapshot; the first build also edits the title the
// way a user would meanwhile.
class RacingDeployers final : public Deployers {
 public:
  // Both processes must get the same deployer object, as the barrier and the edited flag only work
  // when shared; hence one instance, returned for every mode.
  RacingDeployers(std::shared_ptr<Deployer> inner, std::function<void()> edit)
      : deployer_(std::make_shared<racing>(std::move(inner), std::move(edit))) {}
  std::shared_ptr<Deployer> Get(AppMode) const override { return deployer_; }

 private:
  class racing final : public Deployer {
   public:
    racing(std::shared_ptr<Deployer> inner, std::function<void()> edit) : inner_(std::move(inner)), edit_(std::move(edit)) {}
    Status Build(const builders::JobLog& l, const builders::BuildMetadata& m, const manifest::Manifest& man,
                 store::BundleRecord& b) override {
      // The order matters: the edit is finished before its thread arrives at the barrier, so
      // neither run can go on to the content update until the new title is stored. exchange
      // returns the old value, false for the first caller alone, so the edit happens once.
      Status s = inner_->Build(l, m, man, b);
      if (!edited_.exchange(true)) edit_();
      both_.arrive_and_wait();
      return s;
    }
    Status Launch(const builders::JobLog&, int64_t, const store::AppRecord&, const store::BundleRecord&, bool) override {
      return {};
    }

   private:
    std::shared_ptr<Deployer> inner_;
    std::function<void()> edit_;
    std::atomic<bool> edited_{false};
    // Counts two builds. If one process failed before reaching Build, the other would wait here
    // for good, so both bundles must pass SetBundle first.
    std::barrier<> both_{2};
  };
  std::shared_ptr<Deployer> deployer_;
};

TEST_P(DeployTest, OfTwoConcurrentActivationsOneIsSuperseded) {
  store::BundleRecord first = StaticBundle();
  store::BundleRecord second = StaticBundle();
  // The edit runs on one of the deploying threads and uses the test's locals by reference, which
  // holds because both threads are joined before the test ends.
  auto deployers = std::make_shared<RacingDeployers>(NewStaticDeployer(store_), [&] {
    store::AppRecord edited = ValueOf(store::GetAppRecord(*store_, app_.Id));
    edited.Title = store::NullString{"Renamed meanwhile", true};
    ASSERT_TRUE(store::UpdateAppRecord(*store_, edited));
  });
  auto a = Process(deployers);
  auto b = Process(deployers);
  ASSERT_TRUE(a->SetAppById(app_.Id));
  ASSERT_TRUE(b->SetAppById(app_.Id));
  ASSERT_TRUE(a->SetBundle(first));
  ASSERT_TRUE(b->SetBundle(second));
  // Each status is written by one thread and read only after the joins, so no lock is needed.
  Status sa, sb;
  std::thread ta([&] {
    auto log = job::jogger::NewLogger();
    sa = a->Deploy(owner_, log);
  });
  std::thread tb([&] {
    auto log = job::jogger::NewLogger();
    sb = b->Deploy(owner_, log);
  });
  ta.join();
  tb.join();

  // Exactly one run must succeed. Which one is left to the scheduler, so the checks below derive
  // winner and loser from the two statuses.
  ASSERT_NE(sa.has_value(), sb.has_value()) << (sa ? "" : sa.error().Message()) << " / "
                                            << (sb ? "" : sb.error().Message());
  const Status& lost = sa ? sb : sa;
  const auto* te = errors::As<tasks::taskError>(lost.error());
  ASSERT_NE(te, nullptr) << lost.error().Message();
  EXPECT_EQ(te->Type(), "deployment-superseded-error");
  store::AppRecord after = ValueOf(store::GetAppRecord(*store_, app_.Id));
  EXPECT_EQ(after.BundleId.Int64, (sa ? first : second).Id.Int64());
  // The title survives only if the winner did not write back the whole record it had loaded before
  // the edit.
  EXPECT_EQ(after.Title.String, "Renamed meanwhile");
}

HALYARD_INSTANTIATE_BACKENDS(DeployTest);

}  // namespace
}  // namespace halyard::deploy
