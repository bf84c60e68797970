/*
 * Turns an unpacked bundle into a container image by running a buildpack lifecycle command inside
 * a job. Small helpers each prepare one part of that job (caches, registry credentials, runtime
 * mounts, files holding Git credentials), and the builder at the end joins their results into a
 * command line, an environment, a JSON build input and a list of mounts before handing the job to
 * its runner. Order matters: the directory helper comes first because the others take paths from
 * it, and the job directory must exist before credential files are written below it. Those files
 * last only as long as one build, while the runner and the encrypter are made once and shared by
 * later builds.
 */
#include "builders/buildpacks/builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "config/accessors.h"
#include "config/configuration.h"
#include "job/capabilities/assembly.h"
#include "job/capabilities/command.h"
#include "job/capabilities/environment.h"
#include "job/inputs/build/build_input.h"
#include "job/jobtag/jobtag.h"
#include "job/session/payload.h"
#include "launcher/mounts_builder.h"
#include "logparser/logparser.h"
#include "project/project.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/ports.h"
#include "worker/appspec/breadcrumbs.h"
#include "zqlog/debug_logger.h"

namespace halyard::builders::buildpacks {

namespace cap = job::capabilities;

// A language missing from the compatible environment leaves its cache helper as it was. Build
// therefore reads a helper's container path only inside the branch for that language.
void CacheHelper::Setup(const cap::Directories& dirs, std::shared_ptr<const cap::RunnerDataDirConfig> rc,
                        const cruntime::CompatibleEnvironment& compatible) {
  if (compatible.Python != nullptr) {
    UV.Setup(dirs.Host->PythonEnvironmentCacheDir(), dirs.Container->PythonEnvironmentCacheDir(), true, rc);
  }
  if (compatible.R != nullptr) {
    Lockbox.Setup(dirs.Host->LockboxCacheDir(), dirs.Container->LockboxCacheDir(), true, rc);
  }
}

// Clears the old value first, so an empty path means no credentials rather than those of an
// earlier call. Build then leaves CNB_REGISTRY_AUTH out of the environment.
Status RegistryAuthHelper::Setup(const std::string& path) {
  credentials_.clear();
  if (path.empty()) return Ok();
  HY_TRY_ASSIGN(credentials_, util::ReadFile(path));
  return Ok();
}

// Chooses between a runtime already present in the container, which needs no mounts, and one
// mounted read-only from runtimeRoot. With root /opt/h, target /run/h and extDir "ext-2", /opt/h/R
// appears as /run/h/R, and python and scripts follow the same pattern.
Status RuntimeDirsHelper::Setup(const std::string& runtimeRoot, const std::string& extDir,
                                const std::string& targetDir, bool containerProvided) {
  mounts_.clear();
  useMountedRuntime_ = false;
  runtimeDir_ = runtimeRoot;
  if (containerProvided) return Ok();
  if (targetDir.empty()) return Unexpected(errors::New("targetDir is required when containerProvided is false"));
  runtimeDir_ = targetDir;
  useMountedRuntime_ = true;
  for (const char* dir : {"R", "python", "scripts"}) {
    mounts_.push_back(launcher::NewMountHostReadOnly(util::JoinPath(runtimeRoot, dir), util::JoinPath(targetDir, dir),
                                                     launcher::ManagerType::kApplication));
  }
  // A differently named extension directory still shows up under the fixed name "ext" in the
  // container, so /opt/h/ext-2 becomes /run/h/ext.
  if (extDir != "ext") {
    mounts_.push_back(launcher::NewMountHostReadOnly(util::JoinPath(runtimeRoot, extDir),
                                                     util::JoinPath(targetDir, "ext"),
                                                     launcher::ManagerType::kApplication));
  }
  return Ok();
}

namespace {

// One credential file, made new in the directory and never through a link.
Status writePlatformFile(int dir, const std::string& dirPath, const std::string& name, const std::string& value,
                         const job::mounts::Owners& owners) {
  const std::string path = util::JoinPath(dirPath, name);
  // The file is opened relative to the directory descriptor, so path serves only the error texts.
  // O_EXCL makes an existing name an error instead of overwriting it.
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Unexpected(Errorf("failed to write platform env file %s: %w", name, util::NewPathError("open", path, errno)));
  }
  // Closes the descriptor on each return below, including the error returns.
  struct fdCloser {
    int fd;
    ~fdCloser() { ::close(fd); }
  } closeFile{fd};
  // A write may take only part of the data: if 4 of 10 bytes are accepted, the view shrinks to the
  // remaining 6 and the loop goes on. An interrupted call is repeated, and an empty value skips
  // the loop and leaves an empty file.
  for (std::string_view rest = value; !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return Unexpected(
          Errorf("failed to write platform env file %s: %w", name, util::NewPathError("write", path, errno)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The umask can strip bits from the mode given at open, so the exact mode is set here. This
  // precedes the change of owner, since afterwards an unprivileged caller would no longer be
  // allowed to change the mode.
  if (::fchmod(fd, 0600) != 0) {
    return Unexpected(Errorf("failed to write platform env file %s: %w", name, util::NewPathError("chmod", path, errno)));
  }
  if (::fchown(fd, static_cast<uid_t>(owners.ProcessUser.Id), static_cast<gid_t>(owners.ProcessGroup.Gid)) != 0) {
    return Unexpected(Errorf("failed to set ownership on platform env file %s: %w", name,
                             util::NewPathError("chown", path, errno)));
  }
  return Ok();
}

}  // namespace

// Writes one file per entry, named by the key and holding the value. localDir and hostDir must
// name the same directory, as seen by this process and by the host: files are written through the
// first, and the second is only passed on for the mount. With no values, no directory is made and
// no mount is set up.
Status PlatformEnvHelper::Setup(const std::map<std::string, std::string>& values, const std::string& localDir,
                                const std::string& hostDir, std::shared_ptr<const cap::RunnerDataDirConfig> rc,
                                const job::mounts::Owners& owners) {
  if (values.empty()) return Ok();
  if (::mkdir(localDir.c_str(), 0755) != 0) {
    return Unexpected(Errorf("failed to create platform env directory: %w", util::NewPathError("mkdir", localDir, errno)));
  }
  // Recorded only after mkdir succeeds. If the directory already existed, mkdir fails and Cleanup
  // will not delete something this helper did not make.
  madeDir_ = localDir;
  // Removes whatever has been written so far and returns the error that caused the failure; an
  // error from the removal itself is dropped so it cannot hide the first one.
  auto fail = [&](Error err) -> Status {
    (void)Cleanup();
    return Unexpected(std::move(err));
  };
  // Later steps go through this descriptor, so they act on the directory opened here even if the
  // path is changed meanwhile. O_NOFOLLOW refuses a link as the last path component.
  int dir = ::open(localDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    return fail(Errorf("failed to create platform env directory: %w", util::NewPathError("open", localDir, errno)));
  }
  struct dirCloser {
    int fd;
    ~dirCloser() { ::close(fd); }
  } closeDir{dir};
  // The mode is set through the descriptor, whatever the umask left.
  if (::fchmod(dir, 0755) != 0 ||
      ::fchown(dir, static_cast<uid_t>(owners.ProcessUser.Id), static_cast<gid_t>(owners.ProcessGroup.Gid)) != 0) {
    return fail(Errorf("failed to create platform env directory: %w", util::NewPathError("chown", localDir, errno)));
  }
  // One failed file fails the whole setup, and the files already written are removed with the
  // directory.
  for (const auto& [name, value] : values) {
    if (auto st = writePlatformFile(dir, localDir, name, value, owners); !st) return fail(st.error());
  }
  // The mount is set up last, once each file is complete and has its final owner.
  DirHelper::Setup(hostDir, std::string(kPlatformEnvMountPath), true, std::move(rc));
  return Ok();
}

// Can be called repeatedly: after a success the stored path is empty and further calls do nothing.
// After a failure the path is kept, so another call tries again.
Status PlatformEnvHelper::Cleanup() {
  if (madeDir_.empty()) return Ok();
  std::error_code ec;
  std::filesystem::remove_all(madeDir_, ec);
  if (ec) {
    return Unexpected(
        Errorf("failed to remove platform env directory: %w", util::NewPathError("remove", madeDir_, ec.value())));
  }
  madeDir_.clear();
  return Ok();
}

// Swaps the registry prefix that outside users see for the one used inside. With external "outer"
// and internal "inner", "outer/app:1" becomes "inner/app:1", and "other/app:1" is returned
// unchanged. The check for an empty external is needed because every string starts with the empty
// string, so internal would be put before each image.
std::string InternalImage(const std::string& image, const std::string& internal, const std::string& external) {
  if (internal == external || external.empty() || !image.starts_with(external)) return image;
  return internal + image.substr(external.size());
}

namespace {

// Adapts the build input to the interface the config file helper takes. It owns its copy, and the
// JSON is produced only when asked for.
class inputText final : public cap::stringer {
 public:
  explicit inputText(job::inputs::build::BuildpackBuildInput in) : in_(std::move(in)) {}
  Result<std::string> JSON() const override { return in_.JSON(); }

 private:
  job::inputs::build::BuildpackBuildInput in_;
};

// Gives the full three-part form, such as "3.11.4", which Build uses both as the version in the
// input and as the last part of the package cache path.
std::string dotted(const versioning::Version& v) { return Sprintf("%d.%d.%d", v.Major(), v.Minor(), v.Patch()); }

// The helpers of one build.
struct commandContext {
  // The command setup and the job assembly receive pointers to members of this struct, so it has
  // to stay in place until Build has finished with them.
  cap::DirectoriesHelper Directories;
  cap::BuildLabelHelper Labels;
  cap::WorkingDirHelper Working;
  cap::JobDirHelper Job;
  cap::GitCredentialsHelper GitCredentials;
  PlatformEnvHelper PlatformEnv;
  CacheHelper Cache;
  RuntimeDirsHelper Runtime;
  RegistryAuthHelper Registry;
  cap::SessionHelper Session;
  cap::CommandHelper Command;
  cap::TLSCertHelper TLSCert;
};

// Removes the credentials on every way out of the build once they exist.
struct platformEnvCleanup {
  // Both references must outlive the guard, so it is declared after the objects they refer to. A
  // destructor cannot return a status, which is why a failed removal is logged.
  PlatformEnvHelper& helper;
  job::jogger::Logger& log;
  ~platformEnvCleanup() {
    if (auto st = helper.Cleanup(); !st) {
      log.Errorf("failed to clean up platform env files containing credentials: %s", st.error().Message());
    }
  }
};

// Holds what is shared between builds; everything belonging to a single build lives in a
// commandContext local to Build.
class builder final : public Builder {
 public:
  explicit builder(BuilderDeps d) : d_(std::move(d)) {
    runner_ = d_.runnerCtx->NewProcessRunner(d_.debugLgr, d_.store, d_.ca, nullptr);
    // A constructor cannot return a Status, so a failure is stored here and Build reports it
    // before doing any work.
    if (auto enc = job::session::NewEncrypter(config::Config()->SessionPayloadKey())) {
      encrypter_ = *enc;
    } else {
      encrypterErr_ = enc.error();
    }
  }

  bool Buildable(const Requirements& req) const override { return req.CreateContainer; }

  // Prepares the helpers, composes the lifecycle command, writes the build input into the bundle,
  // then assembles and runs the job. The first failing step ends the build with its error. Only
  // the emptiness of systemCheck matters here: it selects the tag and whether the completion
  // message is logged.
  Status Build(JobLog lgr, const cruntime::CompatibleEnvironment& compatible, const BuildMetadata& meta,
               store::BundleRecord bundle, const manifest::Manifest& m, bool,
               const std::vector<std::string>& systemCheck) override {
    auto cfg = config::Config();
    if (!cfg->IsOffHostExecution() || !cfg->EarlyAccess.Containerization) {
      return Unexpected(errors::New(
          "containerizing bundles requires off-host execution and EarlyAccess.Containerization must be enabled"));
    }
    if (encrypterErr_) return Unexpected(*encrypterErr_);
    const auto& rc = d_.runnerCtx->ConfigValue;
    commandContext b;
    HY_TRY_ASSIGN(auto owners, d_.ownersService->NewOwnersForBuild(meta.AppId()));
    b.Directories.Setup(*cfg, rc);
    // Refers into b.Directories, so it is valid only after the setup above and while b exists.
    const cap::Directories& dirs = b.Directories.Directories();
    const int64_t bundleId = bundle.Id.Int64();
    // App 12 with bundle 345 gives the path 12/345 below the host's apps directory. The same
    // layout is used further down, below the local directory, to write the config file.
    b.Working.Setup(Sprintf("%s/%d/%d", dirs.Host->AppsDir(), meta.AppId(), bundleId), dirs, rc);
    HY_TRY(b.GitCredentials.Setup());
    b.Cache.Setup(dirs, rc, compatible);
    HY_TRY(b.Registry.Setup(cfg->Buildpacks.RegistryCredentialsFile));
    HY_TRY(b.Runtime.Setup(cfg->Launcher.HalyardDir, cfg->Launcher.HalyardExtDir, cfg->Buildpacks.HalyardRuntimeDir,
                           cfg->Launcher.RuntimeProvidesHalyard));
    HY_TRY(b.Job.Setup(meta.AppId(), owners, dirs, rc));
    // Created on the first build that gets here and shared by later ones.
    static const auto finder = util::NewDefaultFinder();
    HY_TRY(b.Session.Setup(*d_.runnerCtx, finder));
    if (d_.sessionTLSProvider != nullptr) HY_TRY(b.TLSCert.Setup(*d_.sessionTLSProvider));

    const bool debug = d_.debugLgr != nullptr && d_.debugLgr->Enabled();
    cap::EnvironmentValues initial = {
        {"ORVANE_PRODUCT", "HALYARD"},
        {"CNB_PLATFORM_API", cfg->Buildpacks.PlatformAPIVersion.empty() ? "0.14" : cfg->Buildpacks.PlatformAPIVersion}};
    if (!b.Registry.Credentials().empty()) initial.push_back({"CNB_REGISTRY_AUTH", b.Registry.Credentials()});
    initial.insert(initial.end(), b.TLSCert.Values().begin(), b.TLSCert.Values().end());
    if (debug) initial.push_back({"BP_LOG_LEVEL", "debug"});

    const auto& bp = cfg->Buildpacks;
    // The image of the chosen environment is what the finished content runs on. The job itself
    // runs in DefaultBuildImage, set further down.
    const std::string runImage = InternalImage(compatible.Environment->Name(), bp.RegistryInternal, bp.RegistryExternal);
    const std::string contentImage =
        InternalImage(config::TargetContentImage(bp, meta.AppGuid(), bundleId), bp.RegistryInternal, bp.RegistryExternal);
    // Options are gathered first, and the target image is appended last as the positional
    // argument.
    std::vector<std::string> command = {std::string(kLifecycleCreator)};
    if (debug) command.push_back("-log-level=debug");
    for (const std::string& r : bp.InsecureRegistries) command.push_back("-insecure-registry=" + r);
    command.push_back("-run-image=" + runImage);
    command.push_back("-app=" + b.Working.ContainerDir());

    std::map<std::string, std::string> gitValues;
    for (const auto& v : b.GitCredentials.Values()) gitValues[v.Name] = v.Value;
    // Uses the job directory's local and host paths, so it must follow the job setup. The same
    // subdirectory name on both sides keeps the two paths on one directory.
    HY_TRY(b.PlatformEnv.Setup(gitValues, util::JoinPath(b.Job.LocalDir(), "platform-env"),
                               util::JoinPath(b.Job.HostDir(), "platform-env"), rc, owners));
    // Declared only after setup succeeds, since a failing setup has already removed its own files.
    // From here the credentials stay on disk until Build returns, which is after the runner has
    // finished its call.
    platformEnvCleanup cleanup{b.PlatformEnv, *lgr};
    command.push_back(contentImage);

    job::session::NoopProxyConfigurator proxy;
    cap::CommandSetupInput in;
    const Context ctx = Context::Background();
    in.ctx = &ctx;
    in.logger = lgr.get();
    in.breadcrumbs = worker::appspec::NewBreadcrumbsFromFields(meta.AppGuid(), meta.AppId(), bundle.Id,
                                                               store::storetypes::VariantId(0), b.Job.Key());
    in.sessionHostPorter = &b.Session;
    in.sessionWritesPIDs = b.Session.WritesPIDs();
    in.sessionKeyOnStdin = b.Session.KeyOnStdin();
    in.proxy = &proxy;
    in.encrypter = encrypter_.get();
    in.jobMountedDir = b.Job.ContainerDir();
    in.runtimeTargetDir = b.Runtime.RuntimeDir();
    in.environmentJSON = "{}";
    in.initialEnvironment = initial;
    in.command = command;
    HY_TRY(b.Command.Setup(in));

    // At least one of the two languages is needed. Returning here still removes the credential
    // files through the guard above.
    if (compatible.R == nullptr && compatible.Python == nullptr) {
      return Unexpected(errors::New("no compatible R or Python runtime found"));
    }
    job::inputs::build::BuildpackBuildInput input;
    // Just one of the two is filled in: a directory when the runtime is mounted, otherwise a
    // version, which falls back to this program's own version when none is configured.
    if (b.Runtime.UseMountedRuntime()) {
      input.HalyardConfig.Directory = bp.HalyardRuntimeDir;
    } else {
      input.HalyardConfig.Version = bp.HalyardRuntimeVersion.empty() ? project::Version() : bp.HalyardRuntimeVersion;
    }
    input.HalyardConfig.Address = cfg->Server.Address;
    input.ContentConfig.Mode = m.Metadata.AppMode;
    input.ContentConfig.Directory = b.Working.ContainerDir();
    const std::string cacheName = compatible.Environment->Cache();
    if (const auto& py = compatible.Python; py != nullptr) {
      input.BuildpackPythonConfig.Executable = py->Executable();
      input.BuildpackPythonConfig.Version = dotted(py->Version());
      // For an environment cache named "env1" and Python 3.11.4, the path ends in
      // env1/_packages_cache/uv/3.11.4, so environments and language versions do not share
      // packages.
      input.BuildpackPythonConfig.UvConfig.CacheDir =
          util::JoinPath(b.Cache.UV.ContainerDir(), cacheName + "/_packages_cache/uv/" + dotted(py->Version()));
    }
    if (const auto& r = compatible.R; r != nullptr) {
      input.BuildpackRConfig.Executable = r->Executable();
      input.BuildpackRConfig.Version = dotted(r->Version());
      input.BuildpackRConfig.LockboxConfig.CacheDir =
          util::JoinPath(b.Cache.Lockbox.ContainerDir(), cacheName + "/_packages_cache/lockbox/" + dotted(r->Version()));
      std::map<std::string, std::string> repos;
      for (const auto& [name, repo] : cfg->RPackageRepository) repos[name] = repo.URL;
      input.BuildpackRConfig.LockboxConfig.RepositoryOverrides = std::move(repos);
    }
    // This process writes the file, so the path starts from the local apps directory and not from
    // the host or container one.
    const std::string bundleDir = Sprintf("%s/%d/%d", dirs.Local->AppsDir(), meta.AppId(), bundleId);
    // The input is moved away here and must not be read afterwards.
    if (auto st = cap::BuildConfigFileHelper(std::make_shared<inputText>(std::move(input))).WriteToBundle(bundleDir);
        !st) {
      return Unexpected(Errorf("failed to write build config file: %w", st.error()));
    }
    if (d_.debugLgr != nullptr) {
      d_.debugLgr->Debugf("Created build configuration file at %s/%s", bundle.DirPath(),
                          std::string(cap::kBuildConfigFileName));
    }

    const std::string tag = systemCheck.empty() ? "run_buildpack" : "self_test";
    // Turns a missing installation into an empty optional, so labels can be set up without every
    // language or tool being present.
    auto version = [](const versioning::InstallationPtr& i) {
      return i == nullptr ? cap::OptionalVersion() : cap::OptionalVersion(i->Version());
    };
    HY_TRY(b.Labels.Setup(meta.AppId(), meta.AppGuid(), bundleId, cfg->Server.NodeName, b.Job.Key(), tag,
                          version(compatible.R), version(compatible.Python), version(compatible.Scrivel),
                          version(compatible.TensorFlow)));

    cap::JobAssembly a;
    a.name = std::string(cap::jobnames::BuildpackBuild);
    a.cluster = compatible.Environment->Cluster();
    a.image = bp.DefaultBuildImage;
    a.user = owners.ProcessUser.Name;
    a.workingDirectory = b.Working.ContainerDir();
    a.command = &b.Command;
    a.dirMounts = {{&b.Working, false}, {&b.Job, false}, {&b.Cache.UV, false}, {&b.Cache.Lockbox, false}};
    a.runtimeMounts = b.Runtime.Mounts();
    // The credentials come last, read-only.
    if (b.PlatformEnv.NeedsMount()) a.runtimeMounts.push_back(b.PlatformEnv.MountReadOnly());
    a.exposedPorts = b.Session.ExposedPorts();
    a.labels = b.Labels.Labels();
    a.annotations = cap::JobAnnotations({}, cfg->Server.Address);
    // An aliasing pointer: it exposes the logger as a SimpleLogger while sharing ownership with
    // lgr, so the logger lives as long as the mounts builder holds it.
    auto mountLog = std::shared_ptr<job::jogger::SimpleLogger>(lgr, lgr.get());
    HY_TRY_ASSIGN(auto job, cap::AssembleJob(a, launcher::NewMountsBuilder(cap::MountParams(*cfg), mountLog)));
    // Every variable travels sealed in the payload.
    job.Environment.values = cap::EnvironmentValues{};

    // The parser for stdout is attached to a copy, and lgr itself is still used for the completion
    // message.
    auto jobLog = lgr->Copy();
    jobLog->AddListener(job::jogger::NewListener(logparser::NewPythonBuildLogParser(), {"stdout"}));
    job::runners::JobIdentity id;
    id.AppId = meta.AppId();
    id.AppGuid = meta.AppGuid();
    id.BundleId = bundle.Id;
    id.SharedGroup = owners.SharedGroup.Name;
    // The same key went into the breadcrumbs and the labels, so all three refer to one job.
    id.JobKey = b.Job.Key();
    id.Tag = job::jobtag::Tag(tag);
    HY_TRY(runner_->Run(jobLog, b.Session.HostPorter(), id, job));
    if (systemCheck.empty()) lgr->Infof("Completed buildpack build using %s", compatible.Details());
    return Ok();
  }

 private:
  BuilderDeps d_;
  std::shared_ptr<job::runners::ProcessRunner> runner_;
  std::shared_ptr<job::session::Encrypter> encrypter_;
  // When this is set, encrypter_ is null, so Build must check it before using the encrypter.
  std::optional<Error> encrypterErr_;
};

}  // namespace

// Always returns a builder; a bad session payload key shows up only when Build is called.
std::shared_ptr<Builder> NewBuilder(BuilderDeps deps) { return std::make_shared<builder>(std::move(deps)); }

}  // namespace halyard::builders::buildpacks
