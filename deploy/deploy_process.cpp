/*
 * Takes one bundle of content from its manifest through the build to an updated app record and a
 * launch. The app must be set before the bundle, because SetBundle checks the manifest against the
 * app and fills the state that the later steps read. Build stops after the build, the record
 * update and the integrations; Deploy can first cut a new bundle from git and goes on to extract
 * parameters and launch. The app record loaded at the start is kept as a baseline: if another
 * bundle is active later, a different deployment got in first.
 */
#include "deploy/deploy_process.h"

#include "api/api_error.h"
#include "api/apps/helpers/content_fields.h"
#include "auditing/audit.h"
#include "config/configuration.h"
#include "store/app_deploy.h"
#include "store/apps.h"
#include "store/feature_usage.h"
#include "store/git_records.h"
#include "store/packages.h"
#include "store/users.h"
#include "tasks/task_error.h"
#include "util/fmt.h"

namespace halyard::deploy {

using worker::apptypes::AppMode;

namespace {

// None means that the container state stays as it is: an ordinary build, or no build at all when
// the bundle is already a container.
enum class ContainerAction { None, Containerize, Uncontainerize };

// Succeeds without doing anything, so that Deploy can call its extractor without asking whether
// there is one.
class noExtractor final : public ParameterExtractor {
 public:
  Status Extract(const builders::JobLog&, const store::AppRecord&) override { return {}; }
};

Error coded(Error cause, std::string code, std::string message) {
  return tasks::NewError(std::move(cause), std::move(code), std::move(message));
}

// For the two modes named here an empty category equals the mode's own name, on either side. API
// content with "" accepts a bundle with "api", but not one with "site". In all other modes the two
// strings must be equal.
bool sameCategory(AppMode contentMode, const std::string& content, const std::string& bundle) {
  if (content == bundle) return true;
  auto both = [&](std::string_view name) {
    return (content.empty() || content == name) && (bundle.empty() || bundle == name);
  };
  if (contentMode == AppMode::API) return both("api");
  if (contentMode == AppMode::TensorFlowSavedModel) return both("tensorflow-saved-model");
  return false;
}

// Taken from the manifest by SetBundle and written to the app only after the build step.
struct BundleAttributes {
  AppMode Mode;
  std::string ContentCategory;
  bool HasParameters = false;
};

// Present only when the manifest describes an extension; its values then replace the app's name,
// title and description.
struct ExtensionAttributes {
  std::string Name;
  store::NullString Title;
  std::string Description;
};

class deployProcess final : public DeployProcess {
 public:
  explicit deployProcess(DeployServices s) : s_(std::move(s)) {}

  bool GetActivation() const override { return activate_; }
  store::AppRecord GetApp() const override { return app_; }
  store::BundleRecord GetBundle() const override { return bundle_; }
  // Reports what will be done, not what was asked for: a request to containerize a bundle that is
  // already a container gives false.
  bool GetContainerize() const override { return containerAction() == ContainerAction::Containerize; }
  void SetActivation(bool activate) override { activate_ = activate; }
  void SetContainerize(api::apitypes::NullBool c) override { requestedContainer_ = c; }
  void SetGitRecord(store::GitRecord record) override { gitRecord_ = std::move(record); }

  // Replaces the whole record, including the active bundle id against which later steps detect a
  // competing deployment.
  Status SetAppByGUID(const store::GUID& guid) override {
    HY_TRY_ASSIGN(app_, store::GetAppByGuid(*s_.store, guid));
    return {};
  }
  Status SetAppById(int64_t id) override {
    HY_TRY_ASSIGN(app_, store::GetAppRecord(*s_.store, id));
    return {};
  }

