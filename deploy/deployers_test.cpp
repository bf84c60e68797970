/*
 * Exercises each deployer kind through Build and Launch, using fakes that record what they were
 * handed and return results the test sets beforehand. The table tests check which modes get a
 * deployer for a given set of services. The worker tests follow a launch from app spec to
 * scheduler update to preload, and for documents on to the pre-render. The stored tests run
 * against each store backend with real bundles and variants, and also check the trace spans that
 * launches leave. Configuration, content settings and the tracer provider are process-wide, so
 * each test that replaces one puts it back or clears it when it ends.
 */
#include "deploy/deployers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "api/api_error.h"
#include "config/configuration.h"
#include "otel/api/testing/recording.h"
#include "store/testing/content_test_fixture.h"
#include "store/bundles.h"
#include "store/content_config.h"
#include "store/variants.h"
#include "util/testing/fs.h"
#include "zqlog/test_support.h"

namespace halyard::deploy {
namespace {

using worker::AppSpec;
using worker::apptypes::AppMode;

// Makes specs from records without a run-as lookup; can be told to fail.
class fakeSpecs final : public worker::appspec::Factory {
 public:
  std::vector<AppSpec> AppRecordsToAppSpecs(const std::vector<store::AppRecord>&) override { return {}; }
  // The user id is recorded before the fail check, so users lists attempts, including those that
  // returned an error. The spec carries only id, mode, GUID and, when the record has one, the
  // bundle id. Preview, VariantId and anything else a test finds set must therefore have been
  // filled in by the deployer.
  Result<AppSpec> NewAppSpecForUser(const store::AppRecord& app, int64_t userId,
                                    const config::SchedulerConfig&) override {
    std::lock_guard lock(mu);
    users.push_back(userId);
    if (fail) return Unexpected(errors::New("no run-as identity"));
    AppSpec s;
    s.Id = app.Id;
    s.Mode = app.AppMode;
    s.AppGUID = app.Guid.String();
    if (app.BundleId.Valid) s.BundleId = store::storetypes::BundleId(app.BundleId.Int64);
    return s;
  }
  // Does not look at fail and adds nothing to users, so a routing spec never shows up in the user
  // lists the tests compare.
  Result<worker::appspec::RoutingAppSpec> NewRoutingAppSpecForUser(const store::AppRecord&, int64_t) override {
    return worker::appspec::RoutingAppSpec{};
  }
  std::mutex mu;
  std::vector<int64_t> users;
  bool fail = false;
};

class recordingUpdater final : public ScheduleUpdater {
 public:
  void UpdateScheduling(const AppSpec& spec) override { specs.push_back(spec); }
  std::vector<AppSpec> specs;
};

// Each preload is recorded and then fails. Every successful Launch in the worker tests thereby
// also shows that a preload error stays out of the result.
class recordingPreloader final : public worker::AppPreloader {
 public:
  Status PreloadApp(store::AppRecord app) override {
    apps.push_back(app.Id);
    return Unexpected(errors::New("worker failed to start"));
  }
  std::vector<int64_t> apps;
};

class recordingBuilds final : public builders::BuildManager {
 public:
  Status AsyncRebuild(const builders::BuildMetadata&, const manifest::Manifest&) override { return {}; }
  Status AsyncRebuildForRegistry(int64_t) override { return {}; }
  // The bundle is marked complete even when result holds an error, so after a failed Build only
  // the returned Status tells the outcome, not bundle.BuildStatus.
  Status Build(builders::JobLog, const builders::BuildMetadata& meta, const manifest::Manifest&,
               store::BundleRecord& bundle) override {
    built.push_back(meta.AppId());
    bundle.BuildStatus = store::BuildStatus::BuildStatusComplete;
    return result;
  }
  Result<bool> Buildable(builders::JobLog, const builders::BuildMetadata&, const manifest::Manifest&) override {
    return true;
  }
  Status Rebuild(builders::JobLog, const builders::BuildMetadata&, const manifest::Manifest&) override { return {}; }
  std::vector<int64_t> built;
  Status result;
};

// Hands out runners that count into the factory itself, so a test can drop the runner and still
// read the totals. The runner keeps a plain reference, so the factory must outlive it.
class recordingPreflight final : public worker::PreflightFactory {
 public:
  class runner final : public worker::PreflightRunner {
   public:
    explicit runner(recordingPreflight& f) : f_(f) {}
    Status Run(std::shared_ptr<job::jogger::Logger>, const AppSpec&) override {
      ++f_.runs;
      // result is read at the time of the run, so a test can change it between two launches that
      // share one deployer.
      return f_.result;
    }

