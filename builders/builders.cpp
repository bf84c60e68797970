/*
 * Works out what a bundle needs, finds an environment for it, runs the builders that accept those
 * needs and records the outcome in the store. Builds and rebuilds take the same path:
 * mustBeBuildable, then prepare, then build, which marks the start, runs the builders in list
 * order and marks the end. The needs are merged from app mode, manifest, content defaults and
 * server configuration. A buildMarker hides which store calls record the state, and an
 * asynchronous rebuild runs the last stage on a detached thread.
 */
#include "builders/builders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "api/api_error.h"
#include "config/configuration.h"
#include "cruntime/compatible.h"
#include "launcher/errors.h"
#include "logparser/logparser.h"
#include "store/apps.h"
#include "store/bundles.h"
#include "store/instrumentation.h"
#include "store/users.h"
#include "util/fmt.h"

namespace halyard::builders {

namespace apptypes = worker::apptypes;

const Error UnsupportedAppModeErr = errors::New("Unsupported App Mode.");
const Error NoBundleToRebuildErr = errors::New("No bundle to rebuild.");
const Error RNotAttachedErr = errors::New(
    "The Scrivel document requires a server but does not use an executable engine. Consider including some "
    "executable code, specifying an engine, or removing the server configuration.");

// Wraps the parsed log error as an ordinary Error, so it can pass through a builder's Status;
// buildWith finds it again with errors::As and writes its details to the build log.
Error NewLoggedBuildError(logparser::LoggedError e) {
  return Error(std::make_shared<LoggedBuildError>(std::move(e)));
}

BuildMetadata::BuildMetadata(int64_t appId_, std::string appGuid_, apptypes::AppMode appMode_,
                             store::UserRecord owner_, bool createContainer_,
                             std::optional<store::GUID> defaultEnvIdentifier_,
                             std::optional<std::string> defaultImageName_, std::optional<bool> defaultEnvManagementR_,
                             std::optional<bool> defaultEnvManagementPy_)
    : appId(appId_),
      appGuid(std::move(appGuid_)),
      appMode(appMode_),
      owner(std::move(owner_)),
      createContainer(createContainer_),
      defaultEnvIdentifier(defaultEnvIdentifier_),
      defaultImageName(std::move(defaultImageName_)),
      defaultEnvManagementR(defaultEnvManagementR_),
      defaultEnvManagementPy(defaultEnvManagementPy_) {}

// A setting that is not Valid becomes nullopt and not false, because needsManagement must tell "no
// preference" from "do not manage". The container flag is fixed to false, so metadata made here
// never asks for a container.
BuildMetadata BuildMetadataFromApp(const store::AppRecord& app, const store::UserRecord& owner) {
  BuildMetadata m(app.Id, app.Guid.String(), app.AppMode, owner, false,
                  app.DefaultEnvironmentGuid.Valid ? std::optional(app.DefaultEnvironmentGuid.GUID) : std::nullopt,
                  app.DefaultImageName.Valid ? std::optional(app.DefaultImageName.String) : std::nullopt,
                  app.DefaultREnvironmentManagement.Valid ? std::optional(app.DefaultREnvironmentManagement.Bool)
                                                          : std::nullopt,
                  app.DefaultPyEnvironmentManagement.Valid ? std::optional(app.DefaultPyEnvironmentManagement.Bool)
                                                           : std::nullopt);
  m.SetTraceCollectionEnabled(app.TraceCollectionEnabled);
  return m;
}

// ---- requirements

namespace {

// The launcher counts as off-host only with its Kubernetes flag set as well; Kubernetes.Enabled is
// enough by itself.
bool offHost(const config::Configuration& cfg) {
  return (cfg.Launcher.Enabled && cfg.Launcher.Kubernetes) || cfg.Kubernetes.Enabled;
}

// whenNamed means that Python is needed only if the manifest has a Python section by HasPython().
enum class usesPython { no, whenNamed, yes };

// With rWithKnitr the mode alone does not settle the need for R; needsRRuntime then asks the
// manifest. In that case r is false and is not looked at.
struct modeRuntimes {
  bool r;
  bool rWithKnitr;
  usesPython python;
};

// A mode in none of the lists gets neither R nor Python, so a new mode that needs one must be
// added here or it will be built without that constraint.
modeRuntimes runtimesOf(apptypes::AppMode mode) {
  using M = apptypes::AppMode;
  if (mode == M::Brisca || mode == M::XdmBrisca || mode == M::XdmStatic || mode == M::API) {
    return {true, false, usesPython::whenNamed};
  }
  if (mode == M::ScrivelBrisca || mode == M::ScrivelStatic) return {false, true, usesPython::whenNamed};
  for (M m : {M::JupyterStatic, M::PythonAPI, M::PythonDash, M::PythonStreamlit, M::PythonBokeh, M::PythonFastAPI,
              M::PythonBrisca, M::JupyterVoila, M::PythonGradio, M::PythonPanel}) {
    if (mode == m) return {false, false, usesPython::yes};
  }
  return {false, false, usesPython::no};
}

// Decides whether packages are installed, asking the manifest first, then the content's default,
// then the server. The first two count only where the server permits them; a request that is not
// permitted is logged and passed over. Example: the manifest says yes but manifest selection is
// off, and the content says no with content selection on, so the result is no.
bool needsManagement(const config::Configuration& cfg, job::jogger::SimpleLogger& log, const char* lang,
                     const manifest::NullBool& fromManifest, const std::optional<bool>& fromContent, bool server) {
  if (fromManifest.Valid) {
    if (cfg.Applications.ManifestEnvironmentManagementSelection) {
      log.Infof(fromManifest.Value ? "The manifest.json requests %s package installation."
                                  : "The manifest.json requests no %s package installation.",
                lang);
      return fromManifest.Value;
    }
    log.Infof(
        "The manifest.json %s environment management request is ignored because configuration by the manifest is "
        "prohibited by the server.",
        lang);
  }
  if (fromContent) {
    if (cfg.Applications.DefaultEnvironmentManagementSelection) {
      log.Infof(*fromContent ? "The content defaults request %s package installation."
                             : "The content defaults request no %s package installation.",
                lang);
      return *fromContent;
    }
    log.Infof(
        "The content defaults %s environment management request is ignored because configuration by content is "
        "prohibited by the server.",
        lang);
  }
  // Reached when neither of the two higher sources decided. Only a negative server setting is
  // logged; a positive one is returned without a line.
  if (!server) log.Infof("The server configuration requests no %s package installation.", lang);
  return server;
}

// Turns the status and constraint pair into one Result, so that callers can leave early through
// HY_TRY_ASSIGN.
Result<versioning::VersionConstraint> constraint(std::string_view version, std::string_view requires_) {
  auto c = versioning::NewVersionConstraint(version, requires_);
  if (!c.status) return Unexpected(c.status.error());
  return c.constraint;
}

}  // namespace

// For the Scrivel modes the manifest decides. A ScrivelBrisca document without R code is an error,
// as it asks for a server that nothing would run, while a ScrivelStatic one simply needs no R.
Result<bool> needsRRuntime(const BuildMetadata& meta, const manifest::Manifest& m) {
  auto rt = runtimesOf(meta.appMode);
  if (!rt.rWithKnitr) return rt.r;
  const bool knitr = m.ScrivelNeedsR();
  if (meta.appMode == apptypes::AppMode::ScrivelBrisca && !knitr) return Unexpected(RNotAttachedErr);
  return knitr;
}

// Returns an environment identifier or an image name, never both; both are empty if nothing was
// requested. The order is manifest environment, manifest image, default environment, default
// image. So a permitted manifest image "img" beats a default environment, and the result is {"",
// "img"}. Requests that lose to another of the same source, or that the server prohibits, are
// logged as ignored.
std::pair<std::string, std::string> resolveTargetEnvironment(const config::Configuration& cfg,
                                                             job::jogger::SimpleLogger& log,
                                                             const BuildMetadata& meta, const manifest::Manifest& m) {
  std::string defaultId, defaultImage, manifestId, manifestImage;
  if (meta.defaultEnvIdentifier) {
    defaultId = meta.defaultEnvIdentifier->String();
    log.Infof("The content requested a default environment %s.", defaultId);
  }
  if (meta.defaultImageName && !meta.defaultImageName->empty()) {
    if (!defaultId.empty()) {
      log.Infof("The content requested default image %s is ignored because the content also requested default "
                "environment: %s.",
                *meta.defaultImageName, defaultId);
    } else {
      log.Infof("The content requested a default image %s.", *meta.defaultImageName);
      defaultImage = *meta.defaultImageName;
    }
  }
  const bool allowed = cfg.Applications.ManifestEnvironmentSelectionEnabled;
  if (!m.Environment.Identifier.empty()) {
    if (allowed) {
      log.Infof("The manifest.json requested environment %s.", m.Environment.Identifier);
      manifestId = m.Environment.Identifier;
    } else {
      log.Infof("The manifest.json requested environment %s is ignored because manifest environment selection is "
                "prohibited by the server.",
                m.Environment.Identifier);
    }
  }
  if (!m.Environment.Image.empty()) {
    // manifestId is filled only when the server permits the selection, so a prohibited environment
    // does not hide the image; the image then gets its own message about the prohibition.
    if (!manifestId.empty()) {
      log.Infof("The manifest.json requested image %s is ignored because the manifest also requested environment %s.",
                m.Environment.Image, manifestId);
    } else if (allowed) {
      log.Infof("The manifest.json requested image %s.", m.Environment.Image);
      manifestImage = m.Environment.Image;
    } else {
      log.Infof("The manifest.json requested image %s is ignored because manifest image selection is prohibited by "
                "the server.",
                m.Environment.Image);
    }
  }
  if (!manifestId.empty()) return {manifestId, ""};
  if (!manifestImage.empty()) return {"", manifestImage};
  if (!defaultId.empty()) return {defaultId, ""};
  return {"", defaultImage};
}

// Builds the whole set of needs or returns the first error. The choices made along the way are
// written to log, so calling this twice with the same logger would repeat those lines; prepare
// avoids that with a logger of its own.
Result<Requirements> requirementsFor(const config::Configuration& cfg, job::jogger::SimpleLogger& log,
                                     const job::runners::Config& runnerCtx, const BuildMetadata& meta,
                                     const manifest::Manifest& m) {
  Requirements req;
  auto& env = req.EnvironmentRequirements;
  HY_TRY_ASSIGN(bool needsR, needsRRuntime(meta, m));
  if (needsR) {
    HY_TRY_ASSIGN(env.RVersionConstraint, constraint(m.Platform, m.Environment.R.Requires));
    req.REnvironmentManagement = needsManagement(cfg, log, "R", m.Environment.EnvironmentManagement.R,
                                                 meta.defaultEnvManagementR, cfg.R.EnvironmentManagement);
  }
  auto rt = runtimesOf(meta.appMode);
  // For modes such as API or ScrivelStatic Python is optional. When the manifest names none, the
  // constraint keeps its default and package management for Python is not considered.
  if (rt.python == usesPython::yes || (rt.python == usesPython::whenNamed && m.HasPython())) {
    HY_TRY_ASSIGN(env.PythonVersionConstraint, constraint(m.Python.Version, m.Environment.Python.Requires));
    req.PythonEnvironmentManagement =
        needsManagement(cfg, log, "Python", m.Environment.EnvironmentManagement.Python, meta.defaultEnvManagementPy,
                        cfg.Python.EnvironmentManagement);
  }
  // Set whatever the mode is; the code further on asks Required() to learn whether Scrivel is
  // needed at all.
  HY_TRY_ASSIGN(env.ScrivelVersionConstraint, constraint(m.Scrivel.Version, m.Environment.Scrivel.Requires));
  if (meta.appMode == apptypes::AppMode::TensorFlowSavedModel) {
    // The version is fixed here and not read from the manifest, so that this mode carries a
    // TensorFlow constraint for validateRequirements and AcceptsTensorFlow to see.
    HY_TRY_ASSIGN(env.TensorFlowVersionConstraint, constraint("2.999.999", ""));
  }
  // Refusing here keeps a container request from quietly turning into a build on the host.
  if (meta.createContainer && !offHost(cfg)) {
    return Unexpected(errors::New("containerization was requested but off-host execution is not enabled"));
  }
  std::tie(env.Identifier, env.ImageName) = resolveTargetEnvironment(cfg, log, meta, m);
  env.ClusterName = runnerCtx.Cluster();
  env.AppMode = meta.appMode.String();
  req.CreateContainer = meta.createContainer;
  return req;
}

// Rejects needs for a runtime that is switched off before an environment is searched for, so the
// message names the disabled runtime. The first one that fails is reported.
Status validateRequirements(const config::Configuration& cfg, const Requirements& req) {
  const auto& e = req.EnvironmentRequirements;
  if (e.RVersionConstraint.Required() && !cfg.R.Enabled) {
    return Unexpected(errors::New("no compatible environment because R is disabled"));
  }
  if (e.PythonVersionConstraint.Required() && !cfg.Python.Enabled) {
    return Unexpected(errors::New("no compatible environment because Python is disabled"));
  }
  if (e.ScrivelVersionConstraint.Required() && !cfg.Scrivel.Enabled) {
    return Unexpected(errors::New("no compatible environment because Scrivel is disabled"));
  }
  if (e.TensorFlowVersionConstraint.Required() && !cfg.TensorFlow.Enabled) {
    return Unexpected(errors::New("no compatible environment because TensorFlow is disabled"));
  }
  return {};
}

// ---- builders that are not part of this server

bool AcceptsRRestore(const Requirements& r) {
  // This test and AcceptsRNoOp differ only in the package management flag, so one set of
  // requirements never satisfies both. Container requests are left to the buildpack test, which
  // would otherwise run beside the host builders.
  return r.EnvironmentRequirements.RVersionConstraint.Required() && r.REnvironmentManagement && !r.CreateContainer;
}
bool AcceptsRNoOp(const Requirements& r) {
  return r.EnvironmentRequirements.RVersionConstraint.Required() && !r.REnvironmentManagement && !r.CreateContainer;
}
bool AcceptsScrivel(const Requirements& r) {
  return r.EnvironmentRequirements.ScrivelVersionConstraint.Required() && !r.CreateContainer;
}
bool AcceptsTensorFlow(const Requirements& r) {
  return r.EnvironmentRequirements.TensorFlowVersionConstraint.Required() && !r.CreateContainer;
}
bool AcceptsBuildpack(const Requirements& r) { return r.CreateContainer; }

namespace {

// Takes the place of a builder that was not supplied. It still accepts the content it is
// responsible for, so the build starts and fails with a message naming the kind; without it the
// content could look unsupported or pass with a step left out.
class inactiveBuilder final : public Builder {
 public:
  inactiveBuilder(std::string kind, std::function<bool(const Requirements&)> accepts)
      : kind_(std::move(kind)), accepts_(std::move(accepts)) {}
  Status Build(JobLog, const cruntime::CompatibleEnvironment&, const BuildMetadata&, store::BundleRecord,
               const manifest::Manifest&, bool, const std::vector<std::string>&) override {
    // Skipping would record a bundle as built without its restore.
    return Unexpected(errors::New(Sprintf("Building %s content is not included in this build", kind_)));
  }
  bool Buildable(const Requirements& req) const override { return accepts_(req); }