  // Stores the bundle before any check, so that the log lines carry its id. A failed call
  // therefore leaves bundle_ changed, and the caller may build only after a success.
  Status SetBundle(const store::BundleRecord& bundle) override {
    bundle_ = bundle;
    auto log = serviceLog();
    auto m = manifest::ReadManifest(bundle_.DirPath() + "/manifest.json");
    if (!m) {
      log->Errorf("Error: Unable to load manifest: %s", m.error());
      // A read error becomes a user error with its own message; other errors pass through
      // unchanged.
      if (const auto* re = errors::As<manifest::ReadError>(m.error())) {
        std::string message = re->message();
        // The general parse message alone would not tell the user what is wrong in the manifest,
        // so the cause is appended.
        if (message == "Cannot parse manifest") message += ": " + re->Cause().Message();
        return Unexpected(api::NewApiUserErrorWithCustomMessage(38, message));
      }
      return Unexpected(m.error());
    }
    manifest_ = std::move(*m);
    auto mode = worker::apptypes::AppModeFromString(manifest_->Metadata.AppMode);
    if (!mode) {
      log->Errorf("Error: Cannot process manifest: %s", mode.error());
      return Unexpected(api::NewApiUserErrorWithCustomMessage(38, "Cannot process manifest: " + mode.error().Message()));
    }
    attrs_ = {*mode, manifest_->Metadata.ContentCategory, manifest_->Metadata.HasParameters};
    if (const auto& ext = manifest_->Extension) {
      ExtensionAttributes e;
      // Name "clock" with version "1.2" gives "extension-clock-v1.2", and this combined text is
      // what has to pass the name rules.
      e.Name = Sprintf("extension-%s-v%s", ext->Name, ext->Version);
      HY_TRY(api::apps::helpers::EnforceValidContentName(e.Name));
      e.Title = store::NullString{ext->Title, true};
      HY_TRY(api::apps::helpers::EnforceValidContentTitle(ext->Title));
      e.Description = ext->Description;
      HY_TRY(api::apps::helpers::EnforceValidContentDescription(ext->Description));
      // Assigned only after name, title and description have all passed, so a rejected extension
      // never reaches the app update.
      extension_ = std::move(e);
    }
    const auto cfg = config::Config();
    // Comes before the comparison with the app, so a prohibited mode is reported as such even if
    // it would also be a change of type. Without a configuration no mode is prohibited.
    if (cfg && cfg->Applications.ProhibitedAppMode.Contains(attrs_.Mode)) {
      return Unexpected(api::NewApiUserError(109));
    }
    // An app whose mode is still Unknown takes whatever the bundle brings; from then on mode,
    // category and parameter flag must agree.
    if (app_.AppMode != AppMode::Unknown) {
      if (Status s = MeaningfulAppModeChange(app_.AppMode, attrs_.Mode); !s) {
        return Unexpected(api::NewApiUserErrorWithCustomMessage(48, s.error().Message()));
      }
      if (!sameCategory(app_.AppMode, app_.ContentCategory, attrs_.ContentCategory)) {
        return Unexpected(api::NewApiUserError(110));
      }
      if (app_.HasParameters != attrs_.HasParameters) return Unexpected(api::NewApiUserError(111));
    }
    // Wraps the sentinel, so that callers can recognise an unsupported type with errors::Is.
    if (!s_.deployers->Get(attrs_.Mode)) {
      return Unexpected(errors::Wrap(Sprintf("Unsupported app type: %v", attrs_.Mode.Number()), ErrUnsupportedAppType));
    }
    return {};
  }

  Status Build(const store::UserRecord& user, const builders::JobLog& jobLog) override {
    HY_TRY_ASSIGN(auto built, build(user, jobLog));
    // The integrations are tied to the app and not to a bundle, so a build without activation
    // leaves them alone.
    if (activate_ && !manifest_->IntegrationRequests.empty()) {
      if (Status s = s_.integrationAssociator->Associate(user, app_.Guid, manifest_->IntegrationRequests); !s) {
        return Unexpected(coded(s.error(), "integration-association-failed-error",
                                "An error occurred while associating the OAuth integrations with the app"));
      }
    }
    return {};
  }

  Status Deploy(const store::UserRecord& user, const builders::JobLog& jobLog) override {
    auto log = serviceLog();
    if (activate_) {
      // A failure to record the time is only logged; the deployment goes on.
      if (Status s = store::UpdateAppDeployedTime(*s_.store, app_.Id); !s) {
        log->Errorf("error updating app; last deployed time: %s", s.error());
      }
    }
    // Has to come first, because it replaces bundle_ and the manifest, which the audit entry and
    // the build below read.
    if (gitRecord_) HY_TRY(bundleFromGit(jobLog));
    audit(user, store::AuditAction::DeployApplication, bundle_.TarPath(), app_.Guid.String(), app_.AuditIdentifier());
    HY_TRY_ASSIGN(auto built, build(user, jobLog));
    // fresh is the app as read again after the build. Extraction and launch use it because app_
    // still shows the state from before the deployment.
    auto& [deployer, fresh] = built;
    if (activate_ && !manifest_->IntegrationRequests.empty()) {
      HY_TRY(s_.integrationAssociator->Associate(user, app_.Guid, manifest_->IntegrationRequests));
    }
    if (Status s = s_.paramsExtractor->Extract(jobLog, fresh); !s) {
      return Unexpected(coded(s.error(), "parameter-extraction-failed-error",
                              "An error occurred when extracting the parameters"));
    }
    // Written before the launch is tried, so the entry exists even when the launch fails.
    audit(user, store::AuditAction::LaunchBundle, bundle_.Id.Int64(), app_.Guid.String(), app_.AuditIdentifier());
    jobLog->Infof("Launching %v...", attrs_.Mode.Description());
    // Called without activation as well; the deployer is told through the last argument.
    if (Status s = deployer->Launch(jobLog, user.Id, fresh, bundle_, activate_); !s) {
      return Unexpected(coded(s.error(), "launch-error",
                              "An error occurred while attempting to launch the content after deployment"));
    }
    return {};
  }

