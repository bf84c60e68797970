/*
 * Restores a bundle's Python environment by running the build script as a job, and reuses the same
 * path for system checks. Build prepares the bundle's python directory, encodes configuration and
 * manifest as JSON for the script, gathers mounts, variables and labels into one job and runs it
 * under a time limit. Callers pick a builder by Buildable, which splits on whether the environment
 * is to be managed. The system check functions feed Build a bare manifest and app id 0, and return
 * the captured log text beside the error.
 */
#include "builders/python/builder.h"

#include "builders/python/restore_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "apps/runas/permissions.h"
#include "config/configuration.h"
#include "job/capabilities/assembly.h"
#include "job/jobtag/jobtag.h"
#include "job/runners/errors.h"
#include "job/session/payload.h"
#include "launcher/mounts_builder.h"
#include "logparser/logparser.h"
#include "otel/api/tracer.h"
#include "project/project.h"
#include "util/close_scope.h"
#include "util/fmt.h"
#include "worker/appspec/breadcrumbs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::builders::python {

namespace cap = job::capabilities;
using job::jogger::Logger;

namespace {

// An empty part adds no slash: joinPath("/c", "") is "/c", and joinPath("/c/", "x") is "/c/x".
std::string joinPath(const std::string& a, const std::string& b) {
  if (b.empty()) return a;
  if (a.empty() || a.back() == '/') return a + b;
  return a + "/" + b;
}

// An empty list is sent as null, not as [].
nlohmann::ordered_json listOrNull(const std::vector<std::string>& v) {
  return v.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v);
}

// Formats the three numbers alone, so a suffix on the version would not reach the script, which
// compares this text with its own version.
std::string dotted(const versioning::Version& v) { return Sprintf("%d.%d.%d", v.Major(), v.Minor(), v.Patch()); }

bool hasEntry(const std::vector<std::string>& list, std::string_view want) {
  return std::find(list.begin(), list.end(), want) != list.end();
}

}  // namespace

// Packs what the script needs into one JSON object. The ordered type keeps keys in the order
// written here, so equal input gives equal text. The key names are a contract with the script and
// must change on both sides together.
std::string encodePythonInput(const config::Configuration& cfg, const manifest::Manifest& m,
                              const versioning::Version& pyVersion, const std::string& environmentCacheDir,
                              bool isRebuild, const std::vector<std::string>& systemCheck) {
  const auto& pm = m.Python.PackageManager;
  nlohmann::ordered_json conf;
  conf["ServerAllowsUv"] = cfg.Python.AllowUv;
  // Three states reach the script: true, false, or null when the manifest does not say.
  conf["ManifestAllowsUv"] = pm.AllowUv.Valid ? nlohmann::ordered_json(pm.AllowUv.Value) : nullptr;
  conf["DefaultPackageManager"] = cfg.Python.DefaultPackageManager.String();
  conf["PackageManager"] = pm.Name;
  conf["RequiredPackagesFile"] = pm.PackageFile;
  conf["ProhibitedPackages"] = listOrNull(cfg.Python.ProhibitedPackages);
  // The package cache lies inside the environment cache, so the one cache mount covers both.
  conf["PackageCacheDir"] = joinPath(environmentCacheDir, "_packages_cache");
  nlohmann::ordered_json in;
  in["PyVersion"] = dotted(pyVersion);
  in["PackageManagerConf"] = conf;
  in["HTTPProxy"] = cfg.Packages.HTTPProxy;
  in["HTTPSProxy"] = cfg.Packages.HTTPSProxy;
  in["CompilationConcurrency"] = cfg.Server.CompilationConcurrency;
  in["EnvironmentCacheDir"] = environmentCacheDir;
  in["Externals"] = listOrNull(cfg.Python.Externals);
  in["ExternalVersionMatching"] = cfg.Python.ExternalVersionMatching;
  in["IsRebuild"] = isRebuild;
  // Integer division turns nanoseconds into whole seconds and drops the rest: 90.5 s is sent as
  // 90.
  in["MaxEnvironmentBuildDuration"] = cfg.Python.MaxEnvironmentBuildDuration.Get().ns / 1000000000;
  in["AppMode"] = m.Metadata.AppMode;
  in["ScrivelJupyterEngine"] = hasEntry(m.Scrivel.Engines, "jupyter");
  in["Version"] = project::Version();
  in["SystemCheck"] = listOrNull(systemCheck);
  in["EnvironmentCacheEnabled"] = cfg.Python.EnvironmentCacheEnabled;
  // Unlike the empty lists above, empty flags leave the key out altogether.
  if (!cfg.Python.Flags.empty()) in["Flags"] = cfg.Python.Flags;
  return in.dump();
}

