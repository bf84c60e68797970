/*
 * Extracts a notebook's controls by running a Python script in a sandboxed process. The manager
 * asks an extractor for a job and blocks until it ends or runs out of time; the composite picks
 * the extractor by app mode, and the Jupyter one prepares the process, starts it and returns a job
 * handle. A detached task waits for the process, stores its error in the handle and then closes
 * the handle's channel, so the error may be read once that channel is closed. A close scope,
 * shared by reference count, holds the cleanup of the process until both the starting code and the
 * task have released it.
 */
#include "parameters/extractor.h"

#include <thread>

#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "cruntime/environments.h"
#include "job/capabilities/command.h"
#include "job/capabilities/directories.h"
#include "job/jobtag/jobtag.h"
#include "job/mounts/mounts.h"
#include "job/pyproc/pyproc.h"
#include "job/runners/errors.h"
#include "keysmith/crypt/crypter.h"
#include "manifest/manifest.h"
#include "parameters/errors.h"
#include "project/project.h"
#include "util/close_scope.h"
#include "util/detached.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "versioning/constraint.h"
#include "worker/appspec/factory.h"

namespace halyard::parameters {

namespace {

namespace cap = job::capabilities;

// Looks up the extractor by the app mode's number. A mode without an entry gives the shared
// sentinel itself, since the manager tells it apart by identity.
class compositeExtractor final : public Extractor {
 public:
  explicit compositeExtractor(std::map<int32_t, std::shared_ptr<Extractor>> extractors)
      : extractors_(std::move(extractors)) {}

  Result<std::shared_ptr<ExtractionJob>> Extract(const std::shared_ptr<job::jogger::Logger>& logger,
                                                 const store::AppRecord& content) override {
    auto it = extractors_.find(content.AppMode.Number());
    if (it == extractors_.end()) return Unexpected(ErrNotSupportedAppMode);
    return it->second->Extract(logger, content);
  }

 private:
  std::map<int32_t, std::shared_ptr<Extractor>> extractors_;
};

// Turns the job, which runs on its own, into a blocking call that ends in one status.
class extractorManager final : public deploy::ParameterExtractor {
 public:
  extractorManager(std::shared_ptr<Extractor> extractor, Duration stopGrace)
      : extractor_(std::move(extractor)), stopGrace_(stopGrace) {}

  Status Extract(const builders::JobLog& logger, const store::AppRecord& content) override {
    auto cfg = config::Config();
    // With the setting off the deployment goes on as after a successful extraction, and the
    // extractor is not called.
    if (!cfg->Server.NewParameterizationEnabled) return Ok();
    auto job = extractor_->Extract(logger, content);
    if (!job) {
      if (job.error().SameAs(ErrNotSupportedAppMode)) return Ok();
      return Unexpected(job.error());
    }
    // The script is told this limit; a script that hangs past it must not
    // hold the deployment and its job for ever.
    const Duration limit = cfg->Python.MaxEnvironmentBuildDuration.Get();
    // The end of a job is signalled by closing the channel, so every other outcome of the wait
    // counts as unfinished. A limit of zero or less skips this branch and waits without bound
    // below.
    if (limit.ns > 0 && (*job)->CloseChannel->ReceiveFor(limit).status != util::RecvStatus::kClosed) {
      stop(**job);
      return Unexpected(errors::New(Sprintf(
          "The parameter extraction did not finish within Python.MaxEnvironmentBuildDuration (%s) and was stopped",
          DurationString(limit))));
    }
    if (limit.ns <= 0) (*job)->CloseChannel->Receive(Context::Background());
    // Read only after the channel has closed, because the job's task sets the error just before
    // that.
    if ((*job)->Error) return Unexpected(*(*job)->Error);
    return Ok();
  }

 private:
  // Stops the job, kills it when it is still there after the grace, and
  // waits a while for the killed job's end.
  void stop(ExtractionJob& job) const {
    // Either function may be empty, so each is checked before the call. The waits here are
    // bounded: with a grace of 10 seconds they take at most 70 together, and the caller then
    // returns its error even if the job is still there.
    if (job.Stop) job.Stop();
    if (job.CloseChannel->ReceiveFor(stopGrace_).status == util::RecvStatus::kClosed) return;
    if (job.Kill) job.Kill();
    job.CloseChannel->ReceiveFor(Duration(std::chrono::seconds(60)));
  }