   private:
    recordingPreflight& f_;
  };
  std::shared_ptr<worker::PreflightRunner> NewRunner(AppMode mode) override {
    modes.push_back(mode);
    return std::make_shared<runner>(*this);
  }
  std::vector<AppMode> modes;
  int runs = 0;
  Status result;
};

// Runs each render on a thread of its own that ends it after a moment, as a
// render job would.
class recordingRenders final : public reports::RunnerFactory {
 public:
  class runner final : public reports::ReportRunner {
   public:
    explicit runner(recordingRenders& f) : f_(f) {}
    Result<std::shared_ptr<reports::ReportJob>> Run(const Context&, const std::vector<std::string>& checks,
                                                    const std::vector<jobopt::Option>& options) override {
      EXPECT_TRUE(checks.empty());
      EXPECT_TRUE(options.empty());
      // A start error returns before a job or thread exists. It takes precedence over jobError
      // when both are set, as they are at the end of the rendered content test.
      if (f_.startError) return Unexpected(*f_.startError);
      auto job = std::make_shared<reports::ReportJob>();
      // The job is held by shared_ptr, so it survives a caller that lets go of it early. The error
      // is copied when the render starts, so a later change to jobError affects only later
      // renders. ended is captured by reference and ties the thread to the factory's lifetime.
      f_.threads.emplace_back([job, err = f_.jobError, &ended = f_.ended] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Error and ended are written before the channel closes. A launch that waits for the close
        // then sees the final error, and no late write to ended can follow it.
        job->Error = err;
        ended = true;
        job->CloseChannel->Close();
      });
      return job;
    }

   private:
    recordingRenders& f_;
  };
  // The join has to come before the members go: running threads still write to ended, and
  // destroying a std::thread that is still joinable terminates the process.
  ~recordingRenders() override {
    for (auto& t : threads) t.join();
  }
  std::shared_ptr<reports::RebuildingReportRunner> NewRebuildingReportRunner(
      std::shared_ptr<job::jogger::Logger>, const reports::ExecutionControl&) override {
    // Fails the test at once instead of leaving a null runner to be noticed later.
    ADD_FAILURE() << "deployment never rebuilds";
    return nullptr;
  }
  Result<std::shared_ptr<reports::ReportRunner>> NewReportRunner(const AppSpec& spec,
                                                                 std::shared_ptr<job::jogger::Logger>,
                                                                 const reports::ExecutionControl& control) override {
    // specs and controls grow together, so the same index in both describes the same render.
    specs.push_back(spec);
    controls.push_back(control);
    return std::make_shared<runner>(*this);
  }
  std::vector<AppSpec> specs;
  std::vector<reports::ExecutionControl> controls;
  std::optional<Error> startError;
  std::optional<Error> jobError;
  // Atomic because the test reads and resets it on its own thread while a render thread may be
  // writing it.
  std::atomic<bool> ended = false;
  std::vector<std::thread> threads;
};

// Installs the default configuration for the lifetime of the object and puts the earlier one back
// on destruction, also when a failed ASSERT leaves the test early.
class configured {
 public:
  configured() {
    previous_ = config::Config();
    config::SetConfig(*config::NewDefaultConfiguration());
  }
  ~configured() { config::SetConfig(previous_); }

