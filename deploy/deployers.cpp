/*
 * Implements the deployers that build a bundle and launch its content, and the table that picks
 * one by content mode. Building either hands the bundle to the build manager or, for content that
 * needs no environment, just touches its files and marks it complete. Launching does nothing for
 * static and proxied content, updates worker scheduling and preloads for applications, adds a
 * preflight run for interactive documents, and renders a report for rendered content. NewDeployers
 * creates each deployer whose services are present and shares it among all modes of its kind. The
 * deployers hold only service pointers, so whatever concerns a single deployment travels through
 * the arguments.
 */
#include "deploy/deployers.h"

#include <chrono>
#include <map>

#include "api/api_error.h"
#include "config/configuration.h"
#include "config/scheduler.h"
#include "otel/api/tracer.h"
#include "store/bundles.h"
#include "store/variants.h"
#include "util/fmt.h"
#include "util/tree_modes.h"
#include "util/url.h"

namespace halyard::deploy {

using worker::apptypes::AppMode;

// Several modes may share a kind: PythonAPI and PythonFastAPI, for example, both lead to the
// PythonAPI deployer. A mode without a row here has no deployer, whatever services are configured.
// The list is built on the first call and the same reference is returned from then on.
const std::vector<DeployerRow>& DeployerRows() {
  static const std::vector<DeployerRow> rows = {
      {AppMode::Brisca, DeployerKind::Brisca},
      {AppMode::XdmBrisca, DeployerKind::BriscaDocument},
      {AppMode::XdmStatic, DeployerKind::RenderedContent},
      {AppMode::Static, DeployerKind::Static},
      {AppMode::API, DeployerKind::PipewrightAPI},
      {AppMode::TensorFlowSavedModel, DeployerKind::TensorFlow},
      {AppMode::JupyterStatic, DeployerKind::RenderedContent},
      {AppMode::PythonAPI, DeployerKind::PythonAPI},
      {AppMode::PythonDash, DeployerKind::PythonApp},
      {AppMode::PythonStreamlit, DeployerKind::PythonApp},
      {AppMode::PythonBokeh, DeployerKind::PythonApp},
      {AppMode::PythonFastAPI, DeployerKind::PythonAPI},
      {AppMode::ScrivelBrisca, DeployerKind::BriscaDocument},
      {AppMode::ScrivelStatic, DeployerKind::RenderedContent},
      {AppMode::PythonBrisca, DeployerKind::Brisca},
      {AppMode::JupyterVoila, DeployerKind::PythonApp},
      {AppMode::PythonGradio, DeployerKind::PythonApp},
      {AppMode::Proxied, DeployerKind::Proxied},
      {AppMode::PythonPanel, DeployerKind::PythonApp},
  };
  return rows;
}

namespace {

// Compared with the error of a variant lookup: this code means there is none yet, any other means
// the lookup itself failed.
constexpr api::ApiErrorCode kNotFound = 4;
constexpr api::ApiErrorCode kInvalidManifest = 38;

// The defaults depend on the mode in the content record, so the record must already carry the mode
// of the deployed bundle. Without a loaded configuration this is an error, which ends the launch
// before any spec is made.
Result<config::SchedulerConfig> schedulerDefaults(const store::AppRecord& content) {
  auto cfg = config::Config();
  if (!cfg) return Unexpected(errors::New("no configuration"));
  return config::GetSchedulerDefaults(*cfg, content.AppMode);
}

// Leaves the whole build to the build manager. The bundle goes in by non-const reference, so
// changes the manager makes to it reach the caller's record.
class defaultBuilder {
 public:
  explicit defaultBuilder(BuildManagerPtr buildman) : buildman_(std::move(buildman)) {}
  Status Build(const builders::JobLog& jobLog, const builders::BuildMetadata& meta, const manifest::Manifest& m,
               store::BundleRecord& bundle) {
    return buildman_->Build(jobLog, meta, m, bundle);
  }

 private:
  BuildManagerPtr buildman_;
};

// Completes a bundle that needs no build step. Static and proxied content share it, and it needs
// only the store.
class staticBuilder {
 public:
  explicit staticBuilder(StorePtr db) : db_(std::move(db)) {}