  std::shared_ptr<Extractor> extractor_;
  Duration stopGrace_;
};

// Releases the starting sequence's reference however it ends.
struct scopeReleaser {
  std::shared_ptr<util::CloseScope> scope;
  ~scopeReleaser() { scope->Release(); }
};

// Borrowed pointers into the caller's variables; they have to stay valid for the whole of
// CreateProcess, which reads both without a null check.
struct processInput {
  const manifest::Manifest* manifest = nullptr;
  const worker::appspec::RoutingAppSpec* spec = nullptr;
  std::string bundleDir;
};

class jupyterExtractor final : public Extractor {
 public:
  explicit jupyterExtractor(JupyterExtractorDeps deps) : d_(std::move(deps)) {}

  Result<std::shared_ptr<ExtractionJob>> Extract(const std::shared_ptr<job::jogger::Logger>& logger,
                                                 const store::AppRecord& content) override {
    auto spec = d_.asFactory->NewRoutingAppSpecForUser(content, 0);
    if (!spec) return Unexpected(Errorf("AppSec not found: %w", spec.error()));
    return extract(logger, *spec);
  }

  Result<std::shared_ptr<job::sandboxed_proc::Proc>> CreateProcess(job::jogger::Logger& logger,
                                                                  const config::Configuration& cfg,
                                                                  const cruntime::Environment& environment,
                                                                  const std::string& supervisor,
                                                                  const keysmith::crypt::EnvMap& env,
                                                                  const processInput& in) const;

 private:
  Result<std::shared_ptr<ExtractionJob>> extract(const std::shared_ptr<job::jogger::Logger>& logger,
                                                 const worker::appspec::RoutingAppSpec& spec) const;