// ---- the bundle's python directory

namespace {

// Takes the error number as an argument because callers may have to close a descriptor, which can
// change errno, before they build the message.
Error sysErr(std::string_view op, const std::string& path, int e) {
  return errors::New(Sprintf("%s %s: %s", op, path, std::strerror(e)));
}

// Adds bits to an entry reached by descriptor; unchanged modes are left.
Status addBits(int fd, mode_t bits, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Unexpected(sysErr("stat", path, errno));
  // Bits are added and none removed; the mask strips the file type. With 0640, a mode of 0600
  // becomes 0640, while 0755 already contains 0750 and needs no call.
  const mode_t want = (st.st_mode & 07777) | bits;
  if (want == (st.st_mode & 07777)) return {};
  if (::fchmod(fd, want) != 0) return Unexpected(sysErr("chmod", path, errno));
  return {};
}

// Opens a directory tree to its group, parent before children. It works from descriptors, so
// renaming a path during the walk cannot lead it elsewhere. The caller keeps ownership of dirfd,
// and the first failure ends the whole walk.
Status walk(int dirfd, const std::string& path) {
  HY_TRY(addBits(dirfd, 0750, path));
  // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate keeps
  // dirfd open for the fstatat and openat calls below and for the caller.
  int dup = ::dup(dirfd);
  if (dup < 0) return Unexpected(sysErr("open", path, errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return Unexpected(sysErr("open", path, errno));
  }
  Status result;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + name;
    struct stat st{};
    // The entry itself is examined, not what a link points to, so links match neither branch
    // below.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = Unexpected(sysErr("stat", child, errno));
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      // The entry may have been swapped since the stat; with these flags a link or a plain file in
      // its place makes the open fail instead of being followed.
      int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        result = Unexpected(sysErr("open", child, errno));
        break;
      }
      // The parent stays open during the recursion, so each level of depth holds two descriptors.
      result = walk(fd, child);
      ::close(fd);
    } else if (S_ISREG(st.st_mode)) {
      // Should a FIFO have taken the file's place, O_NONBLOCK keeps the open from waiting for a
      // writer; O_NOCTTY keeps a terminal from becoming the controlling one.
      int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) {
        result = Unexpected(sysErr("open", child, errno));
        break;
      }
      // Files get read for the group but no execute bit; one that is already executable keeps it.
      result = addBits(fd, 0640, child);
      ::close(fd);
    }
    // Links and special files are never followed or changed.
    if (!result) break;
  }
  ::closedir(d);
  return result;
}

}  // namespace