  Status Build(store::BundleRecord& bundle) {
    const auto now = std::chrono::system_clock::now();
    // Touching comes first, so a directory that cannot be updated returns an error while the
    // stored bundle is still not marked complete.
    HY_TRY(util::TouchTree(bundle.DirPath(), now, now));
    store::BuildResult result;
    // Only the status is set; the other build results keep their defaults, so a static bundle ends
    // up without a Python version, for instance.
    result.BuildStatus = store::BuildStatus::BuildStatusComplete;
    // The caller goes on using this record after the build, so it is brought in line with what is
    // written to the store.
    bundle.BuildStatus = result.BuildStatus;
    bundle.ResetBuildState();
    return store::MarkBundleBuildComplete(*db_, bundle.Id, result);
  }

 private:
  StorePtr db_;
};

// Shared launch step of the worker-backed kinds. Failing to get settings or a spec fails the
// launch; what happens to the workers afterwards does not.
class workerLauncher {
 public:
  workerLauncher(AppSpecFactoryPtr asFactory, ScheduleUpdaterPtr registry, PreloaderPtr preloader)
      : asFactory_(std::move(asFactory)), registry_(std::move(registry)), preloader_(std::move(preloader)) {}

  // Which bundle runs follows from the content record, not the bundle
  // being deployed.
  Status Launch(const store::AppRecord& content, bool activate) {
    HY_TRY_ASSIGN(auto settings, schedulerDefaults(content));
    // The spec is made with user id 0, not with the id of the user who deploys.
    HY_TRY_ASSIGN(worker::AppSpec spec, asFactory_->NewAppSpecForUser(content, 0, settings));
    // Has to be set before the spec is handed to the registry on the next line, since that is
    // where a preview is told apart from an activated deployment.
    if (!activate) spec.Preview = true;
    registry_->UpdateScheduling(spec);
    // A content that fails to start shows that on its first request.
    (void)preloader_->PreloadApp(content);
    return {};
  }

 private:
  AppSpecFactoryPtr asFactory_;
  ScheduleUpdaterPtr registry_;
  PreloaderPtr preloader_;
};

// Launch has nothing to start for plain files, so it succeeds at once and the deployment is
// decided by Build.
class staticDeployer final : public Deployer {
 public:
  explicit staticDeployer(StorePtr db) : builder_(std::move(db)) {}
  Status Build(const builders::JobLog&, const builders::BuildMetadata&, const manifest::Manifest&,
               store::BundleRecord& bundle) override {
    return builder_.Build(bundle);
  }
  Status Launch(const builders::JobLog&, int64_t, const store::AppRecord&, const store::BundleRecord&, bool) override {
    return {};
  }

 private:
  staticBuilder builder_;
};

// Like static content, but the manifest must name a target. The target is checked before the
// bundle is marked complete, so a bundle with a missing or malformed address never counts as
// built.
class proxiedDeployer final : public Deployer {
 public:
  explicit proxiedDeployer(StorePtr db) : builder_(std::move(db)) {}
  Status Build(const builders::JobLog&, const builders::BuildMetadata&, const manifest::Manifest& m,
               store::BundleRecord& bundle) override {
    const std::string& target = m.Metadata.ProxiedURL;
    // Tested apart from the parse below so that the user learns whether the value is absent or
    // wrong.
    if (target.empty()) {
      return Unexpected(api::NewApiUserErrorWithCustomMessage(
          kInvalidManifest, "Manifest with appmode='proxied' does not contain a 'proxied_url' value"));
    }
    // Only the success of the parse counts here; the parsed form is dropped.
    if (!util::ParseURL(target)) {
      return Unexpected(api::NewApiUserErrorWithCustomMessage(
          kInvalidManifest, "Manifest with appmode='proxied' does not contain valid 'proxied_url' value"));
    }
    return builder_.Build(bundle);
  }
  Status Launch(const builders::JobLog&, int64_t, const store::AppRecord&, const store::BundleRecord&, bool) override {
    return {};
  }