 private:
  // Refreshes the git source, cuts a bundle from it and makes it this
  // deployment's bundle; each failure is its own coded task error.
  Status bundleFromGit(const builders::JobLog& jobLog) {
    auto log = serviceLog();
    // Splits each failure in two: the service log gets the bare cause, the caller a coded error
    // with a readable message.
    auto fail = [&](const Error& e, const char* line, std::string code, std::string message) -> Status {
      log->Errorf(line, e.Message());
      return Unexpected(coded(e, std::move(code), std::move(message)));
    };
    if (!s_.gitBundler) return Unexpected(api::NewApiUserError(145));
    // Either the repository is fetched or, without a fetch, only the stored git record is updated.
    // The configuration is needed for the account the fetch runs under, so its absence matters on
    // this branch alone.
    if (s_.needFetch) {
      const auto cfg = config::Config();
      if (!cfg) return Unexpected(errors::New("no configuration"));
      auto fetched =
          s_.gitBundler->FetchAndUpdate(jobLog, *gitRecord_, cfg->Applications.RunAs, cfg->Applications.SharedRunAsUnixGroup);
      if (!fetched) {
        return fail(fetched.error(), "error fetching git repository: %s", "git-fetch-failed-error",
                    "An error occurred while trying to fetch the latest content from git");
      }
    } else if (Status s = store::UpdateGitRecordFetch(*s_.store, *gitRecord_); !s) {
      return fail(s.error(), "error updating git information: %s", "git-update-failed-error",
                  "An error occurred while updating git information");
    }
    // The bundle is cut from the row as it stands after the step above, not from the copy handed
    // to SetGitRecord.
    auto reloaded = store::GetGitRecordById(*s_.store, gitRecord_->Id);
    if (!reloaded) {
      return fail(reloaded.error(), "error getting updated git information: %s", "git-update-failed-error",
                  "An error occurred while fetching updated git information");
    }
    gitRecord_ = std::move(*reloaded);
    store::BundleRecord bundle;
    if (Status s = s_.gitBundler->CreateBundle(jobLog, *gitRecord_, bundle); !s) {
      return fail(s.error(), "error creating git bundle: %s", "git-bundle-creation-error",
                  "An error occurred while trying to create a git bundle");
    }
    // Going through SetBundle puts git content through the same checks as any other bundle, so it
    // cannot change the app's type either.
    if (Status s = SetBundle(bundle); !s) {
      return fail(s.error(), "error processing git bundle: %s", "set-bundle-error",
                  "An error occurred while trying to set the git bundle as the current content bundle");
    }
    return {};
  }

  // The fields are read at the moment of the call, so a logger obtained before the bundle changes
  // goes on naming the earlier one.
  std::shared_ptr<zqlog::Logger> serviceLog() const {
    return s_.serviceLog->WithFields(
        zqlog::Fields{{"content_id", app_.Id}, {"content_guid", app_.Guid.String()}, {"bundle_id", bundle_.Id.Int64()}});
  }

  // A null flag counts as not containerized.
  bool currentlyContainerized() const { return bundle_.IsContainer.Valid && bundle_.IsContainer.Bool; }

  // Without a request nothing changes. A request for true acts only if the feature is on and the
  // bundle is not yet a container; one for false only if containers may be undone and the bundle
  // is one. A request that cannot be met gives None and no error, so true with the feature off
  // leads to an ordinary build.
  ContainerAction containerAction() const {
    if (!requestedContainer_.Valid) return ContainerAction::None;
    const auto cfg = config::Config();
    if (requestedContainer_.Bool) {
      if (cfg && cfg->EarlyAccess.Containerization && !currentlyContainerized()) return ContainerAction::Containerize;
      return ContainerAction::None;
    }
    if (cfg && cfg->Buildpacks.MutableContainerization && currentlyContainerized()) {
      return ContainerAction::Uncontainerize;
    }
    return ContainerAction::None;
  }

  // Bundle and app are passed by address, so an entry describes them as they are when it is
  // written.
  template <class... A>
  void audit(const store::UserRecord& user, store::AuditAction action, const A&... params) {
    auditing::AuditByUser(*s_.store, user, action, {{"subject", &bundle_}, {"object", &app_}}, params...);
  }

