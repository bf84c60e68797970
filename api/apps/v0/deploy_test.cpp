/*
 * Drives the legacy deploy call end to end: a request starts a task, the test polls that task
 * until it is finished, then reads the item back from the store to see which bundle is active.
 * Real publishing is replaced by a fake deployer that only marks a bundle as built and is handed
 * out for static items alone. The fixture makes one such deployer per test and gives it to the
 * server, so a test can hold back or release a build while requests are being answered.
 */
#include "api/apps/v0/deploy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "api/apps/v0/testing/legacy_bundle_fixture.h"
#include "deploy/deployers.h"
#include "store/apps.h"
#include "store/bundles.h"
#include "store/git_records.h"

namespace halyard::api::apps::v0 {
namespace {

using testing::CurlReply;
using testing::kStaticManifest;
using worker::apptypes::AppMode;

// Builds static bundles at once, except the gated bundle, whose build waits
// until it is released, so a later deployment can overtake it. The gate
// names the bundle: the two deployments' builds start in either order.
class gatedDeployer final : public deploy::Deployer {
 public:
  // Marks the caller's bundle record as built without producing anything and without writing to
  // the store here. For the gated bundle it first blocks the calling thread until Release.
  Status Build(const builders::JobLog&, const builders::BuildMetadata&, const manifest::Manifest&,
               store::BundleRecord& bundle) override {
    // The gate starts at 0, so until Gate names a bundle, one with a nonzero id passes straight
    // through. After Release the wait returns at once.
    if (bundle.Id.Int64() == gated_.load()) release_.wait();
    bundle.BuildStatus = store::BuildStatus::BuildStatusComplete;
    return Ok();
  }
  Status Launch(const builders::JobLog&, int64_t, const store::AppRecord&, const store::BundleRecord&, bool) override {
    return Ok();
  }
  // Call this before the request that deploys the bundle: a build that has already compared its id
  // no longer stops.
  void Gate(int64_t bundle) { gated_ = bundle; }
  // Callable once per deployer, because a promise throws when its value is set a second time. A
  // test that gated a bundle must call it before waiting for that bundle's task.
  void Release() { opener_.set_value(); }

 private:
  // Atomic because the test writes it while a build on another thread may read it.
  std::atomic<int64_t> gated_{0};
  std::promise<void> opener_;
  // Must stay declared after opener_: members are initialised in declaration order and this one
  // takes its future from the promise.
  std::shared_future<void> release_ = opener_.get_future().share();
};

// Hands out the shared fake for static items and null for other modes, which is how a test gets a
// mode that nothing can deploy.
class staticOnly final : public deploy::Deployers {
 public:
  explicit staticOnly(std::shared_ptr<gatedDeployer> d) : d_(std::move(d)) {}
  std::shared_ptr<deploy::Deployer> Get(AppMode mode) const override {
    return mode == AppMode::Static ? d_ : nullptr;
  }

 private:
  std::shared_ptr<gatedDeployer> d_;
};

class LegacyDeployTest : public testing::LegacyBundleTest {
 protected:
  void SetUp() override {
    LegacyBundleTest::SetUp();
    // Made before the server starts and kept here, so the test and the server's deployers work on
    // the same gate.
    deployer_ = std::make_shared<gatedDeployer>();
  }
  // Kept out of SetUp so that a test can change the configuration or fixture data before the
  // server starts.
  void serve() {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services);
    // Has to be replaced before Serve receives the services, so that deployments use the fake.
    services->deployers = std::make_shared<staticOnly>(deployer_);
    Serve(*services);
  }
  // Posts as pub_ unless another caller is given. The path carries the item's numeric id, and the
  // body is quoted because it becomes part of a command line.
  CurlReply deploy(const store::AppRecord& app, const std::string& body,
                   const store::UserRecord* caller = nullptr) const {
    return Call(caller ? *caller : pub_, "POST", "/__api__/applications/" + std::to_string(app.Id) + "/deploy",
                "-d " + util::testing::ShellQuote(body));
  }
  // The task's view once it is finished.
  nlohmann::json finished(const std::string& task) const {
    // Gives up after 200 requests, so a stuck task fails the test instead of hanging it. The null
    // JSON returned then makes the callers' comparisons on its fields fail rather than crash.
    for (int i = 0; i < 200; ++i) {
      CurlReply r = Call(pub_, "GET", "/__api__/v1/tasks/" + task + "?wait=1");
      if (r.json.is_object() && r.json.value("finished", false)) return r.json;
    }
    ADD_FAILURE() << "task " << task << " never finished";
    return {};
  }
  // Reads the item anew, because a deployment changes the stored row and not the record the test
  // holds.
  store::AppRecord stored(const store::AppRecord& app) { return store::GetAppRecord(*store_, app.Id).value(); }