 private:
  staticBuilder builder_;
};

// Restores the environment, then starts or reschedules workers.
class workerDeployer : public Deployer {
 public:
  workerDeployer(BuildManagerPtr buildman, AppSpecFactoryPtr asFactory, ScheduleUpdaterPtr registry,
                 PreloaderPtr preloader)
      : builder_(std::move(buildman)), launcher_(std::move(asFactory), std::move(registry), std::move(preloader)) {}
  Status Build(const builders::JobLog& jobLog, const builders::BuildMetadata& meta, const manifest::Manifest& m,
               store::BundleRecord& bundle) override {
    return builder_.Build(jobLog, meta, m, bundle);
  }
  Status Launch(const builders::JobLog&, int64_t, const store::AppRecord& content, const store::BundleRecord&,
                bool activate) override {
    // The bundle argument is ignored because the launcher works from the content record; the user
    // id is ignored as well.
    return launcher_.Launch(content, activate);
  }

 protected:
  // Protected rather than private because the document deployer calls the launcher from its own
  // Launch.
  defaultBuilder builder_;
  workerLauncher launcher_;
};

// Inherits the constructor and overrides nothing, as do the four classes after it, so these five
// kinds currently build and launch in the same way. A change in workerDeployer reaches all of
// them, and the document deployer too.
class briscaDeployer final : public workerDeployer {
  using workerDeployer::workerDeployer;
};
class pipewrightAPIDeployer final : public workerDeployer {
  using workerDeployer::workerDeployer;
};
class tensorFlowDeployer final : public workerDeployer {
  using workerDeployer::workerDeployer;
};
class pythonAPIDeployer final : public workerDeployer {
  using workerDeployer::workerDeployer;
};
class pythonAppDeployer final : public workerDeployer {
  using workerDeployer::workerDeployer;
};

// Builds like the other worker kinds, but its launch has a second half: a preflight run whose
// result becomes the result of the launch.
class briscaDocumentDeployer final : public workerDeployer {
 public:
  // asFactory is passed to the base as a copy and moved only into the member. The base is
  // initialized first, so moving it there would leave asFactory_ null and the second half of
  // Launch without a factory.
  briscaDocumentDeployer(BuildManagerPtr buildman, AppSpecFactoryPtr asFactory, ScheduleUpdaterPtr registry,
                         PreloaderPtr preloader, std::shared_ptr<worker::PreflightFactory> preflightFactory)
      : workerDeployer(std::move(buildman), asFactory, std::move(registry), std::move(preloader)),
        asFactory_(std::move(asFactory)),
        preflightFactory_(std::move(preflightFactory)) {}

  Status Launch(const builders::JobLog& jobLog, int64_t userId, const store::AppRecord& content,
                const store::BundleRecord&, bool activate) override {
    // The pre-render runs whatever the workers made of the launch.
    (void)launcher_.Launch(content, activate);
    // The launcher's status was dropped above, but a missing configuration still fails the
    // deployment, because the same lookup is repeated here.
    HY_TRY_ASSIGN(auto settings, schedulerDefaults(content));
    // This spec is separate from the launcher's and carries the id of the deploying user, where
    // the launcher passes 0.
    HY_TRY_ASSIGN(worker::AppSpec spec, asFactory_->NewAppSpecForUser(content, userId, settings));
    // The runner is chosen by the mode in the spec, and its status is returned unchanged, so a
    // failed preflight run fails the launch.
    return preflightFactory_->NewRunner(spec.Mode)->Run(jobLog, spec);
  }

 private:
  AppSpecFactoryPtr asFactory_;
  std::shared_ptr<worker::PreflightFactory> preflightFactory_;
};

// Has no workers to schedule: its launch renders the bundle once and waits for the outcome, so a
// document that does not render fails the deployment.
class renderedContentDeployer final : public Deployer {
 public:
  renderedContentDeployer(BuildManagerPtr buildman, StorePtr db, AppSpecFactoryPtr asFactory,
                          std::shared_ptr<reports::RunnerFactory> rFactory)
      : builder_(std::move(buildman)),
        db_(std::move(db)),
        asFactory_(std::move(asFactory)),
        rFactory_(std::move(rFactory)) {}

  Status Build(const builders::JobLog& jobLog, const builders::BuildMetadata& meta, const manifest::Manifest& m,
               store::BundleRecord& bundle) override {
    return builder_.Build(jobLog, meta, m, bundle);
  }