 private:
  std::string kind_;
  std::function<bool(const Requirements&)> accepts_;
};

}  // namespace

std::shared_ptr<Builder> NewInactiveBuilder(std::string kind, std::function<bool(const Requirements&)> accepts) {
  return std::make_shared<inactiveBuilder>(std::move(kind), std::move(accepts));
}

// The order of the rows is the order in which accepting builders run, because BuilderList and
// buildersFor both preserve it. The two Python rows have no accept function, so their builders
// must not be null: an inactive builder made from such a row would throw std::bad_function_call
// when asked.
std::vector<BuilderRow> DefaultBuilderRows(std::shared_ptr<Builder> pythonNoOp, std::shared_ptr<Builder> python,
                                           bool containerization, std::shared_ptr<Builder> rNoOp,
                                           std::shared_ptr<Builder> r, std::shared_ptr<Builder> scrivel,
                                           std::shared_ptr<Builder> tensorflow, std::shared_ptr<Builder> buildpack) {
  std::vector<BuilderRow> rows = {
      {"R no-op", std::move(rNoOp), "R", AcceptsRNoOp},
      {"Python no-op", std::move(pythonNoOp), "", nullptr},
      {"R package restore", std::move(r), "R", AcceptsRRestore},
      {"Python environment", std::move(python), "", nullptr},
      {"Scrivel", std::move(scrivel), "Scrivel", AcceptsScrivel},
      {"TensorFlow", std::move(tensorflow), "TensorFlow", AcceptsTensorFlow},
  };
  // Without containerization there is no buildpack row at all, not even an inactive one.
  if (containerization) rows.push_back({"buildpack", std::move(buildpack), "containerized", AcceptsBuildpack});
  return rows;
}

// Yields one builder per row, in row order. A row without a builder is logged and filled with an
// inactive one, so the list holds no null pointers and buildersFor can call its entries without a
// check.
std::vector<std::shared_ptr<Builder>> BuilderList(const std::vector<BuilderRow>& rows, zqlog::Logger& log) {
  std::vector<std::shared_ptr<Builder>> out;
  for (const BuilderRow& row : rows) {
    if (row.builder != nullptr) {
      out.push_back(row.builder);
      continue;
    }
    log.Infof("The %s builder is not included in this build; %s content fails to build", row.name, row.kind);
    out.push_back(NewInactiveBuilder(row.kind, row.accepts));
  }
  return out;
}

// ---- preflight marker

namespace {
constexpr const char* kPreflight = ".preflight";
std::string preflightPath(const std::string& dir) { return dir + "/" + kPreflight; }
}  // namespace

// lstat does not follow links, so a link of that name counts as a marker even if its target is
// gone. Only ENOENT means absent; other failures, such as a directory that may not be searched,
// are returned as errors and not as false.
Result<bool> HasPreflightMarker(const std::string& bundleDir) {
  struct stat st{};
  if (::lstat(preflightPath(bundleDir).c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Unexpected(errors::New(Sprintf("lstat %s: %s", preflightPath(bundleDir), std::strerror(errno))));
}

// Creates the empty marker, or truncates the one that is there, and hands it to the runtime user
// and the shared group. Calling it again is therefore harmless to an existing marker.
Status CreatePreflightMarker(const std::string& bundleDir, const job::mounts::Owners& owners) {
  const std::string path = preflightPath(bundleDir);
  // The bundle directory is writable by content: a planted link or special
  // file must not become root's target.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return Unexpected(errors::New(Sprintf("open %s: %s", path, std::strerror(errno))));
  struct stat st{};
  // O_NONBLOCK lets a FIFO open without waiting, so the type has to be checked afterwards. The
  // check is made on the descriptor and not on the path, which ensures that the file examined is
  // the one whose owner fchown changes.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Unexpected(errors::New(Sprintf("open %s: not a regular file", path)));
  }
  if (::fchown(fd, static_cast<uid_t>(owners.RuntimeUser.Id), static_cast<gid_t>(owners.SharedGroup.Gid)) != 0) {
    // close may overwrite errno, so the cause is saved before the descriptor is released.
    int e = errno;
    ::close(fd);
    return Unexpected(errors::New(Sprintf("lchown %s: %s", path, std::strerror(e))));
  }
  if (::close(fd) != 0) return Unexpected(errors::New(Sprintf("close %s: %s", path, std::strerror(errno))));
  return {};
}

// A marker that is already gone counts as success, so a build can start whether or not a preflight
// took place.
Status RemovePreflightMarker(const std::string& bundleDir) {
  if (::unlink(preflightPath(bundleDir).c_str()) == 0 || errno == ENOENT) return {};
  return Unexpected(errors::New(Sprintf("remove %s: %s", preflightPath(bundleDir), std::strerror(errno))));
}

// ---- the manager

namespace {

// Records the two ends of a build. The build method calls MarkStarted first and goes on only if
// that succeeds; after that it calls MarkComplete for success and failure alike.
class buildMarker {
 public:
  virtual ~buildMarker() = default;
  virtual Status MarkComplete(const store::BuildResult& result) = 0;
  virtual Status MarkStarted() = 0;
};

// Marks by bundle and, for successful builds, also records how long they took. It holds a
// reference to the caller's bundle record, which must outlive the marker, while the metadata is
// copied.
class bundleBuildMarker final : public buildMarker {
 public:
  bundleBuildMarker(std::shared_ptr<store::Store> s, std::shared_ptr<store::InstrumentationStore> is,
                    store::BundleRecord& bundle, const BuildMetadata& meta, std::shared_ptr<zqlog::Logger> log)
      : store_(std::move(s)), istore_(std::move(is)), bundle_(bundle), meta_(meta), log_(std::move(log)) {}
  Status MarkStarted() override {
    startTime_ = std::chrono::system_clock::now();
    // The store is asked first: if it refuses, for instance because another build is running, the
    // preflight marker of that bundle is left alone.
    HY_TRY(store::MarkBundleBuildStarted(*store_, bundle_.Id));
    return RemovePreflightMarker(bundle_.DirPath());
  }
  Status MarkComplete(const store::BuildResult& result) override {
    HY_TRY(store::MarkBundleBuildComplete(*store_, bundle_.Id, result));
    // The result is already stored at this point. A failed build, or one without a start time,
    // ends here and gets no duration and no metric.
    if (result.BuildStatus != store::BuildStatus::BuildStatusComplete || !startTime_) return {};
    auto log = log_->WithFields({{"content_id", meta_.AppId()}, {"content_guid", meta_.AppGuid()},
                                 {"bundle_id", bundle_.Id.Int64()}});
    Duration took(std::chrono::system_clock::now() - *startTime_);
    log->Infof("bundleBuildMarker: bundle build completed in %s", DurationString(took));
    if (istore_ == nullptr) return {};
    // A metric that cannot be written is only logged, because the build has been recorded as
    // complete and must not be reported as failed for this.
    if (auto st = store::RecordBundleBuildMetric(*istore_, bundle_.Id, bundle_.AppId,
                                                 store::GUIDFromStringOrNil(meta_.AppGuid()),
                                                 meta_.AppMode().Number(), bundle_.CreatedTime, *startTime_, took);
        !st) {
      log->Errorf("Failed to record bundle build metrics: %s", st.error().Message());
    } else {
      log->Debugf("bundleBuildMarker: recorded build metric for bundle %d duration=%s", bundle_.Id.Int64(),
                  DurationString(took));
    }
    return {};
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<store::InstrumentationStore> istore_;
  store::BundleRecord& bundle_;
  BuildMetadata meta_;
  std::shared_ptr<zqlog::Logger> log_;
  std::optional<std::chrono::system_clock::time_point> startTime_;
};

// Marks by app and bundle identifier together, as the rebuild paths do. It copies everything it
// needs and so, unlike bundleBuildMarker, does not depend on the caller's record; it writes no
// metrics.
class appBuildMarker final : public buildMarker {
 public:
  appBuildMarker(std::shared_ptr<store::Store> s, int64_t appId, store::storetypes::BundleId bundleId,
                 std::string bundleDir)
      : store_(std::move(s)), appId_(appId), bundleId_(bundleId), bundleDir_(std::move(bundleDir)) {}
  Status MarkStarted() override {
    HY_TRY(store::MarkAppBundleBuildStarted(*store_, appId_, bundleId_));
    return RemovePreflightMarker(bundleDir_);
  }
  Status MarkComplete(const store::BuildResult& result) override {
    return store::MarkAppBundleBuildComplete(*store_, appId_, bundleId_, result);
  }

 private:
  std::shared_ptr<store::Store> store_;
  int64_t appId_;
  store::storetypes::BundleId bundleId_;
  std::string bundleDir_;
};

// Brings the record in memory to the same values that MarkComplete stores. A field added to the
// build result must be copied here too, or the caller's record will lack it.
void setResult(store::BundleRecord& b, const store::BuildResult& r) {
  b.BuildStatus = r.BuildStatus;
  b.ClusterName = r.ClusterName;
  b.EnvironmentGuid = r.EnvironmentGuid;
  b.ImageName = r.ImageName;
  b.IsContainer = r.IsContainer;
  b.RVersion = r.RVersion;
  b.PyVersion = r.PyVersion;
  b.ScrivelVersion = r.ScrivelVersion;
  b.REnvironmentManagement = r.REnvironmentManagement;
  b.PyEnvironmentManagement = r.PyEnvironmentManagement;
}

std::string dotted(const versioning::InstallationPtr& in) {
  auto v = in->Version();
  return Sprintf("%d.%d.%d", v.Major(), v.Minor(), v.Patch());
}

// Recognises the store's refusal by API code 18, which the build method turns into the "already
// in-flight" message. An error that holds no ApiError is not taken for one.
bool isInFlight(const Error& err) {
  const auto* api = errors::As<api::ApiError>(err);
  return api != nullptr && api->Code == 18;
}

class nullSink final : public job::jogger::ListeningLogger {
 public:
  std::shared_ptr<ListeningLogger> WithFields(const zqlog::Fields&) override { return std::make_shared<nullSink>(); }
  void Logv(zqlog::Level, std::string_view, std::span<const Value>) override {}
  void LogvCtx(const Context&, zqlog::Level, std::string_view, std::span<const Value>) override {}
};

// Must be owned by a shared_ptr, as NewBuildManager arranges, because the asynchronous rebuild
// calls shared_from_this().
class defaultBuildManager final : public BuildManager, public std::enable_shared_from_this<defaultBuildManager> {
 public:
  explicit defaultBuildManager(BuildManagerDeps d) : d_(std::move(d)) {}

  // Contradictory needs, such as a container without off-host execution, come back as an error;
  // false means only that no builder accepts the needs. The choices of environment and package
  // management are logged to lgr here.
  Result<bool> Buildable(JobLog lgr, const BuildMetadata& meta, const manifest::Manifest& m) override {
    HY_TRY_ASSIGN(auto req, requirementsFor(*config::Config(), *lgr, *d_.runnerCtx, meta, m));
    return !buildersFor(req).empty();
  }

  Status Build(JobLog lgr, const BuildMetadata& meta, const manifest::Manifest& m,
               store::BundleRecord& bundle) override {
    HY_TRY(mustBeBuildable(lgr, meta, m));
    // Done before the marker exists, so content without a fitting environment fails while the
    // store still shows the earlier build state. The bundle passed in by the caller is updated
    // later, during the build.
    HY_TRY_ASSIGN(auto prepared, prepare(lgr, meta, m));
    bundleBuildMarker marker(d_.cstore, d_.istore, bundle, meta, d_.serviceLog);
    return build(lgr, meta, bundle, m, prepared.first, prepared.second, marker, false);
  }

  Status Rebuild(JobLog lgr, const BuildMetadata& meta, const manifest::Manifest& m) override {
    return rebuild(std::move(lgr), meta, m, false);
  }

  // No caller waits for the output, so a new logger sends it to the service log and, when a
  // content logger is available, there as well. Errors found before the thread starts are
  // returned; later ones appear only in the logs and the stored state.
  Status AsyncRebuild(const BuildMetadata& meta, const manifest::Manifest& m) override {
    auto log = d_.serviceLog->WithFields({{"content_id", meta.AppId()}, {"content_guid", meta.AppGuid()}});
    auto lgr = job::jogger::NewLogger();
    lgr->AddListener(job::jogger::NewListener(job::jogger::NewWrappedLogger(log), {"system"}));
    auto cfg = config::Config();
    if (auto content = cfg->ContentLogger(d_.serviceLog, {{"content_id", meta.AppId()},
                                                          {"content_guid", meta.AppGuid()}});
        content != nullptr) {
      lgr->AddListener(job::jogger::NewStreamListeners(content));
    }
    return rebuild(lgr, meta, m, true);
  }

  // Gathers from the store and the active bundle's manifest what AsyncRebuild expects from its
  // caller. The directory is checked before the manifest is read, since an app without an active
  // bundle has none.
  Status AsyncRebuildForRegistry(int64_t appId) override {
    HY_TRY_ASSIGN(auto app, store::GetAppRecord(*d_.cstore, appId));
    HY_TRY_ASSIGN(auto owner, store::GetUserRecordByPrincipalId(*d_.cstore, app.PrincipalId));
    BuildMetadata meta = BuildMetadataFromApp(app, owner);
    auto dir = app.AppDir();
    if (!dir.Valid) return Unexpected(errors::New("app has no active bundle and cannot be rebuilt"));
    HY_TRY_ASSIGN(auto m, manifest::ReadManifest(dir.String + "/manifest.json"));
    return AsyncRebuild(meta, m);
  }

 private:
  // Keeps the order of the configured list. Several builders may accept the same needs, for
  // example one for R and one for Scrivel, and then all of them run.
  std::vector<std::shared_ptr<Builder>> buildersFor(const Requirements& req) const {
    std::vector<std::shared_ptr<Builder>> out;
    for (const auto& b : d_.builders) {
      if (b->Buildable(req)) out.push_back(b);
    }
    return out;
  }

  Status mustBeBuildable(const JobLog& lgr, const BuildMetadata& meta, const manifest::Manifest& m) {
    HY_TRY_ASSIGN(bool ok, Buildable(lgr, meta, m));
    if (!ok) return Unexpected(UnsupportedAppModeErr);
    return {};
  }

  // Requirements and environment, once the bundle is known to be buildable.
  Result<std::pair<Requirements, cruntime::CompatibleEnvironment>> prepare(const JobLog& lgr,
                                                                          const BuildMetadata& meta,
                                                                          const manifest::Manifest& m) {
    auto cfg = config::Config();
    // The needs were already computed and logged by mustBeBuildable. This second pass writes to a
    // logger without listeners, so the user does not read the same lines twice.
    auto quiet = job::jogger::NewLogger();
    auto req = requirementsFor(*cfg, *quiet, *d_.runnerCtx, meta, m);
    // An error from requirementsFor and one from the validation are folded into one status, so
    // both are logged and wrapped in the same way.
    Status valid = req ? validateRequirements(*cfg, *req) : Status(Unexpected(req.error()));
    if (!valid) {
      lgr->Errorf("Content cannot be built: %s", valid.error().Message());
      return Unexpected(Errorf("Cannot find compatible environment: %w", valid.error()));
    }
    auto compatible = cruntime::FindCompatible(*lgr, *d_.environments, meta.owner, req->EnvironmentRequirements);
    if (!compatible) {
      lgr->Errorf("Cannot find compatible environment: %s", compatible.error().Message());
      return Unexpected(Errorf("Cannot find compatible environment: %w", compatible.error()));
    }
    lgr->Infof("Bundle created with %s is compatible with environment %s ", req->Details(), compatible->Details());
    return std::pair{*req, *compatible};
  }

  // Rebuilds the app's active bundle, so an app without one is refused. The checks and the
  // environment search run on the caller's thread even when async is set; only the build itself
  // moves to another thread.
  Status rebuild(JobLog lgr, const BuildMetadata& meta, const manifest::Manifest& m, bool async) {
    HY_TRY(mustBeBuildable(lgr, meta, m));
    HY_TRY_ASSIGN(auto app, store::GetAppRecord(*d_.cstore, meta.AppId()));
    if (!app.BundleId.Valid) return Unexpected(NoBundleToRebuildErr);
    HY_TRY_ASSIGN(auto bundle, store::GetBundle(*d_.cstore, store::storetypes::BundleId(app.BundleId.Int64)));
    HY_TRY_ASSIGN(auto prepared, prepare(lgr, meta, m));
    if (!async) {
      appBuildMarker marker(d_.cstore, meta.AppId(), bundle.Id, bundle.DirPath());
      return build(lgr, meta, bundle, m, prepared.first, prepared.second, marker, true);
    }
    // Holding self keeps the manager alive until the detached thread ends. The other values are
    // captured by copy, since the caller's references may be gone by then, and the lambda is
    // mutable because the build writes to its copy of the bundle.
    auto self = shared_from_this();
    std::thread([self, lgr, meta, m, bundle, prepared]() mutable {
      // Created inside the thread so that it lives as long as the build that uses it.
      appBuildMarker marker(self->d_.cstore, meta.AppId(), bundle.Id, bundle.DirPath());
      (void)self->build(lgr, meta, bundle, m, prepared.first, prepared.second, marker, true);
    }).detach();
    return {};
  }

  // Runs the builders between the two calls of the marker. If the start cannot be marked, nothing
  // is built and the record is untouched. From then on each way out passes through MarkComplete,
  // so the store does not keep a build that is started and never ended.
  Status build(const JobLog& lgr, const BuildMetadata& meta, store::BundleRecord& bundle,
               const manifest::Manifest& m, const Requirements& req, const cruntime::CompatibleEnvironment& compatible,
               buildMarker& marker, bool isRebuild) {
    if (auto st = marker.MarkStarted(); !st) {
      if (isInFlight(st.error())) return Unexpected(errors::New("A build for this bundle is already in-flight."));
      return st;
    }
    bundle.ResetBuildState();
    bundle.BuildStatus = store::BuildStatus::BuildStatusPending;
    if (auto st = buildWith(lgr, buildersFor(req), compatible, meta, bundle, m, isRebuild); !st) {
      lgr->Errorf("Build error: %s", st.error().Message());
      // The full error goes to the build log, while the caller receives the version made for
      // users.
      Error returned = launcher::UserFacingError(st.error());
      // A failed build is recorded with the empty status and without environment or versions,
      // which removes the pending state set above.
      bundle.ResetBuildState();
      bundle.BuildStatus = store::BuildStatus::BuildStatusEmpty;
      // If this fails too, it is only logged, and the caller still gets the error of the build,
      // which is the actual cause.
      if (auto mc = marker.MarkComplete(bundle.BuildResult()); !mc) {
        lgr->Errorf("Error encountered when attempting to mark erring build complete: %s", mc.error().Message());
      }
      return Unexpected(returned);
    }
    store::BuildResult r;
    r.BuildStatus = store::BuildStatus::BuildStatusComplete;
    const auto& env = *compatible.Environment;
    r.ClusterName = {env.Cluster(), true};
    r.IsContainer = {req.CreateContainer, true};
    // An environment without a name, or the one named "Local", gets no identifier and no image;
    // both stay unset in the result.
    if (!env.Name().empty() && env.Name() != "Local") {
      auto g = store::GUIDFromString(env.Identifier());
      // An identifier that is not a GUID, or is the nil GUID, leaves the field unset and does not
      // fail the build.
      if (g && !g->IsNil()) r.EnvironmentGuid = {*g, true};
      std::string image = env.Name();
      if (req.CreateContainer) {
        auto cfg = config::Config();
        // A container build has an image of its own, named after repository, app GUID and bundle.
        // With repository "int/apps", GUID "g1" and bundle 42 this is "int/apps:g1-42"; if the
        // internal registry is "int" and the external one "ext", the stored name becomes
        // "ext/apps:g1-42".
        image = Sprintf("%s:%s-%d", cfg->Buildpacks.ContentImageRepository, meta.AppGuid(), bundle.Id.Int64());
        const auto& internal = cfg->Buildpacks.RegistryInternal;
        const auto& external = cfg->Buildpacks.RegistryExternal;
        // The test for an empty internal name is needed because find("") matches at 0, which would
        // put the external name in front of the image.
        if (internal != external && !internal.empty()) {
          if (auto at = image.find(internal); at != std::string::npos) image.replace(at, internal.size(), external);
        }
      }
      r.ImageName = {image, true};
    }
    // The versions recorded are those of the installations found, not those asked for in the
    // manifest. A null installation means the runtime is not part of the environment, and its
    // fields stay unset.
    if (compatible.R != nullptr) {
      r.REnvironmentManagement = {req.REnvironmentManagement, true};
      r.RVersion = {dotted(compatible.R), true};
    }
    if (compatible.Python != nullptr) {
      r.PyEnvironmentManagement = {req.PythonEnvironmentManagement, true};
      r.PyVersion = {dotted(compatible.Python), true};
    }
    if (compatible.Scrivel != nullptr) r.ScrivelVersion = {dotted(compatible.Scrivel), true};
    setResult(bundle, r);
    // If the store cannot take the result, the call fails although the builders succeeded and the
    // record in memory already says complete.
    return marker.MarkComplete(r);
  }

  // Stops at the first builder that fails, so later ones do not work on an incomplete bundle. An
  // empty list counts as success, which is why mustBeBuildable has to run earlier.
  Status buildWith(const JobLog& lgr, const std::vector<std::shared_ptr<Builder>>& builders,
                   const cruntime::CompatibleEnvironment& compatible, const BuildMetadata& meta,
                   const store::BundleRecord& bundle, const manifest::Manifest& m, bool isRebuild) {
    for (const auto& b : builders) {
      if (auto st = b->Build(lgr, compatible, meta, bundle, m, isRebuild, {}); !st) {
        if (const auto* logged = errors::As<LoggedBuildError>(st.error())) logged->error.Log(*lgr);
        return st;
      }
    }
    return {};
  }

  BuildManagerDeps d_;
};

}  // namespace

std::shared_ptr<BuildManager> NewBuildManager(BuildManagerDeps deps) {
  return std::make_shared<defaultBuildManager>(std::move(deps));
}

}  // namespace halyard::builders