// Creates or adopts the python directory of a bundle, gives it to the build user and the shared
// group, and opens its content to that group. bundleDir must exist already, since just the last
// level is created. After the open, all changes go through descriptors.
Status prepareBundlePythonDir(const std::string& bundleDir, const job::mounts::Owners& owners) {
  const std::string path = bundleDir + "/python";
  int bfd = ::open(bundleDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (bfd < 0) return Unexpected(errors::Wrap("Failed to create python directory", sysErr("open", bundleDir, errno)));
  // An existing entry is accepted, as happens on a rebuild; whether it is a real directory is
  // settled by the open that follows.
  if (::mkdirat(bfd, "python", 0750) != 0 && errno != EEXIST) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(bfd);
    return Unexpected(errors::New(Sprintf("Failed to create python directory: %s", sysErr("mkdir", path, e).Message())));
  }
  int fd = ::openat(bfd, "python", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int e = errno;
  ::close(bfd);
  if (fd < 0) {
    // A link planted by content would redirect root's changes.
    return Unexpected(errors::New(Sprintf("Failed to create python directory: %s", sysErr("open", path, e).Message())));
  }
  // Changes the owner of the directory itself; entries inside keep theirs and just gain mode bits
  // in the walk.
  if (::fchown(fd, static_cast<uid_t>(owners.BuildUser.Id), static_cast<gid_t>(owners.SharedGroup.Gid)) != 0) {
    e = errno;
    ::close(fd);
    return Unexpected(
        errors::New(Sprintf("Failed to adjust python directory ownership: %s", sysErr("chown", path, e).Message())));
  }
  Status st = walk(fd, path);
  ::close(fd);
  if (!st) return Unexpected(errors::New(Sprintf("Failed to set python directory permissions: %s", st.error().Message())));
  return {};
}

// ---- the builders

namespace {

// Serves bundles that need Python but look after their own environment: it logs one line and
// succeeds without starting a job.
class noOpBuilder final : public Builder {
 public:
  Status Build(JobLog lgr, const cruntime::CompatibleEnvironment&, const BuildMetadata&, store::BundleRecord,
               const manifest::Manifest&, bool, const std::vector<std::string>&) override {
    lgr->Infof(
        "Bundle requested no Python environment restore; Halyard will not perform any Python package installation.");
    return {};
  }
  // Differs from the other builder in the PythonEnvironmentManagement test alone, so a request
  // matches at most one of the two. Both refuse requests that create a container.
  bool Buildable(const Requirements& req) const override {
    return req.EnvironmentRequirements.PythonVersionConstraint.Required() && !req.PythonEnvironmentManagement &&
           !req.CreateContainer;
  }
};

class builder final : public Builder {
 public:
  // The runner is made from d_, since d has been moved from by then, and serves all Build calls of
  // this object.
  explicit builder(BuilderDeps d) : d_(std::move(d)) {
    runner_ = d_.runnerCtx->NewProcessRunner(d_.debugLgr, d_.store, d_.ca, nullptr);
  }

  bool Buildable(const Requirements& req) const override {
    return req.EnvironmentRequirements.PythonVersionConstraint.Required() && req.PythonEnvironmentManagement &&
           !req.CreateContainer;
  }

  // Prepares directories, input, environment and labels in turn, then assembles and runs the job.
  // A failing step returns at once through HY_TRY, so cleanup hangs on the local guards and not on
  // code at the end. A non-empty systemCheck changes the tag, goes to the script and suppresses
  // the completion line.
  Status Build(JobLog lgr, const cruntime::CompatibleEnvironment& compatible, const BuildMetadata& meta,
               store::BundleRecord bundle, const manifest::Manifest& m, bool isRebuild,
               const std::vector<std::string>& systemCheck) override {
    auto cfg = config::Config();
    auto scope = util::NewCloseScope([lgr](std::string_view format, std::span<const Value> args) {
      lgr->Errorf("%s", VSprintf(format, args));
    });
    // Releases the scope on each way out, early returns included. Locals are destroyed in reverse
    // order, so the span declared below ends before this release.
    struct releaser {
      std::shared_ptr<util::CloseScope> s;
      ~releaser() { s->Release(); }
    } release{scope};

    static const std::shared_ptr<otel::api::Tracer> tracer = otel::api::GetTracer("halyard/builders/python");
    otel::api::SpanStartOptions so;
    so.attributes = {otel::api::StringAttr("content.guid", meta.AppGuid()),
                     otel::api::Int64Attr("content.id", meta.AppId()),
                     otel::api::Int64Attr("content.bundle.id", bundle.Id.Int64()),
                     otel::api::StringAttr("runtime.language", "python")};
    auto span = tracer->Start(Context::Background(), "build.python.environment", so);
    struct ender {
      std::shared_ptr<otel::api::Span> s;
      ~ender() { s->End(); }
    } end{span.second};
    // Refers into span, so it is valid for as long as that local is.
    const Context& ctx = span.first;

    auto serviceLog = d_.serviceLgr->WithFields(
        {{"content_id", meta.AppId()}, {"content_guid", meta.AppGuid()}, {"bundle_id", bundle.Id.Int64()}});
    HY_TRY_ASSIGN(auto owners, d_.ownersService->NewOwnersForBuild(meta.AppId()));
    const bool k8s = d_.runnerCtx->Kubernetes();
    auto rc = d_.runnerCtx->ConfigValue;

    cap::DirectoriesHelper dirsHelper;
    dirsHelper.Setup(*cfg, rc);
    const cap::Directories& dirs = dirsHelper.Directories();

    auto bundleConstraint = versioning::NewVersionConstraint(m.Python.Version, m.Environment.Python.Requires);
    // Must stay ahead of the first use of py, which is dereferenced from here on. A system check
    // without a Python also ends here.
    if (compatible.Python == nullptr) return Unexpected(errors::New("Unexpected; require compatible Python"));
    const auto& py = compatible.Python;
    lgr->Infof("Bundle requested Python version %s; using %s from %s which has version %s",
               bundleConstraint.constraint.String(), py->Executable(), compatible.Environment->FullName(),
               py->Version().String());
    cap::DirHelper cache;
    cache.Setup(dirs.Host->PythonEnvironmentCacheDir(), dirs.Container->PythonEnvironmentCacheDir(), true, rc);

    // The host path, built from app id and bundle id: app 7 with bundle 42 gives <appsDir>/7/42.
    const std::string bundleDir = Sprintf("%s/%d/%d", cfg->Applications.appsDir, meta.AppId(), bundle.Id.Int64());
    // Has to precede the job, which writes its results into this directory. The failure also goes
    // to the service log, where the ids of the content are attached.
    if (auto st = prepareBundlePythonDir(bundleDir, owners); !st) {
      serviceLog->Errorf("%s", st.error().Message());
      return st;
    }

    RestoreJobDirs d;
    HY_TRY(SetupRestoreJobDirs(d, *cfg, dirs, rc, k8s, owners, *scope, meta.AppId(), bundle.Id.Int64()));

    // The script runs inside the job, so it must be given the container's view of the cache, not
    // the host's.
    const std::string envCacheDir = joinPath(cache.ContainerDir(), compatible.Environment->Cache());
    const std::string input = encodePythonInput(*cfg, m, py->Version(), envCacheDir, isRebuild, systemCheck);

    auto finder = util::NewDefaultFinder();
    cap::SessionHelper session;
    HY_TRY(session.Setup(*d_.runnerCtx, finder));
    cap::TLSCertHelper tls;
    // TLS setup is skipped when there is no provider.
    if (d_.sessionTLSProvider != nullptr) HY_TRY(tls.Setup(*d_.sessionTLSProvider));

    cap::EnvironmentValues initial = d.base.Values();
    const bool engine = project::EngineEdition();
    // In the engine edition both variables are still passed, but empty.
    initial.push_back({"KELBROOK_PRODUCT", engine ? "" : "HALYARD"});
    initial.push_back({"ORVANE_PRODUCT", engine ? "" : "HALYARD"});
    initial.insert(initial.end(), tls.Values().begin(), tls.Values().end());

    job::session::NoopProxyConfigurator proxy;
    HY_TRY_ASSIGN(auto encrypter, job::session::NewEncrypter(cfg->SessionPayloadKey()));
    cap::CommandHelper command;
    HY_TRY(command.Setup(RestoreCommandInput(
        ctx, *lgr, m, meta, bundle, d, session, proxy, *encrypter, initial, compatible.Environment->Supervisor(),
        input, {py->Executable(), joinPath(d.runtime.RuntimeDir(), std::string(kBuildScript))})));

    // Goes into both the labels and the job identity below, which keeps the two in agreement.
    const std::string tag = systemCheck.empty() ? "python_restore" : "self_test";
    cap::BuildLabelHelper labels;
    HY_TRY(labels.Setup(meta.AppId(), meta.AppGuid(), bundle.Id.Int64(), cfg->Server.NodeName, d.jobDir.Key(), tag,
                        std::nullopt, py->Version(), std::nullopt, std::nullopt));

    cap::PythonOTelHelper otelVars;
    otelVars.Setup(ctx, d.jobDir.Key(), {meta.AppGuid(), meta.AppId(), bundle.Id.Int64(), 0});

    cap::JobAssembly a;
    a.name = std::string(cap::jobnames::PythonEnvironmentRestore);
    a.cluster = compatible.Environment->Cluster();
    a.image = compatible.Environment->Name();
    a.user = owners.ProcessUser.Name;
    a.workingDirectory = d.working.ContainerDir();
    // The assembly takes the addresses of command and of the directory helpers, so these locals
    // must outlive the AssembleJob call.
    a.command = &command;
    a.dirMounts = {{&d.working, false}, {&d.jobDir, false}, {&cache, false}, {&d.temp, false}, {&d.home, false}};
    a.runtimeMounts = d.runtime.Mounts();
    a.maskingMounts = d.masking.Mounts();
    a.exposedPorts = session.ExposedPorts();
    a.homeDir = d.home.ContainerDir();
    a.tempDir = d.temp.ContainerDir();
    a.plainEnvironment = otelVars.Values();
    a.labels = labels.Labels();
    a.annotations = cap::JobAnnotations({}, cfg->Server.Address);
    // Shares ownership with lgr while pointing to its SimpleLogger base, so the mount builder can
    // hold the logger without a second owner count.
    auto mountLog = std::shared_ptr<job::jogger::SimpleLogger>(lgr, lgr.get());
    HY_TRY_ASSIGN(auto launcherJob, cap::AssembleJob(a, launcher::NewMountsBuilder(cap::MountParams(*cfg), mountLog)));

    auto parser = logparser::NewPythonBuildLogParser();
    auto jobLog = lgr->Copy();
    // The parser is added to the copy, not to the caller's logger, and listens to stdout alone.
    jobLog->AddListener(job::jogger::NewListener(parser, {"stdout"}));

    const job::runners::JobIdentity id = RestoreJobIdentity(meta, bundle, owners, d.jobDir.Key(), tag);
    // The same setting reaches the script as whole seconds; here it bounds the job from outside,
    // for a script that does not stop by itself.
    const Duration limit = cfg->Python.MaxEnvironmentBuildDuration.Get();
    RestoreRun how;
    how.store = d_.store;
    how.ca = d_.ca;
    how.session = session.HostPorter();
    how.limit = limit;
    how.limitMessage = Sprintf(
        "The Python environment build did not finish within Python.MaxEnvironmentBuildDuration (%s) and was stopped",
        DurationString(limit));
    // The script exits with 16 when its interpreter is not of the expected version.
    how.mismatchExit = 16;
    // Captures locals by reference, so it must not be kept or called after Build returns.
    how.onMismatch = [&] {
      serviceLog->Warnf(
          "The Python installation at %s claims to not have version %s. The Python installation may have changed. "
          "Restart Orvane Halyard to re-analyze the available Python installations.",
          py->Executable(), py->Version().String());
    };
    HY_TRY(RunRestoreJob(*runner_, jobLog, *parser, id, launcherJob, how));
    if (systemCheck.empty()) {
      jobLog->Infof("Completed Python build using %s against Python version: '%s'", compatible.Environment->FullName(),
                    py->Version().String());
    }
    return {};
  }

 private:
  BuilderDeps d_;
  std::shared_ptr<job::runners::ProcessRunner> runner_;
};

}  // namespace

std::shared_ptr<Builder> NewBuilder(BuilderDeps deps) { return std::make_shared<builder>(std::move(deps)); }
std::shared_ptr<Builder> NewNoOpBuilder() { return std::make_shared<noOpBuilder>(); }

// Runs a build for a check instead of for content, and returns its log text with the error, if
// there is one. Text gathered before a failing build is still returned; failures ahead of the
// build come with empty text.
std::pair<std::string, std::optional<Error>> SystemCheckBuild(apps::runas::OwnersService& ownersService, Builder& b,
                                                              const std::vector<std::string>& systemCheck,
                                                              const config::Configuration& cfg,
                                                              const cruntime::CompatibleEnvironment& compatible,
                                                              const manifest::Manifest& m) {
  auto captured = zqlog::NewCapturingLogger({zqlog::LogLevel("INFO"), false});
  auto log = job::jogger::NewLogger();
  log->AddListener(job::jogger::NewListener(job::jogger::NewWrappedLogger(zqlog::DefaultLogger()), {"system"}));
  // The content logger is optional; with a null one, the other two listeners still receive the
  // output.
  if (auto content = cfg.ContentLogger(zqlog::DefaultLogger(), {}); content != nullptr) {
    log->AddListener(job::jogger::NewStreamListeners(content));
  }
  // The capture takes the script's output as well as the system lines, because it becomes the text
  // returned to the caller.
  log->AddListener(job::jogger::NewListener(job::jogger::NewWrappedLogger(captured), {"system", "stdout", "stderr"}));
  auto owners = ownersService.NewOwnersForBuild(0);
  if (!owners) return {"", owners.error()};
  auto perms = apps::runas::NewPermissionsManager(cfg);
  // Build creates just the python level, so the bundle directory above it has to exist first.
  if (auto dir = perms->EnsureSystemCheckBundleDirectory(*owners); !dir) return {"", dir.error()};
  BuildMetadata meta(0, "", worker::apptypes::AppMode::Unknown, {}, false, std::nullopt, std::nullopt, true, true);
  store::BundleRecord bundle;
  auto st = b.Build(log, compatible, meta, bundle, m, false, systemCheck);
  std::string text;
  // Joins lines with newlines between them and none at the end: "a" and "b" become "a\nb".
  for (const auto& line : captured->Messages()) text += (text.empty() ? "" : "\n") + line;
  if (!st) return {text, st.error()};
  return {text, std::nullopt};
}

// Makes up the smallest manifest that Build can use: the version of the interpreter under test,
// pip and the usual requirements file name.
std::pair<std::string, std::optional<Error>> BuilderSystemCheck(apps::runas::OwnersService& ownersService,
                                                                Builder& b, const std::vector<std::string>& systemCheck,
                                                                const config::Configuration& cfg,
                                                                const cruntime::CompatibleEnvironment& compatible) {
  manifest::Manifest m;
  m.Metadata.AppMode = worker::apptypes::AppMode::Unknown.String();
  // Without a Python the version stays empty, and the refusal is left to the builder.
  if (compatible.Python != nullptr) m.Python.Version = compatible.Python->Version().String();
  m.Python.PackageManager.Name = "pip";
  m.Python.PackageManager.PackageFile = "requirements.txt";
  return SystemCheckBuild(ownersService, b, systemCheck, cfg, compatible, m);
}

}  // namespace halyard::builders::python