  std::shared_ptr<gatedDeployer> deployer_;
};

// Covers both ways of choosing an uploaded bundle: by id in the body, and by leaving the id out.
TEST_P(LegacyDeployTest, TheNamedBundleBecomesActiveThroughATask) {
  serve();
  const int64_t bundle = Uploaded(app_, BundleOf("site", kStaticManifest));
  CurlReply r = deploy(app_, Sprintf(R"({"bundle":%d})", bundle));
  ASSERT_EQ(r.status, 200) << r.body;
  // The task's client view, from its first status line.
  EXPECT_EQ(r.json["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(r.json["user_id"], pub_.Id);
  EXPECT_TRUE(r.json["status"].is_array());
  EXPECT_EQ(r.json["last_status"], r.json["status"].size());
  nlohmann::json done = finished(r.json["id"]);
  EXPECT_EQ(done["code"], 0) << done;
  EXPECT_EQ(done["error"], "");
  // The item's mode comes from the deployed manifest, so it is checked together with the active
  // bundle.
  store::AppRecord after = stored(app_);
  EXPECT_EQ(after.BundleId.Int64, bundle);
  EXPECT_EQ(after.AppMode, AppMode::Static);
  // Without a bundle id the latest upload is deployed.
  const int64_t latest = Uploaded(app_, BundleOf("site2", kStaticManifest));
  // The first bundle is active by now, so a match with the second upload shows that the newest one
  // was picked, not the active one.
  EXPECT_EQ(finished(deploy(app_, "{}").json["id"])["code"], 0);
  EXPECT_EQ(stored(app_).BundleId.Int64, latest);
}

// Walks through refusals given on the request itself, with the status and API error code of each,
// and ends by checking that no item gained an active bundle.
TEST_P(LegacyDeployTest, RequestTimeRefusals) {
  cfg_->Applications.ProhibitedAppMode = config::AppModeSlice(std::vector<AppMode>{AppMode::PythonAPI});
  serve();
  // Valid on its own, so the viewer's refusal below is about the caller and not about the bundle.
  const int64_t site = Uploaded(app_, BundleOf("site", kStaticManifest));
  store::AppRecord other = MakeApp(pub_.PrincipalId, "other");
  // Belongs to another item: naming it while deploying app_ gives 82, whereas an id that does not
  // exist gives 4.
  const int64_t foreign = Uploaded(other, BundleOf("foreign", kStaticManifest));
  store::AppRecord empty = MakeApp(pub_.PrincipalId, "empty");
  store::AppRecord locked = MakeApp(pub_.PrincipalId, "locked");
  locked.Locked = true;
  // The record returned by MakeApp is only a copy, so the lock counts for the server once it is
  // written back.
  ASSERT_TRUE(store::UpdateAppRecord(*store_, locked));
  // A deployed static item with no category and no parameters.
  store::AppRecord deployed = MakeApp(pub_.PrincipalId, "deployed");
  // Only the mode is set and no bundle is activated, so the item is compared as static while its
  // bundle_id stays null for the final count.
  deployed.AppMode = AppMode::Static;
  ASSERT_TRUE(store::UpdateAppRecord(*store_, deployed));
  // Uploads to the static item a manifest with just the given metadata: "appmode":"hovercraft"
  // becomes {"version":1,"metadata":{"appmode":"hovercraft"}}.
  auto bundleFor = [&](const std::string& name, const std::string& metadata) {
    return Uploaded(deployed, BundleOf(name, R"({"version":1,"metadata":{)" + metadata + "}}"));
  };
  const int64_t unknownMode = bundleFor("unknown", R"("appmode":"hovercraft")");
  const int64_t modeChange = bundleFor("api", R"("appmode":"python-api","entrypoint":"app:app")");
  const int64_t category = bundleFor("category", R"("appmode":"static","content_category":"site")");
  const int64_t parameters = bundleFor("params", R"("appmode":"static","has_parameters":true)");
  store::AppRecord git = MakeApp(pub_.PrincipalId, "git");
  store::GitRecord source;
  source.AppId = git.Id;
  source.RepositoryURL = "https://example.com/r.git";
  source.Branch = "main";
  ASSERT_TRUE(store::CreateGitRecord(*store_, source));

  // A null caller stands for pub_, and an empty error text means that only the status and code are
  // compared.
  struct Case {
    const store::AppRecord* app;
    std::string body;
    const store::UserRecord* caller;
    int status, code;
    std::string error;  // when not empty
  } cases[] = {
      {&app_, "", nullptr, 400, 121, ""},
      {&app_, R"({"bundle":"7"})", nullptr, 400, 121, ""},
      {&app_, Sprintf(R"({"bundle":%d})", site), &viewer_, 403, 21, ""},
      {&locked, "{}", nullptr, 403, 222, ""},
      {&app_, R"({"bundle":999999})", nullptr, 404, 4, ""},
      {&app_, Sprintf(R"({"bundle":%d})", foreign), nullptr, 400, 82, ""},
      {&empty, "{}", nullptr, 404, 28, ""},
      {&git, "{}", nullptr, 400, 145, "Git support is disabled."},
      {&deployed, Sprintf(R"({"bundle":%d})", unknownMode), nullptr, 400, 38, ""},
      {&deployed, Sprintf(R"({"bundle":%d})", modeChange), nullptr, 403, 109, ""},
      {&deployed, Sprintf(R"({"bundle":%d})", category), nullptr, 403, 110, ""},
      {&deployed, Sprintf(R"({"bundle":%d})", parameters), nullptr, 403, 111, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app->Name + " " + c.body);
    CurlReply r = deploy(*c.app, c.body, c.caller);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.code(), c.code) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.json.value("error", ""), c.error);
    }
  }
  // With the prohibition lifted on the running server, the same bundle now fails for changing the
  // mode (48). The 109 in the table therefore shows that the prohibited mode is checked before the
  // mode change.
  cfg_->Applications.ProhibitedAppMode = config::AppModeSlice(std::vector<AppMode>{});
  CurlReply change = deploy(deployed, Sprintf(R"({"bundle":%d})", modeChange));
  EXPECT_EQ(change.code(), 48);
  EXPECT_NE(
      change.json.value("error", "").find("This content is 'static', but the bundle is identified as 'python-api'"),
      std::string::npos)
      << change.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM apps WHERE bundle_id IS NOT NULL"), 0);
}