  // Shared by Build and Deploy. Returns the deployer together with the app record as it stands
  // after the update, so that Deploy can launch without looking either up again.
  Result<std::pair<std::shared_ptr<Deployer>, store::AppRecord>> build(const store::UserRecord& user,
                                                                        const builders::JobLog& jobLog) {
    auto log = serviceLog();
    auto deployer = s_.deployers->Get(attrs_.Mode);
    if (!deployer) {
      return Unexpected(coded(Errorf("unsupported app type: %v", worker::apptypes::AppModeToString(attrs_.Mode)),
                              "unsupported-app-type-error", "An error occurred while preparing to deploy the bundle"));
    }
    // Worked out once, so that the log line, the audit entry and the build metadata rest on the
    // same answer.
    const ContainerAction action = containerAction();
    bool building = true;
    if (action == ContainerAction::Containerize) {
      jobLog->Infof("Containerizing %v...", attrs_.Mode.Description());
    } else if (action == ContainerAction::Uncontainerize) {
      jobLog->Infof("Uncontainerizing previously containerized bundle...");
    } else if (currentlyContainerized()) {
      jobLog->Infof("Bundle is already containerized, skipping container build...");
      // Skips only the build itself; the check for a competing deployment, the package step and
      // the app update below still run.
      building = false;
    } else {
      jobLog->Infof("Building %v...", attrs_.Mode.Description());
    }
    if (building) {
      audit(user, store::AuditAction::BuildApplication, bundle_.TarPath(), app_.Guid.String(), app_.AuditIdentifier(),
            action == ContainerAction::Containerize);
      // The metadata is built for the app's owner, who need not be the user deploying.
      HY_TRY_ASSIGN(auto owner, store::GetUserRecordByPrincipalId(*s_.store, app_.PrincipalId));
      builders::BuildMetadata meta = builders::BuildMetadataFromApp(app_, owner);
      // Set from the manifest because app_ can still have the mode Unknown on a first deployment.
      meta.appMode = attrs_.Mode;
      meta.createContainer = action == ContainerAction::Containerize;
      if (Status s = deployer->Build(jobLog, meta, *manifest_, bundle_); !s) {
        std::string message = "An error occurred while building the content";
        // A build error that carries its own summary and code replaces the general text, in the
        // form "summary (Error code: code)".
        if (const auto* logged = errors::As<builders::LoggedBuildError>(s.error())) {
          message = Sprintf("%s (Error code: %s)", logged->error.Summary, logged->error.Code);
        }
        return Unexpected(coded(s.error(), "build-failed-error", message));
      }
    }
    auto fresh = store::GetAppRecord(*s_.store, app_.Id);
    if (!fresh) {
      return Unexpected(coded(fresh.error(), "app-record-fetch-error",
                              "An error occurred while fetching the app record to ensure the deployment was not "
                              "superseded by a more recent deployment"));
    }
    // If bundle 7 was active at the start and 9 is now, another deployment won and this one stops.
    // This is the early check; the conditional update further down covers a change that happens
    // after it.
    if (fresh->BundleId != app_.BundleId) return Unexpected(superseded());
    const auto cfg = config::Config();
    // A missing configuration counts as auditing enabled. Both package steps only log their
    // failures, so they cannot stop a deployment.
    if (!cfg || cfg->Applications.PackageAuditingEnabled) {
      // Clears the packages of the bundle that was active until now. When that is the bundle just
      // built, its entries are not deleted here.
      if (fresh->BundleId.Valid && fresh->BundleId.Int64 != bundle_.Id.Int64()) {
        if (Status s = store::DeleteAllPackageInfoByBundleId(*s_.store, store::storetypes::BundleId(fresh->BundleId.Int64));
            !s) {
          log->Errorf("Error: Cannot remove previous bundle packages: %s", s.error());
        }
      }
      if (s_.packageMigrator) {
        if (Status s = s_.packageMigrator->MigrateBundlePackages(bundle_); !s) {
          log->Errorf("Error: Cannot migrate bundle packages into the database: %s", s.error());
        }
      }
    }
    // An app without an active bundle is updated even when not activating, so that it learns its
    // mode and category from its first bundle.
    if (activate_ || !fresh->BundleId.Valid) HY_TRY(updateAppForBundle(user, *fresh));
    if (Status s = store::MarkFeatureUsageFromManifest(*s_.store, &*manifest_); !s) {
      log->Errorf("Error recording usage: %v", s.error());
    }
    return std::pair{deployer, std::move(*fresh)};
  }