 private:
  std::shared_ptr<const config::Configuration> previous_;
};

// A record with fixed ids that exists in no store, for deployers that take no store. Its valid
// bundle id 7 is what fakeSpecs copies into the spec.
store::AppRecord content(AppMode mode) {
  store::AppRecord app;
  app.Id = 41;
  app.Guid = store::GUIDFromStringOrNil("3f1c1b7e-9d3a-4a5e-8c2b-1f0e2d3c4b5a");
  app.AppMode = mode;
  app.BundleId = store::NullInt64{7, true};
  return app;
}

TEST(DeployersTable, EveryModeHasADeployerWhenItsServicesAreGiven) {
  auto out = std::make_shared<zqlog::testing::MemoryWriter>();
  auto logger = zqlog::testing::NewTestLogger(out);
  // The null store is enough here because the tests only look deployers up and never build or
  // launch with them.
  auto full = NewDeployers(nullptr, std::make_shared<recordingBuilds>(), std::make_shared<fakeSpecs>(),
                           std::make_shared<recordingUpdater>(), std::make_shared<recordingPreflight>(),
                           std::make_shared<recordingRenders>(), std::make_shared<recordingPreloader>(), *logger);
  EXPECT_EQ(full->Get(AppMode(0)), nullptr);
  for (const DeployerRow& row : DeployerRows()) {
    EXPECT_NE(full->Get(row.mode), nullptr) << row.mode.String();
  }
  // Has to be checked before the bare table is made, since both log to the same writer and the
  // bare one does write this message.
  EXPECT_EQ(out->Text().find("Not built yet"), std::string::npos) << out->Text();
  // One deployer serves each kind's modes.
  for (AppMode m : {AppMode::PythonStreamlit, AppMode::PythonBokeh, AppMode::JupyterVoila, AppMode::PythonGradio,
                    AppMode::PythonPanel}) {
    // Comparing shared_ptrs compares addresses, so these checks ask for the very same deployer
    // object and not merely one of the same kind.
    EXPECT_EQ(full->Get(m), full->Get(AppMode::PythonDash)) << m.String();
  }
  EXPECT_NE(full->Get(AppMode::PythonDash), full->Get(AppMode::PythonAPI));
  EXPECT_EQ(full->Get(AppMode::PythonAPI), full->Get(AppMode::PythonFastAPI));
  EXPECT_EQ(full->Get(AppMode::Brisca), full->Get(AppMode::PythonBrisca));
  EXPECT_EQ(full->Get(AppMode::XdmStatic), full->Get(AppMode::JupyterStatic));
  EXPECT_EQ(full->Get(AppMode::XdmBrisca), full->Get(AppMode::ScrivelBrisca));
  EXPECT_EQ(full->Get(AppMode::XdmStatic), full->Get(AppMode::ScrivelStatic));
  EXPECT_EQ(DeployerRows().size(), 19u);

  // Without the worker services no Python content can be launched, nor
  // documents rendered.
  auto bare = NewDeployers(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, *logger);
  EXPECT_NE(bare->Get(AppMode::Static), nullptr);
  EXPECT_NE(bare->Get(AppMode::Proxied), nullptr);
  EXPECT_EQ(bare->Get(AppMode::PythonFastAPI), nullptr);
  EXPECT_EQ(bare->Get(AppMode::PythonDash), nullptr);
  // The log names the mode by its string form, python-dash, not by its enumerator.
  EXPECT_NE(out->Text().find("Not built yet: deployer for python-dash content"), std::string::npos) << out->Text();
  EXPECT_EQ(bare->Get(AppMode::Brisca), nullptr);
  EXPECT_EQ(bare->Get(AppMode::API), nullptr);
  EXPECT_EQ(bare->Get(AppMode::TensorFlowSavedModel), nullptr);
  EXPECT_EQ(bare->Get(AppMode::XdmStatic), nullptr);
  // Interactive documents need the pre-flight factory as well.
  auto noPreflight = NewDeployers(nullptr, std::make_shared<recordingBuilds>(), std::make_shared<fakeSpecs>(),
                                  std::make_shared<recordingUpdater>(), nullptr, std::make_shared<recordingRenders>(),
                                  std::make_shared<recordingPreloader>(), *logger);
  // A missing pre-flight factory takes away only the document modes; plain Brisca content still
  // gets its deployer from the same services.
  EXPECT_NE(noPreflight->Get(AppMode::Brisca), nullptr);
  EXPECT_EQ(noPreflight->Get(AppMode::XdmBrisca), nullptr);
  EXPECT_EQ(noPreflight->Get(AppMode::ScrivelBrisca), nullptr);
}

using WorkerDeployerMaker = std::shared_ptr<Deployer> (*)(BuildManagerPtr, AppSpecFactoryPtr, ScheduleUpdaterPtr,
                                                          PreloaderPtr);

// Runs one script over the five worker kinds whose constructors share a signature. The document
// kind takes an extra factory and cannot be in this list, so it has its own test. Each round gets
// new fakes, so the counts start from zero for every kind.
TEST(WorkerDeployers, BuildRestoresAndLaunchReschedulesAndPreloads) {
  configured cfg;
  const std::pair<const char*, WorkerDeployerMaker> makers[] = {
      {"brisca", NewBriscaDeployer},          {"pipewright", NewPipewrightAPIDeployer},
      {"tensorflow", NewTensorFlowDeployer},  {"python api", NewPythonAPIDeployer},
      {"python app", NewPythonAppDeployer},
  };
  for (const auto& [name, make] : makers) {
    SCOPED_TRACE(name);
    auto builds = std::make_shared<recordingBuilds>();
    auto specs = std::make_shared<fakeSpecs>();
    auto updater = std::make_shared<recordingUpdater>();
    auto preloader = std::make_shared<recordingPreloader>();
    auto d = make(builds, specs, updater, preloader);
    // The same FastAPI record goes to all five kinds, so what is expected below depends on the
    // deployer and not on the record's mode.
    const store::AppRecord app = content(AppMode::PythonFastAPI);

    store::BundleRecord bundle;
    builders::BuildMetadata meta;
    meta.appId = app.Id;
    ASSERT_TRUE(d->Build(nullptr, meta, manifest::Manifest{}, bundle));
    EXPECT_EQ(builds->built, std::vector<int64_t>{app.Id});
    EXPECT_EQ(bundle.BuildStatus, store::BuildStatus::BuildStatusComplete);
    // Changes the outcome for the second Build on the same deployer; the restore error must come
    // back with its message unaltered.
    builds->result = Unexpected(errors::New("restore failed"));
    Status failed = d->Build(nullptr, meta, manifest::Manifest{}, bundle);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "restore failed");

    // Activated, then not: the second spec is a preview; the failing
    // preload is not reported either time.
    ASSERT_TRUE(d->Launch(nullptr, 99, app, bundle, true));
    ASSERT_TRUE(d->Launch(nullptr, 99, app, bundle, false));
    ASSERT_EQ(updater->specs.size(), 2u);
    EXPECT_FALSE(updater->specs[0].Preview);
    EXPECT_TRUE(updater->specs[1].Preview);
    EXPECT_EQ(updater->specs[1].Id, app.Id);
    // The launches were made by user 99, yet both specs are asked for with user 0: the worker spec
    // does not depend on who deployed.
    EXPECT_EQ(specs->users, (std::vector<int64_t>{0, 0}));
    EXPECT_EQ(preloader->apps, (std::vector<int64_t>{app.Id, app.Id}));

    specs->fail = true;
    Status noSpec = d->Launch(nullptr, 99, app, bundle, true);
    ASSERT_FALSE(noSpec);
    EXPECT_EQ(noSpec.error().Message(), "no run-as identity");
    // Still two after three launches: a spec that cannot be made ends the launch before the
    // schedulers are told anything.
    EXPECT_EQ(updater->specs.size(), 2u);
  }
}