  // Wraps render in a trace span. All early returns are inside render, so an error from any of its
  // steps passes through the one place below that records it.
  Status Launch(const builders::JobLog& jobLog, int64_t, const store::AppRecord& content,
                const store::BundleRecord& bundle, bool activate) override {
    // Obtained at the first launch and kept for the life of the process.
    static const std::shared_ptr<otel::api::Tracer> tracer = otel::api::GetTracer("halyard/deploy");
    otel::api::SpanStartOptions so;
    so.attributes = {otel::api::Int64Attr("content.id", content.Id),
                     otel::api::StringAttr("content.guid", content.Guid.String()),
                     otel::api::Int64Attr("content.bundle.id", bundle.Id.Int64())};
    // Started from the background context, so the span and the render under it are not tied to a
    // context of the caller. render receives the new context, which lets the report run belong to
    // this span.
    auto [ctx, span] = tracer->Start(Context::Background(), "deploy.content.launch", so);
    // Ends the span when Launch is left, by exception too. Its destructor runs after the error has
    // been recorded below, which matters because an ended span takes no further changes.
    struct ender {
      std::shared_ptr<otel::api::Span> s;
      ~ender() { s->End(); }
    } end{span};
    Status st = render(ctx, *span, jobLog, content, bundle, activate);
    if (!st) {
      // When the run could not be started, render has already recorded the raw error, and this
      // adds the wrapped one that the caller sees.
      span->RecordError(st.error());
      span->SetStatus(otel::api::StatusCode::Error, st.error().Message());
    }
    return st;
  }

 private:
  // Finds the variant to render, creating one on the first deployment of the content.
  Result<store::Variant> defaultVariant(const store::AppRecord& content) {
    auto found = store::GetAppDefaultVariant(*db_, content.Id);
    // Returns on success and on every error except not found. Creating a variant after, say, a
    // failed query could give the content a second default.
    if (found || !api::IsApiErrorCode(found.error(), kNotFound)) return found;
    store::Variant v;
    v.AppId = content.Id;
    v.IsDefault = true;
    v.Name = "default";
    v.CreatedTime = std::chrono::system_clock::now();
    // Stored before it is returned, so that the render does not refer to a variant the store has
    // never seen.
    HY_TRY(store::CreateVariant(*db_, v));
    return v;
  }

  Status render(const Context& ctx, otel::api::Span& span, const builders::JobLog& jobLog,
                const store::AppRecord& content, const store::BundleRecord& bundle, bool activate) {
    HY_TRY_ASSIGN(store::Variant variant, defaultVariant(content));
    HY_TRY_ASSIGN(auto settings, schedulerDefaults(content));
    HY_TRY_ASSIGN(worker::AppSpec spec, asFactory_->NewAppSpecForUser(content, 0, settings));
    // The bundle is set explicitly, unlike in a worker launch. Without activation the content
    // record still points at the previously active bundle, and following it would render that one
    // instead of the one being deployed.
    HY_TRY(spec.SetupTargetBundleAndVariant(bundle, &variant));
    reports::ExecutionControl control;
    control.Source = reports::NewExecutionSource(content, variant, bundle);
    control.Reason = "deployed";
    // Starts out as a normal activated run; the branch below switches to a preview, where the spec
    // and the control must change together.
    control.Activate = true;
    control.Email = false;
    if (!activate) {
      spec.Preview = true;
      control.Activate = false;
    }
    // spec and control must be complete by now, as this call is what passes them to the runner.
    HY_TRY_ASSIGN(auto runner, rFactory_->NewReportRunner(spec, jobLog, control));
    auto job = runner->Run(ctx, {}, {});
    if (!job) {
      // The start error itself goes on the span; the caller gets it wrapped.
      span.RecordError(job.error());
      span.SetStatus(otel::api::StatusCode::Error, job.error().Message());
      return Unexpected(Errorf("Unable to render: %s", job.error().Message()));
    }
    // Closed once the render and its result handling are over.
    while ((*job)->CloseChannel->Receive()) {
    }
    // Read only after the channel has closed, since until then the run may still be working on its
    // result. This is also how a failure during rendering, as opposed to starting, reaches the
    // caller.
    if ((*job)->Error) return Unexpected(*(*job)->Error);
    return {};
  }