  static Error superseded() {
    return coded(errors::New("this build was superseded by another deployment"), "deployment-superseded-error",
                 "This deployment was superseded by a more recent deployment");
  }

  // One conditional statement: only the bundle's fields, and only while the
  // active bundle is still the one this run started from, so neither a
  // concurrent activation nor edits made during the build are overwritten.
  Status updateAppForBundle(const store::UserRecord& user, store::AppRecord& fresh) {
    store::AppBundleUpdate u;
    u.AppMode = attrs_.Mode;
    u.ContentCategory = attrs_.ContentCategory;
    u.HasParameters = attrs_.HasParameters;
    // The values are assigned by position, so they must stay in the order in which the fields are
    // declared; swapping two of the same type would still compile.
    u.Build = {bundle_.BuildStatus, bundle_.ClusterName, bundle_.EnvironmentGuid, bundle_.ImageName,
               bundle_.IsContainer, bundle_.RVersion, bundle_.PyVersion, bundle_.ScrivelVersion,
               bundle_.REnvironmentManagement, bundle_.PyEnvironmentManagement};
    worker::apptypes::AppMode m = attrs_.Mode;
    // Modes outside this list have their run-as-current-user setting cleared: PythonDash keeps it,
    // API loses it.
    const bool viewerRunnable = m == AppMode::Brisca || m == AppMode::XdmBrisca || m == AppMode::ScrivelBrisca ||
                                m == AppMode::PythonDash || m == AppMode::PythonStreamlit ||
                                m == AppMode::PythonBokeh || m == AppMode::PythonBrisca ||
                                m == AppMode::JupyterVoila || m == AppMode::PythonGradio || m == AppMode::PythonPanel;
    u.ClearRunAsCurrentUser = !viewerRunnable;
    // Without an extension these three stay unset in the update.
    if (extension_) {
      u.Name = extension_->Name;
      u.Title = extension_->Title;
      u.Description = extension_->Description;
    }
    if (activate_) u.ActivateBundle = bundle_.Id.Int64();
    // app_.BundleId is the bundle that was active at the start and serves as the condition of the
    // update.
    auto changed = store::UpdateAppForBundle(*s_.store, app_.Id, app_.BundleId, u);
    if (!changed) {
      return Unexpected(coded(changed.error(), "app-record-update-error",
                              "An error occurred while attempting to update the app record after deployment completed"));
    }
    // Success without a changed row means that the condition no longer held: the active bundle
    // moved after the check in build.
    if (!*changed) return Unexpected(superseded());
    // Written only once the update has taken effect, so a superseded run leaves no activation
    // entry.
    if (activate_) {
      audit(user, store::AuditAction::ActivateBundle, bundle_.Id.Int64(), app_.Guid.String(), app_.AuditIdentifier());
    }
    // Writes through the reference, so the caller goes on with the values just stored.
    HY_TRY_ASSIGN(fresh, store::GetAppRecord(*s_.store, app_.Id));
    return {};
  }

  DeployServices s_;
  store::AppRecord app_;
  store::BundleRecord bundle_;
  // Deployments activate their bundle unless the caller says otherwise.
  bool activate_ = true;
  api::apitypes::NullBool requestedContainer_;
  // Empty until SetBundle has read a manifest. Build and Deploy dereference it, so SetBundle must
  // have succeeded first, either from the caller or on the git path.
  std::optional<manifest::Manifest> manifest_;
  BundleAttributes attrs_;
  std::optional<ExtensionAttributes> extension_;
  std::optional<store::GitRecord> gitRecord_;
};

}  // namespace

const Error ErrUnsupportedAppType = errors::New("unsupported app type");

std::shared_ptr<ParameterExtractor> NewNoParameterExtractor() { return std::make_shared<noExtractor>(); }

// The process keeps its own copy of the services structure.
std::unique_ptr<DeployProcess> NewDeployProcess(const DeployServices& services) {
  return std::make_unique<deployProcess>(services);
}

// Succeeds when there is no change to object to and fails when there is one. Content of mode
// Unknown accepts any bundle, API content accepts an API bundle, and API content with a PythonDash
// bundle is refused.
Status MeaningfulAppModeChange(AppMode contentMode, AppMode bundleMode) {
  if (contentMode == AppMode::Unknown || contentMode == bundleMode) return {};
  return Unexpected(Errorf(
      "you cannot change the type of content once deployed. This content is '%s', but the bundle is identified as "
      "'%s'. Try deploying this bundle as a new content item rather than updating an existing one.",
      worker::apptypes::AppModeToString(contentMode), worker::apptypes::AppModeToString(bundleMode)));
}

}  // namespace halyard::deploy