TEST(WorkerDeployers, DocumentsArePreRenderedForTheDeployingUser) {
  configured cfg;
  auto specs = std::make_shared<fakeSpecs>();
  auto updater = std::make_shared<recordingUpdater>();
  auto preloader = std::make_shared<recordingPreloader>();
  auto preflight = std::make_shared<recordingPreflight>();
  auto d = NewBriscaDocumentDeployer(std::make_shared<recordingBuilds>(), specs, updater, preloader, preflight);
  const store::AppRecord app = content(AppMode::XdmBrisca);
  const store::BundleRecord bundle;

  ASSERT_TRUE(d->Launch(nullptr, 99, app, bundle, false));
  // One launch makes two specs: first the worker spec for user 0, then one for user 99, under whom
  // the document is pre-rendered.
  EXPECT_EQ(specs->users, (std::vector<int64_t>{0, 99}));
  ASSERT_EQ(updater->specs.size(), 1u);
  EXPECT_TRUE(updater->specs[0].Preview);
  EXPECT_EQ(preflight->modes, std::vector<AppMode>{AppMode::XdmBrisca});
  EXPECT_EQ(preflight->runs, 1);

  // Specs still succeed here, so the error can only come from the pre-render, which, unlike a
  // failed preload, becomes the result of Launch.
  preflight->result = Unexpected(errors::New("pre-render failed"));
  Status failed = d->Launch(nullptr, 99, app, bundle, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "pre-render failed");

  // A failed worker launch does not stop the pre-render; a spec for the
  // deploying user that cannot be made does.
  specs->fail = true;
  Status noSpec = d->Launch(nullptr, 99, app, bundle, true);
  ASSERT_FALSE(noSpec);
  EXPECT_EQ(noSpec.error().Message(), "no run-as identity");
  // The first two launches each ran the pre-flight once. The third failed to get its spec for user
  // 99, so the count stays at two.
  EXPECT_EQ(preflight->runs, 2);
}