  defaultBuilder builder_;
  StorePtr db_;
  AppSpecFactoryPtr asFactory_;
  std::shared_ptr<reports::RunnerFactory> rFactory_;
};

// Adapts the worker registry to the narrow interface the launchers use, so that they depend on
// scheduling updates alone.
class registryScheduleUpdater final : public ScheduleUpdater {
 public:
  explicit registryScheduleUpdater(std::shared_ptr<worker::Registry> r) : r_(std::move(r)) {}
  void UpdateScheduling(const worker::AppSpec& spec) override { r_->UpdateScheduling(spec); }

 private:
  std::shared_ptr<worker::Registry> r_;
};

// The map is filled in the constructor and not changed afterwards, so concurrent deployments only
// ever read it.
class defaultDeployers final : public Deployers {
 public:
  explicit defaultDeployers(std::map<AppMode, std::shared_ptr<Deployer>> deployers)
      : deployers_(std::move(deployers)) {}
  std::shared_ptr<Deployer> Get(AppMode mode) const override {
    // A lookup that inserts nothing: a mode without a deployer yields null, which the caller has
    // to check before using the result.
    auto it = deployers_.find(mode);
    return it == deployers_.end() ? nullptr : it->second;
  }

 private:
  std::map<AppMode, std::shared_ptr<Deployer>> deployers_;
};

}  // namespace

std::shared_ptr<ScheduleUpdater> RegistryScheduleUpdater(std::shared_ptr<worker::Registry> registry) {
  // Null stays null so that NewDeployers can see the service is missing. An adapter around a null
  // registry would pass its check and fail only at the first launch.
  if (!registry) return nullptr;
  return std::make_shared<registryScheduleUpdater>(std::move(registry));
}

std::shared_ptr<Deployer> NewStaticDeployer(StorePtr db) { return std::make_shared<staticDeployer>(std::move(db)); }

std::shared_ptr<Deployer> NewProxiedDeployer(StorePtr db) { return std::make_shared<proxiedDeployer>(std::move(db)); }

std::shared_ptr<Deployer> NewRenderedContentDeployer(BuildManagerPtr buildman, StorePtr db,
                                                     AppSpecFactoryPtr asFactory,
                                                     std::shared_ptr<reports::RunnerFactory> rFactory) {
  return std::make_shared<renderedContentDeployer>(std::move(buildman), std::move(db), std::move(asFactory),
                                                   std::move(rFactory));
}

std::shared_ptr<Deployer> NewBriscaDeployer(BuildManagerPtr buildman, AppSpecFactoryPtr asFactory,
                                            ScheduleUpdaterPtr registry, PreloaderPtr preloader) {
  return std::make_shared<briscaDeployer>(std::move(buildman), std::move(asFactory), std::move(registry),
                                          std::move(preloader));
}

std::shared_ptr<Deployer> NewBriscaDocumentDeployer(BuildManagerPtr buildman, AppSpecFactoryPtr asFactory,
                                                    ScheduleUpdaterPtr registry, PreloaderPtr preloader,
                                                    std::shared_ptr<worker::PreflightFactory> preflightFactory) {
  return std::make_shared<briscaDocumentDeployer>(std::move(buildman), std::move(asFactory), std::move(registry),
                                                  std::move(preloader), std::move(preflightFactory));
}

std::shared_ptr<Deployer> NewPipewrightAPIDeployer(BuildManagerPtr buildman, AppSpecFactoryPtr asFactory,
                                                   ScheduleUpdaterPtr registry, PreloaderPtr preloader) {
  return std::make_shared<pipewrightAPIDeployer>(std::move(buildman), std::move(asFactory), std::move(registry),
                                                 std::move(preloader));
}

std::shared_ptr<Deployer> NewTensorFlowDeployer(BuildManagerPtr buildman, AppSpecFactoryPtr asFactory,
                                                ScheduleUpdaterPtr registry, PreloaderPtr preloader) {
  return std::make_shared<tensorFlowDeployer>(std::move(buildman), std::move(asFactory), std::move(registry),
                                              std::move(preloader));
}

std::shared_ptr<Deployer> NewPythonAPIDeployer(BuildManagerPtr buildman, AppSpecFactoryPtr asFactory,
                                               ScheduleUpdaterPtr registry, PreloaderPtr preloader) {
  return std::make_shared<pythonAPIDeployer>(std::move(buildman), std::move(asFactory), std::move(registry),
                                             std::move(preloader));
}

std::shared_ptr<Deployer> NewPythonAppDeployer(BuildManagerPtr buildman, AppSpecFactoryPtr asFactory,
                                               ScheduleUpdaterPtr registry, PreloaderPtr preloader) {
  return std::make_shared<pythonAppDeployer>(std::move(buildman), std::move(asFactory), std::move(registry),
                                             std::move(preloader));
}

// Builds the mode table from whatever services are given. Null is allowed for every service except
// the store, which static and proxied content use without a check; the logger is a reference and
// must exist.
std::shared_ptr<Deployers> NewDeployers(StorePtr db, BuildManagerPtr buildManager, AppSpecFactoryPtr appSpecFactory,
                                        ScheduleUpdaterPtr registry,
                                        std::shared_ptr<worker::PreflightFactory> preflightFactory,
                                        std::shared_ptr<reports::RunnerFactory> runnerFactory,
                                        PreloaderPtr appPreloader, zqlog::Logger& logger) {
  // A kind whose services are missing gets no row.
  auto staticSites = NewStaticDeployer(db);
  auto proxied = NewProxiedDeployer(db);
  std::shared_ptr<Deployer> pythonAPI, pythonApp, brisca, briscaDocument, pipewright, tensorflow;
  // The worker kinds use all four of these without testing them later, so one missing service
  // leaves out the whole group.
  if (buildManager && appSpecFactory && registry && appPreloader) {
    pythonAPI = NewPythonAPIDeployer(buildManager, appSpecFactory, registry, appPreloader);
    pythonApp = NewPythonAppDeployer(buildManager, appSpecFactory, registry, appPreloader);
    brisca = NewBriscaDeployer(buildManager, appSpecFactory, registry, appPreloader);
    pipewright = NewPipewrightAPIDeployer(buildManager, appSpecFactory, registry, appPreloader);
    // Only the document kind needs the preflight factory. Without it the two document modes,
    // XdmBrisca and ScrivelBrisca, have no deployer while the other worker modes still work.
    if (preflightFactory) {
      briscaDocument =
          NewBriscaDocumentDeployer(buildManager, appSpecFactory, registry, appPreloader, preflightFactory);
    }
    tensorflow = NewTensorFlowDeployer(buildManager, appSpecFactory, registry, appPreloader);
  }
  std::shared_ptr<Deployer> rendered;
  // Rendering uses neither the registry nor the preloader, so this kind can exist even when the
  // worker kinds do not.
  if (buildManager && appSpecFactory && runnerFactory) {
    rendered = NewRenderedContentDeployer(buildManager, db, appSpecFactory, runnerFactory);
  }
  std::map<AppMode, std::shared_ptr<Deployer>> table;
  for (const DeployerRow& row : DeployerRows()) {
    // A row has one kind, so at most one of the tests below matches. A new kind needs its own line
    // here: without one d stays null and its modes are treated as having no services.
    std::shared_ptr<Deployer> d;
    if (row.kind == DeployerKind::Static) d = staticSites;
    if (row.kind == DeployerKind::PythonAPI) d = pythonAPI;
    if (row.kind == DeployerKind::PythonApp) d = pythonApp;
    if (row.kind == DeployerKind::Brisca) d = brisca;
    if (row.kind == DeployerKind::BriscaDocument) d = briscaDocument;
    if (row.kind == DeployerKind::PipewrightAPI) d = pipewright;
    if (row.kind == DeployerKind::TensorFlow) d = tensorflow;
    if (row.kind == DeployerKind::RenderedContent) d = rendered;
    if (row.kind == DeployerKind::Proxied) d = proxied;
    if (d) {
      // Moves only the local pointer. The shared one, pythonApp for example, remains for the five
      // other rows of its kind.
      table[row.mode] = std::move(d);
    } else {
      // A gap is logged and not treated as an error, so the server can run with part of its
      // services. With nothing but a store, 2 of the 19 rows get a deployer and 17 are logged.
      logger.Infof("Not built yet: deployer for %s content", worker::apptypes::AppModeToString(row.mode));
    }
  }
  return std::make_shared<defaultDeployers>(std::move(table));
}

}  // namespace halyard::deploy