TEST_P(LegacyDeployTest, AModeWithoutADeployerFailsTheTask) {
  serve();
  const int64_t r = Uploaded(app_, BundleOf("r", R"({"version":1,"metadata":{"appmode":"brisca"}})"));
  CurlReply started = deploy(app_, Sprintf(R"({"bundle":%d})", r));
  // The request itself succeeds, since the missing deployer is reported through the task's result
  // and not in this reply.
  ASSERT_EQ(started.status, 200) << started.body;
  nlohmann::json done = finished(started.json["id"]);
  EXPECT_EQ(done["result"]["type"], "unsupported-app-type-error") << done;
  EXPECT_EQ(done["result"]["data"], "An error occurred while preparing to deploy the bundle");
  // A failed task must leave an item that had no active bundle without one.
  EXPECT_FALSE(stored(app_).BundleId.Valid);
}

// Two deployments read the item before either finishes: the one that
// finishes second is superseded and the first one's bundle stays active.
TEST_P(LegacyDeployTest, ALaterFinisherIsSuperseded) {
  serve();
  const int64_t slow = Uploaded(app_, BundleOf("slow", kStaticManifest));
  const int64_t fast = Uploaded(app_, BundleOf("fast", kStaticManifest));
  // Set before the first request, so that the slow build cannot slip past the gate.
  deployer_->Gate(slow);
  CurlReply first = deploy(app_, Sprintf(R"({"bundle":%d})", slow));
  ASSERT_EQ(first.status, 200) << first.body;
  CurlReply second = deploy(app_, Sprintf(R"({"bundle":%d})", fast));
  ASSERT_EQ(second.status, 200) << second.body;
  // The fast deployment runs to its end while the slow one is still held, which fixes the
  // finishing order without relying on timing.
  EXPECT_EQ(finished(second.json["id"])["code"], 0);
  deployer_->Release();
  nlohmann::json overtaken = finished(first.json["id"]);
  // The slow request came first but finishes second, so its own task carries the error, while the
  // task of the fast one had ended with code 0.
  EXPECT_EQ(overtaken["result"]["type"], "deployment-superseded-error") << overtaken;
  EXPECT_EQ(overtaken["result"]["data"], "This deployment was superseded by a more recent deployment");
  EXPECT_EQ(stored(app_).BundleId.Int64, fast);
}

// Parameterised tests need this instantiation to run against the store backends.
HALYARD_INSTANTIATE_BACKENDS(LegacyDeployTest);

}  // namespace
}  // namespace halyard::api::apps::v0