class StoredDeployersTest : public store::testing::ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    // The lambda holds its own copy of the path and not the fixture, but the directory itself
    // belongs to data_, which is created before SetUp and destroyed after TearDown.
    store::SetContentSettingsSource([d = data_.path()] {
      store::ContentSettings s;
      s.DataDir = d;
      return s;
    });
  }
  void TearDown() override {
    // Clearing the source here keeps later tests from being given the directory of a fixture that
    // is gone.
    store::SetContentSettingsSource(nullptr);
    ContentTest::TearDown();
  }

  util::testing::TempDir data_;
  configured cfg_;
};

TEST_P(StoredDeployersTest, ProxiedBundlesNeedAProxiedURL) {
  auto d = NewProxiedDeployer(store_);
  store::AppRecord app = NewApp("proxy");
  struct Case {
    std::string url;
    std::string error;  // empty: built
  } cases[] = {
      {"", "Manifest with appmode='proxied' does not contain a 'proxied_url' value"},
      {"http://upstream\x01/", "Manifest with appmode='proxied' does not contain valid 'proxied_url' value"},
      {"http://upstream.example:8080/app/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Each case has its own bundle, so a completed build in one cannot satisfy or spoil the status
    // check of another.
    store::BundleRecord b = NewBundle(app.Id);
    // Building a static site touches the files under the bundle's directory, so the directory has
    // to exist first.
    std::filesystem::create_directories(b.DirPath());
    manifest::Manifest m;
    m.Metadata.AppMode = "proxied";
    m.Metadata.ProxiedURL = c.url;
    Status st = d->Build(nullptr, builders::BuildMetadata{}, m, b);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(api::IsApiErrorCode(st.error(), 38));
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_NE(b.BuildStatus, store::BuildStatus::BuildStatusComplete);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(b.BuildStatus, store::BuildStatus::BuildStatusComplete);
    // Reads the bundle back because Build has to save the status as well as set it on the record
    // passed in.
    auto stored = store::GetBundle(*store_, b.Id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->BuildStatus, store::BuildStatus::BuildStatusComplete);
    EXPECT_TRUE(d->Launch(nullptr, owner_.Id, app, b, true));
  }
}

TEST_P(StoredDeployersTest, RenderedContentRendersItsDefaultVariant) {
  auto traces = std::make_shared<otel::api::testing::RecordingTracerProvider>();
  otel::api::SetTracerProvider(traces);
  // A local object clears the global provider, so it also happens when an ASSERT returns early. It
  // is declared before the deployer and is therefore destroyed after it.
  struct untrace {
    ~untrace() { otel::api::SetTracerProvider(nullptr); }
  } untraced;

  auto renders = std::make_shared<recordingRenders>();
  auto d = NewRenderedContentDeployer(std::make_shared<recordingBuilds>(), store_, std::make_shared<fakeSpecs>(),
                                      renders);
  store::AppRecord app = NewApp("report");
  app.AppMode = AppMode::XdmStatic;
  store::BundleRecord first = NewBundle(app.Id);
  store::BundleRecord second = NewBundle(app.Id);
  // Shows that there is no default variant yet, so the one found after the launches must have been
  // made by them.
  ASSERT_EQ(store::testing::ApiCode(store::GetAppDefaultVariant(*store_, app.Id)), 4);

  // The first deployment makes the variant, the second renders it again in
  // preview; each waits until its render has ended.
  ASSERT_TRUE(d->Launch(nullptr, owner_.Id, app, first, true));
  // The render sets this flag only after 50 milliseconds, so a Launch that returned without
  // waiting would find it still false.
  EXPECT_TRUE(renders->ended);
  renders->ended = false;
  ASSERT_TRUE(d->Launch(nullptr, owner_.Id, app, second, false));
  EXPECT_TRUE(renders->ended);
  auto variant = store::GetAppDefaultVariant(*store_, app.Id);
  ASSERT_TRUE(variant);
  EXPECT_EQ(variant->Name, "default");
  ASSERT_EQ(renders->controls.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const reports::ExecutionControl& c = renders->controls[i];
    // Both renders carry the id of the one stored variant, so the second launch reused it instead
    // of making another.
    EXPECT_EQ(c.Source.VariantId, variant->Id);
    EXPECT_EQ(renders->specs[i].VariantId, variant->Id);
    // The source is named after the content, not after the variant, whose name is "default".
    EXPECT_EQ(c.Source.Name, "report");
    EXPECT_EQ(c.Reason, "deployed");
    EXPECT_FALSE(c.Email);
  }
  EXPECT_TRUE(renders->controls[0].Activate);
  EXPECT_FALSE(renders->specs[0].Preview);
  // The app record was taken before either bundle existed, so this id has to come from the bundle
  // handed to Launch.
  EXPECT_EQ(renders->specs[0].BundleId, first.Id);
  EXPECT_FALSE(renders->controls[1].Activate);
  EXPECT_TRUE(renders->specs[1].Preview);
  EXPECT_EQ(renders->controls[1].Source.BundleId, second.Id);

  // This render starts and then ends with an error, which Launch passes on word for word. The
  // start error set further down stops the render before it begins and is returned with the
  // "Unable to render: " prefix.
  renders->jobError = errors::New("render exited with status 1");
  Status failedJob = d->Launch(nullptr, owner_.Id, app, first, true);
  ASSERT_FALSE(failedJob);
  EXPECT_EQ(failedJob.error().Message(), "render exited with status 1");
  renders->startError = errors::New("no R installation");
  Status unstarted = d->Launch(nullptr, owner_.Id, app, first, true);
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error().Message(), "Unable to render: no R installation");

  std::vector<otel::api::testing::RecordedSpan> spans = traces->Ended();
  // One span for each of the four launches. They ran one after another, so the index follows
  // launch order: 0 activated, 1 preview, 2 failed render, 3 failed start.
  ASSERT_EQ(spans.size(), 4u);
  for (const auto& s : spans) {
    EXPECT_EQ(s.name, "deploy.content.launch");
    EXPECT_EQ(s.scope, "halyard/deploy");
  }
  auto attr = [](const otel::api::testing::RecordedSpan& s, const std::string& key) -> std::string {
    for (const auto& kv : s.attributes) {
      if (kv.Key == key) {
        return kv.Value.kind() == otel::api::AttrValue::Kind::Int64 ? std::to_string(kv.Value.AsInt64())
                                                                    : kv.Value.AsString();
      }
    }
    return "<none>";
  };
  EXPECT_EQ(attr(spans[1], "content.id"), std::to_string(app.Id));
  EXPECT_EQ(attr(spans[1], "content.guid"), app.Guid.String());
  EXPECT_EQ(attr(spans[1], "content.bundle.id"), std::to_string(second.Id.Int64()));
  // A successful launch leaves the status unset; only failures write one.
  EXPECT_EQ(spans[0].status, otel::api::StatusCode::Unset);
  EXPECT_EQ(spans[2].status, otel::api::StatusCode::Error);
  EXPECT_EQ(spans[2].statusDescription, "render exited with status 1");
  EXPECT_EQ(spans[3].status, otel::api::StatusCode::Error);
  EXPECT_FALSE(spans[3].errors.empty());
  EXPECT_NE(spans[3].statusDescription.find("no R installation"), std::string::npos);
}

// The TEST_P bodies above run only through this instantiation, once for each store backend it
// names.
HALYARD_INSTANTIATE_BACKENDS(StoredDeployersTest);

}  // namespace
}  // namespace halyard::deploy