  JupyterExtractorDeps d_;
};

Result<std::shared_ptr<ExtractionJob>> jupyterExtractor::extract(const std::shared_ptr<job::jogger::Logger>& logger,
                                                                 const worker::appspec::RoutingAppSpec& spec) const {
  keysmith::crypt::EnvMap env;
  auto cfg = config::Config();
  // The logger is captured by value because the scope outlives this call through the detached task
  // and may still have something to report.
  auto scope = util::NewCloseScope([logger](std::string_view format, std::span<const Value> args) {
    logger->Errorf("%s", VSprintf(format, args));
  });
  scopeReleaser release{scope};
  job::jogger::SimpleLogger& log = *logger;

  // Checked before the manifest is read, so that a missing bundle is reported as such and not as
  // an unreadable file.
  HY_TRY(cap::BundleDirExists(log, spec.AppDir));
  HY_TRY_ASSIGN(manifest::Manifest m, manifest::ReadManifest(spec.AppDir + "/manifest.json"));
  if (cfg->Applications.DefaultServerEnv) {
    // The environment takes this address only in encrypted form, so without a key the job is
    // refused instead of being started without the variable.
    if (cfg->Crypter() == nullptr) return Unexpected(errors::New("no server key to seal HALYARD_SERVER"));
    HY_TRY(keysmith::crypt::ExtendEncryptedEnv(*cfg->Crypter(), env, {{"HALYARD_SERVER", cfg->Server.EnvAddress}},
                                               false));
  }
  // Always the host's own installations, whatever the content itself uses.
  cap::ClusterHelper cluster;
  HY_TRY(cluster.Setup(log, *d_.environments, "Local", "Local", "Local"));
  const std::string supervisor = cluster.Environment()->Supervisor();
  HY_TRY_ASSIGN(std::shared_ptr<job::sandboxed_proc::Proc> proc,
                CreateProcess(*logger, *cfg, *cluster.Environment(), supervisor, env, {&m, &spec, spec.AppDir}));
  // Given to the scope as soon as it exists, so that a failure in one of the steps up to the start
  // closes the process through the releaser.
  scope->Add({job::sandboxed_proc::NewProcCloser(proc)});

  // One writer for each stream, so the job log can tell the script's output from its errors.
  auto stdoutWriter = job::jogger::NewLoggerWriter(logger, job::jogger::SourceStdout);
  auto stderrWriter = job::jogger::NewLoggerWriter(logger, job::jogger::SourceStderr);
  HY_TRY(proc->SetStdout(stdoutWriter));
  HY_TRY(proc->SetStderr(stderrWriter));
  const nlohmann::json state = {{"app_dir", spec.AppDir}};
  logger->Infof("Staring parameters extraction process");
  HY_TRY(proc->Start(Context::Background(), job::jobtag::Tag(job::jobtag::CtrlExtraction), state, {}));

  // A second reference, for the detached task. It must be taken before this function returns: the
  // releaser then drops the first, and without another one the running process would be closed.
  scope->Acquire();
  auto handle = std::make_shared<ExtractionJob>();
  // Weak, so that a handle kept after the end does not keep the process alive. The detached task
  // holds the strong reference meanwhile; once the process is gone, Stop and Kill do nothing.
  std::weak_ptr<job::sandboxed_proc::Proc> weak = proc;
  handle->Stop = [weak, logger] {
    if (auto p = weak.lock()) {
      // A failed stop is only logged. The manager notices it because the channel stays open, and
      // goes on to Kill.
      if (Status st = p->Stop(); !st) logger->Errorf("Error stopping parameters extraction: %s", st.error().Message());
    }
  };
  handle->Kill = [weak, logger] {
    if (auto p = weak.lock()) {
      if (Status st = p->Kill(); !st) logger->Errorf("Error killing parameters extraction: %s", st.error().Message());
    }
  };
  // Captures shared pointers by value, since this function may have returned long before the
  // process ends.
  util::Detach([proc, handle, scope, logger, stdoutWriter, stderrWriter] {
    proc->CloseChannel()->Receive(Context::Background());
    // Only after the process has ended, as its output goes through these writers until then. A
    // failure to close is logged and does not become the job's error.
    if (Status st = stdoutWriter->Close(); !st) logger->Errorf("Error closing stdout: %s", st.error().Message());
    if (Status st = stderrWriter->Close(); !st) logger->Errorf("Error closing stderr: %s", st.error().Message());
    logger->Infof("Finished parameters extraction process");
    // Must come before the channel is closed: in the other order a waiter could wake, find no
    // error and report a failed extraction as a success.
    handle->Error = proc->Error();
    // Released ahead of the channel, so this reference no longer holds back the cleanup when a
    // waiter wakes.
    scope->Release();
    handle->CloseChannel->Close();
  });
  return handle;
}

// Prepares the process completely but does not start it: installation, owners, job directory,
// mounts, then the script with its input. The log writers are left to the caller, which attaches
// them before the start.
Result<std::shared_ptr<job::sandboxed_proc::Proc>> jupyterExtractor::CreateProcess(
    job::jogger::Logger& logger, const config::Configuration& cfg, const cruntime::Environment& environment,
    const std::string& supervisor, const keysmith::crypt::EnvMap& env, const processInput& in) const {
  const auto& spec = *in.spec;
  const auto& m = *in.manifest;
  auto installations = environment.Python();
  auto install = installations->Get(spec.PyVersion);
  if (!install) {
    logger.Errorf("Unable to locate a Python installation: %s", install.error().Message());
    // With no installation for the recorded version, the manifest's constraint decides which
    // failure to give. Say 3.11.2 is recorded and not found while the host has 3.11.9: a
    // constraint that admits 3.11.9 gives the rebuild error, and one that matches nothing, or
    // cannot be read, gives a user error.
    auto constraint = versioning::NewVersionConstraint(m.Python.Version, m.Environment.Python.Requires);
    if (!constraint.status) return Unexpected(job::runners::NewPrestartUserError(-1, constraint.status.error()));
    auto matched = installations->Match(constraint.constraint);
    if (matched) return Unexpected(cerrors::NewRebuildError(cerrors::RuntimeKind::Python));
    return Unexpected(job::runners::NewPrestartUserError(-1, matched.error()));
  }
  logger.Infof("Creating parameters extraction process");
  // The owners come first, because the job directory is set up for them and the process runs under
  // their process user.
  HY_TRY_ASSIGN(job::mounts::Owners owners,
                d_.ownersService->NewOwnersForRuntime(spec.Id, spec.ContentRunAs, spec.EffectiveRunAs));
  const cap::Directories dirs = cap::LocalDirectories();
  cap::JobDirHelper jobDir;
  HY_TRY(jobDir.Setup(spec.Id, owners, dirs, nullptr));

  std::shared_ptr<job::sandboxed_proc::Proc> proc = d_.pyprocf->NewPyProc(
      {"", spec.Id, spec.BundleId, store::storetypes::VariantId(0)}, *install, supervisor,
      {owners.ProcessUser.Name, false, cfg.Applications.SandboxUserNamespace,
       job::sandboxed_proc::SessionProfile::Standard},
      0, jobDir.Key(), store::storetypes::JobSecret(""), jobDir.LocalDir(), jobDir.ContainerDir(), env, {});
  // Until it is handed back, a failure closes it here.
  struct closeOnFailure {
    // A reference of its own; a null one means that there is nothing left to close.
    std::shared_ptr<job::sandboxed_proc::Proc> proc;
    ~closeOnFailure() {
      if (proc != nullptr) proc->Close();
    }
  } guard{proc};
  auto& mounts = proc->Mounts();
  HY_TRY(job::mounts::MountJobLogs(jobDir.LocalDir(), jobDir.ContainerDir(), mounts));
  HY_TRY(job::mounts::MountPythonEnvironmentCacheDir(cfg, dirs.Local->PythonEnvironmentCacheDir(), mounts));
  // The entry point is the notebook handed to the script, so an empty one is refused as a user
  // error before the start.
  if (m.Metadata.EntryPoint.empty()) {
    return Unexpected(job::runners::NewPrestartUserError(-1, errors::New("Missing entrypoint in manifest")));
  }
  HY_TRY(job::mounts::MountOutput(cfg, in.bundleDir, mounts));
  // Comes after the last mount is added and before a path is resolved through the mounts below.
  HY_TRY(proc->FinalizeMounts());

  ExtractJupyterParamsInput input;
  input.HalyardDir = project::Path("");
  input.PyVersion = (*install)->Version().String();
  input.JupyterFile = m.Metadata.EntryPoint;
  // The bundle directory under the path that the mounts give it, which is where the script is told
  // to put its output.
  input.OutputDir = mounts.Resolve(in.bundleDir);
  input.Version = project::Version();
  // Nanoseconds to whole seconds, cut toward zero: 90 minutes become 5400, and half a second
  // becomes 0.
  input.MaxEnvironmentBuildDuration = cfg.Python.MaxEnvironmentBuildDuration.Get().ns / 1'000'000'000;
  logger.Infof("Sending data to extract parameters. Data: %s", input.String());
  HY_TRY(proc->SetExecutionParameters(project::Path("python/extract_jupyter_controls.py"), in.bundleDir,
                                      input.JSON()));
  // Disarms the guard, which would otherwise close the process on this return. From here on the
  // caller has to close it.
  guard.proc = nullptr;
  return proc;
}

}  // namespace

std::string ExtractJupyterParamsInput::JSON() const {
  // The script receives these key names, so renaming one means changing the script as well. The
  // ordered type keeps them in this order, where the plain one would sort them.
  nlohmann::ordered_json j = {{"HalyardDir", HalyardDir},   {"PyVersion", PyVersion},
                              {"JupyterFile", JupyterFile}, {"OutputDir", OutputDir},
                              {"Version", Version},         {"MaxEnvironmentBuildDuration", MaxEnvironmentBuildDuration}};
  return util::MarshalJSON(j);
}

// A readable form for the job log; the script itself gets the JSON.
std::string ExtractJupyterParamsInput::String() const {
  return Sprintf("HalyardDir: %s, PyVersion: %s, JupyterFile: %s, OutputDir: %s, Version: %s, "
                 "MaxEnvironmentBuildDuration: %d",
                 HalyardDir, PyVersion, JupyterFile, OutputDir, Version, MaxEnvironmentBuildDuration);
}

// The keys are app mode numbers, as AppMode.Number() returns them.
std::shared_ptr<Extractor> NewCompositeExtractor(std::map<int32_t, std::shared_ptr<Extractor>> extractors) {
  return std::make_shared<compositeExtractor>(std::move(extractors));
}

// stopGrace is the wait between Stop and Kill once the time limit has passed; it does not lengthen
// the limit itself.
std::shared_ptr<deploy::ParameterExtractor> NewExtractorManager(std::shared_ptr<Extractor> extractor,
                                                                Duration stopGrace) {
  return std::make_shared<extractorManager>(std::move(extractor), stopGrace);
}

// The dependencies are kept as long as the extractor lives and serve all of its runs.
std::shared_ptr<Extractor> NewJupyterExtractor(JupyterExtractorDeps deps) {
  return std::make_shared<jupyterExtractor>(std::move(deps));
}

}  // namespace halyard::parameters
