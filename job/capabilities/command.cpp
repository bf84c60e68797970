/*
 * Works out what a content job needs to run: its environment, runtime installations, directories,
 * listening ports and finally its command line with a sealed payload. Each Setup stores its
 * results in the helper for the job builder to read, and reports a failure through its Status. The
 * environment that ClusterHelper picks supplies the installation lists, which the R, Python,
 * Scrivel and TensorFlow helpers search through one shared lookup. CommandHelper comes after the
 * session and proxy helpers, since it takes their results as input. Settings are read through
 * current().
 */
#include "job/capabilities/command.h"

#include <cctype>
#include <chrono>
#include <map>
#include <stdexcept>

#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "cruntime/environment.h"
#include "job/capabilities/internal/current.h"
#include "job/common_proc/commands.h"
#include "keysmith/crypt/crypter.h"
#include "otel/api/propagation.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "versioning/constraint.h"
#include "versioning/installations.h"
#include "worker/appspec/filter_environment.h"

namespace halyard::job::capabilities {
namespace {

using internal::current;

// The kind names the runtime whose installation or package management setting is missing;
// Unspecified is used when the cluster or environment does not fit.
Error rebuild(cerrors::RuntimeKind kind) { return cerrors::NewRebuildError(kind); }

// Adapts the capabilities logger to the interface FilterEnvironment takes. The pointer is
// borrowed, and when it is null the messages are dropped.
class filterLogger final : public worker::appspec::FilterEnvironmentLogger {
 public:
  explicit filterLogger(CapabilitiesLogger* logger) : logger_(logger) {}
  void Infof(std::string_view message) override {
    // The message goes in as an argument, not as the format, so a percent sign in it is printed as
    // it stands.
    if (logger_ != nullptr) logger_->Infof("%s", std::string(message));
  }

 private:
  CapabilitiesLogger* logger_;
};

// The shared lookup of a runtime helper: the exact version, else a rebuild
// unless the manifest's constraint fails to match anything at all.
Result<versioning::InstallationPtr> findInstallation(CapabilitiesLogger& logger, const cruntime::Environment& env,
                                                     const versioning::Installations* installations,
                                                     std::string_view article, const std::string& version,
                                                     const std::optional<std::pair<std::string, std::string>>& constraint,
                                                     cerrors::RuntimeKind kind) {
  // A missing list is turned into a lookup failure, so it is logged like an unknown version and
  // ends in the rebuild error.
  Result<versioning::InstallationPtr> found =
      installations != nullptr ? installations->Get(version)
                               : Result<versioning::InstallationPtr>(Unexpected(errors::New("no installations")));
  if (!found) {
    logger.Errorf("Unable to locate %s installation: %s", std::string(article), found.error().Message());
    // This decides only which error is returned. A constraint that cannot be parsed or matched
    // returns its own error, while a match still leads to the rebuild error. For example, if 3.9.1
    // is requested, only 3.9.5 is installed and the constraint accepts 3.9.5, the result is a
    // rebuild, not a run on 3.9.5.
    if (constraint && installations != nullptr) {
      auto c = versioning::NewVersionConstraint(constraint->first, constraint->second);
      if (!c.status) return Unexpected(c.status.error());
      auto matched = installations->Match(c.constraint);
      if (!matched) return Unexpected(matched.error());
    }
    return Unexpected(rebuild(kind));
  }
  logger.Infof("Using %s with version %s from %s", (*found)->Executable(), (*found)->Version().String(),
               env.FullName());
  return found;
}

}  // namespace

Status HostPorterHelper::Setup(hostport::HostPorterFactory& factory,
                               const std::shared_ptr<util::LocalPortFinder>& finder, const std::string& nodeHost,
                               int nodePort) {
  auto hp = factory.NewHostPorter(nodeHost, nodePort, finder);
  // The fields are set only after this succeeds, so a failed call leaves the helper's earlier host
  // porter and address in place.
  auto listen = hp->ListenHostPort();
  if (!listen) return Unexpected(listen.error());
  hostPorter_ = std::move(hp);
  listenHost_ = listen->host;
  listenPort_ = listen->port;
  // Cleared first so that a repeated Setup does not keep an old port. Outside Kubernetes the list
  // stays empty.
  exposedPorts_.clear();
  if (factory.Kubernetes()) exposedPorts_.push_back({listenPort_, 0});
  return Ok();
}

Status ServerHelper::Setup(hostport::HostPorterFactory& factory, bool proxyEnabled,
                           const std::shared_ptr<util::LocalPortFinder>& finder) {
  return HostPorterHelper::Setup(factory, finder, proxyEnabled ? "127.0.0.1" : "0.0.0.0", 3939);
}

Status SessionHelper::Setup(hostport::HostPorterFactory& factory,
                            const std::shared_ptr<util::LocalPortFinder>& finder) {
  // The two flags are never both true. A native factory gives PID files and no key on stdin, a
  // Kubernetes one that is not native gives the key on stdin and no PID files, and a factory that
  // is neither gives none of the two.
  writesPIDs_ = factory.Native();
  keyOnStdin_ = !factory.Native() && factory.Kubernetes();
  return HostPorterHelper::Setup(factory, finder, "0.0.0.0", 50734);
}

Status ProxyHelper::Setup(hostport::HostPorterFactory& factory, const std::shared_ptr<util::LocalPortFinder>& finder) {
  // The port differs from the session's 50734, so both helpers can serve the same job.
  return HostPorterHelper::Setup(factory, finder, "0.0.0.0", 50735);
}

// Builds the argument list and the payload for standard input, which belong together: AssembleJob
// runs the first argument and passes the rest on. A failure can leave the arguments partly filled,
// so use the helper's results only after an ok Status.
Status CommandHelper::Setup(const CommandSetupInput& in) {
  const Context ctx = in.ctx != nullptr ? *in.ctx : Context::Background();
  if (in.encrypter == nullptr || in.proxy == nullptr) return Unexpected(errors::New("command helper is missing its encrypter"));
  auto cfg = current();
  args_.clear();
  encoded_.clear();
  session::InputPayload payload;
  payload.Stdin = in.commandStdin;
  // Creates the list even when there is no trace context, because the loop below appends through
  // the optional.
  payload.Environment.emplace();

  std::map<std::string, std::string> trace;
  otel::api::MapCarrier carrier(trace);
  otel::api::InjectTraceContext(ctx, carrier);
  for (const auto& [key, value] : trace) {
    // Trace values are sealed here because they are appended directly; the session functions
    // further down are given the encrypter instead.
    auto sealed = in.encrypter->Encrypt(value);
    if (!sealed) return Unexpected(Errorf("unable to encrypt trace context: %s", sealed.error().Message()));
    std::string name = key;
    // Turns traceparent into TRACEPARENT. The inner cast is needed because toupper is undefined
    // for negative char values.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    payload.Environment->push_back({name, *sealed});
  }

  std::map<std::string, std::string> contentVars;
  try {
    // Empty text counts as an object without variables.
    auto parsed = util::ParseJSON(in.environmentJSON.empty() ? "{}" : in.environmentJSON);
    if (!parsed) return Unexpected(Errorf("unable to parse environment JSON: %s", parsed.error().Message()));
    // Thrown so that an array or a number ends in the same error as a bad value. Values must be
    // strings: {"A": 1} makes get throw, which fails the whole setup instead of leaving A out.
    if (!parsed->is_object()) throw nlohmann::json::type_error::create(302, "not an object", nullptr);
    for (auto it = parsed->begin(); it != parsed->end(); ++it) contentVars[it.key()] = it.value().get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(Errorf("unable to parse environment JSON: %s", std::string(e.what())));
  }
  filterLogger flog(in.logger);
  // Filtering comes before the check for a server key, so content left without variables does not
  // need one.
  worker::appspec::FilterEnvironment(flog, contentVars, in.prohibitedEnvironment);

  std::vector<std::pair<std::string, std::string>> initial;
  for (const auto& v : in.initialEnvironment) initial.emplace_back(v.Name, v.Value);
  if (auto st = session::HalyardSessionAdd(ctx, *in.encrypter, payload, initial); !st) {
    return Unexpected(Errorf("unable to build runtime environment variables: %s", st.error().Message()));
  }
  if (!contentVars.empty()) {
    if (cfg->Crypter() == nullptr) {
      return Unexpected(Errorf("unable to build runtime environment variables: %s", "no server key"));
    }
    // Content variables arrive encrypted with the server's key, unlike the initial ones. Both
    // crypters are therefore passed: the server's to read the values and the job's to seal them
    // into the payload.
    if (auto st = session::HalyardSessionAddFromEncrypted(ctx, *in.encrypter, payload, *cfg->Crypter(), contentVars);
        !st) {
      return Unexpected(Errorf("unable to build runtime environment variables: %s", st.error().Message()));
    }
  }

  // The order of the arguments is the order of nesting: the locale script comes first, then the
  // session prefix, the supervisor and the content's own command. Moving one of them changes what
  // runs inside what.
  args_.push_back(util::JoinPath(in.runtimeTargetDir, "scripts/with-locale.sh"));
  auto prefix = session::CommandPrefix(ctx, cfg->Applications, in.breadcrumbs, in.warnings, in.runtimeTargetDir,
                                       in.jobMountedDir, in.sessionHostPorter, in.sessionWritesPIDs, *in.proxy,
                                       std::chrono::system_clock::now(), in.sessionKeyOnStdin);
  if (!prefix) return Unexpected(Errorf("unable to configure the runtime session: %s", prefix.error().Message()));
  args_.insert(args_.end(), prefix->begin(), prefix->end());
  auto supervisor = common_proc::ParseSupervisorArguments(in.supervisor);
  if (!supervisor) return Unexpected(supervisor.error());
  args_.insert(args_.end(), supervisor->begin(), supervisor->end());
  args_.insert(args_.end(), in.command.begin(), in.command.end());
  // Encoded last, since variables added to the payload after this would not reach the job.
  encoded_ = payload.JSON();
  return Ok();
}

Status ClusterHelper::Setup(CapabilitiesLogger& logger, const cruntime::Environments& environments,
                            std::string launcherCluster, std::string contentCluster, std::string environmentId) {
  // An empty name means Local and is replaced before the comparison, so an empty launcher cluster
  // agrees with content that asks for Local. The parameters are copies, so the caller's strings do
  // not change.
  for (std::string* s : {&launcherCluster, &contentCluster, &environmentId}) {
    if (s->empty()) *s = "Local";
  }
  if (contentCluster != launcherCluster) {
    logger.Errorf("Content asked for cluster %s; current cluster is %s", contentCluster, launcherCluster);
    return Unexpected(rebuild(cerrors::RuntimeKind::Unspecified));
  }
  // Local content may use only the Local environment; an id such as "python-39" is refused here
  // even though the clusters agree.
  if (contentCluster == "Local" && environmentId != "Local") {
    logger.Errorf("Content asked for cluster Local but %s is not a Local environment", environmentId);
    return Unexpected(rebuild(cerrors::RuntimeKind::Unspecified));
  }
  // A lookup that fails returns its own error, while one that finds nothing returns the rebuild
  // error.
  auto env = environments.Get(environmentId);
  if (!env) return Unexpected(env.error());
  if (*env == nullptr) {
    logger.Errorf("Unable to locate target environment: %s:%s", contentCluster, environmentId);
    return Unexpected(rebuild(cerrors::RuntimeKind::Unspecified));
  }
  logger.Infof("Using environment %s", (*env)->FullName());
  environment_ = *env;
  return Ok();
}

Status RHelper::Setup(CapabilitiesLogger& logger, const cruntime::Environment& env,
                      const manifest::Manifest* manifest, const std::string& requestedVersion,
                      const capabilities::Directories& dirs, const store::NullBool& managed,
                      std::shared_ptr<const RunnerDataDirConfig> rc) {
  std::optional<std::pair<std::string, std::string>> constraint;
  // Without a manifest there is no constraint, and a missing version leads directly to the rebuild
  // error.
  if (manifest != nullptr) constraint.emplace(manifest->Platform, manifest->Environment.R.Requires);
  auto ins = env.R();
  auto found = findInstallation(logger, env, ins.get(), "an R", requestedVersion, constraint, cerrors::RuntimeKind::R);
  if (!found) return Unexpected(found.error());
  installation_ = *found;
  // An unset flag is not read as false: whether the packages are managed is unknown, so a rebuild
  // is requested.
  if (!managed.Valid) {
    logger.Errorf("R package management strategy is unknown");
    return Unexpected(rebuild(cerrors::RuntimeKind::R));
  }
  // rc is copied, not moved, because Library needs it as well. The cache follows the managed flag,
  // the library whether a host path is set.
  Cache.Setup(dirs.Host->StowawayCacheDir(), dirs.Container->StowawayCacheDir(), managed.Bool, rc);
  const std::string hostLib = dirs.Host->RLibraryDir();
  Library.Setup(hostLib, dirs.Container->RLibraryDir(), !hostLib.empty(), rc);
  auto cfg = current();
  values_ = {{"R_CONFIG_ACTIVE", cfg->R.ConfigActive}};
  const std::string containerLib = dirs.Container->RLibraryDir();
  if (!containerLib.empty()) {
    // The job's own library comes first and the server's R_LIBS after it. With /lib, R 4.3.1 and a
    // server value of /site, the result is /lib/4.3.1:/site. The path is the container's, since
    // the job reads it.
    std::string libs = util::JoinPath(containerLib, installation_->Version().String());
    if (const char* own = std::getenv("R_LIBS"); own != nullptr && *own != '\0') libs += std::string(":") + own;
    values_.push_back({"R_LIBS", libs});
  }
  return Ok();
}

namespace {

// The lookup and cache both Python helpers share.
Status setupPython(CapabilitiesLogger& logger, const cruntime::Environment& env, const manifest::Manifest& manifest,
                   const std::string& requestedVersion, const capabilities::Directories& dirs,
                   const store::NullBool& managed, std::shared_ptr<const RunnerDataDirConfig> rc,
                   versioning::InstallationPtr& installation, DirHelper& cache, std::string* entryPoint) {
  // Kept in a local variable so that the list outlives the raw pointer passed to the lookup.
  auto ins = env.Python();
  auto found = findInstallation(logger, env, ins.get(), "a Python", requestedVersion,
                                std::pair{manifest.Python.Version, manifest.Environment.Python.Requires},
                                cerrors::RuntimeKind::Python);
  if (!found) return Unexpected(found.error());
  installation = *found;
  // ConditionalPythonHelper passes null here, so it accepts a manifest without an entry point.
  if (entryPoint != nullptr) {
    // A Python process without an entry point cannot start; refuse the job
    // here rather than hand the runtime an empty module name.
    if (manifest.Metadata.EntryPoint.empty()) {
      logger.Errorf("The content manifest does not name an entry point");
      return Unexpected(errors::New("The content manifest does not name an entry point"));
    }
    *entryPoint = manifest.Metadata.EntryPoint;
  }
  if (!managed.Valid) {
    logger.Errorf("Python package management strategy is unknown");
    return Unexpected(rebuild(cerrors::RuntimeKind::Python));
  }
  cache.Setup(dirs.Host->PythonEnvironmentCacheDir(), dirs.Container->PythonEnvironmentCacheDir(), managed.Bool,
              std::move(rc));
  return Ok();
}

}  // namespace

Status PythonHelper::Setup(CapabilitiesLogger& logger, const cruntime::Environment& env,
                           const manifest::Manifest& manifest, const std::string& requestedVersion,
                           const capabilities::Directories& dirs, const store::NullBool& managed,
                           std::shared_ptr<const RunnerDataDirConfig> rc) {
  // The address of entryPoint_ makes the entry point mandatory for this helper.
  return setupPython(logger, env, manifest, requestedVersion, dirs, managed, std::move(rc), installation_, Cache,
                     &entryPoint_);
}

Status ConditionalPythonHelper::Setup(CapabilitiesLogger& logger, const cruntime::Environment& env,
                                      const manifest::Manifest& manifest, const std::string& requestedVersion,
                                      const capabilities::Directories& dirs, const store::NullBool& managed,
                                      std::shared_ptr<const RunnerDataDirConfig> rc) {
  // No requested version means the content does not use Python: the call succeeds and sets neither
  // the installation nor the cache.
  if (requestedVersion.empty()) return Ok();
  return setupPython(logger, env, manifest, requestedVersion, dirs, managed, std::move(rc), installation_, Cache,
                     nullptr);
}

Status ScrivelHelper::Setup(CapabilitiesLogger& logger, const cruntime::Environment& env,
                            const manifest::Manifest* manifest, const std::string& requestedVersion,
                            const capabilities::Directories& /*dirs*/) {
  std::optional<std::pair<std::string, std::string>> constraint;
  if (manifest != nullptr) constraint.emplace(manifest->Scrivel.Version, manifest->Environment.Scrivel.Requires);
  auto ins = env.Scrivel();
  auto found = findInstallation(logger, env, ins.get(), "a Scrivel", requestedVersion, constraint,
                                cerrors::RuntimeKind::Scrivel);
  if (!found) return Unexpected(found.error());
  installation_ = *found;
  // Cleared so that a second Setup with an older version does not keep the profile of the first.
  values_.clear();
  // The profile is passed from 1.2.0 on, that version included; 1.1.9 gets no variable.
  if (versioning::CompareVersions(installation_->Version(), versioning::Version(1, 2, 0)) >= 0) {
    values_.push_back({"SCRIVEL_PROFILE", current()->Scrivel.Profile});
  }
  return Ok();
}

Status TensorFlowHelper::Setup(CapabilitiesLogger& logger, const cruntime::Environment& env) {
  auto ins = env.TensorFlow();
  // The requested version is fixed and has no constraint, so a failed lookup here gives the
  // rebuild error.
  auto found = findInstallation(logger, env, ins.get(), "a TensorFlow", "2.0.0", std::nullopt,
                                cerrors::RuntimeKind::TensorFlow);
  if (!found) return Unexpected(found.error());
  installation_ = *found;
  return Ok();
}

Status EnvironmentManagerRHelper::Setup(const store::NullBool& managed) {
  if (!managed.Valid) return Unexpected(rebuild(cerrors::RuntimeKind::R));
  // Unmanaged content gets "none" whatever the configuration says. For managed content the
  // configured manager is used, and an empty setting falls back to "stowaway".
  manager_ = managed.Bool ? current()->R.PackageManager : "none";
  if (managed.Bool && manager_.empty()) manager_ = "stowaway";
  return Ok();
}

Status EnvironmentManagerPythonHelper::Setup(const store::NullBool& managed) {
  // Tells an unset flag from false: unset asks for a rebuild, false gives "none" and true gives
  // "venv".
  if (!managed.Valid) return Unexpected(rebuild(cerrors::RuntimeKind::Python));
  manager_ = managed.Bool ? "venv" : "none";
  return Ok();
}

Status DirectRHelper::Setup(const std::string& version, const std::string& executable) {
  // Both values are needed to name an installation. If one is missing the call still succeeds but
  // sets nothing, so an ok Status does not mean that R is present.
  if (version.empty() || executable.empty()) return Ok();
  auto v = versioning::ParseVersion(version);
  if (!v) return Unexpected(v.error());
  // Built from the given path and version without searching an environment's list, so the
  // executable is not looked up here.
  installation_ = versioning::NewInstallation(executable, *v);
  values_ = {{"R_CONFIG_ACTIVE", current()->R.ConfigActive}};
  return Ok();
}

Status DirectPythonHelper::Setup(const std::string& version, const std::string& executable) {
  // As with DirectRHelper, a missing value is no error and leaves the installation as it was.
  if (version.empty() || executable.empty()) return Ok();
  auto v = versioning::ParseVersion(version);
  if (!v) return Unexpected(v.error());
  installation_ = versioning::NewInstallation(executable, *v);
  return Ok();
}

Status DirectClusterHelper::Setup(const std::string& cluster, const std::string& image) {
  // The checks run from the server's setting to the content's own values, so the message names the
  // first thing that is missing. The fields are set only after all three pass.
  if (!current()->IsOffHostExecution()) {
    return Unexpected(errors::New("content requested to run an image but off-host execution is not enabled"));
  }
  if (cluster.empty()) {
    return Unexpected(errors::New("content requested to run an image but there is no cluster configured"));
  }
  if (image.empty()) {
    return Unexpected(errors::New("content requested to run an image but no container image was specified"));
  }
  cluster_ = cluster;
  image_ = image;
  cache_ = cruntime::ImageNameToCacheName(image);
  return Ok();
}

Status ProtocolHelper::Setup() {
  // Stored as JSON text, ready to be passed on as a single string.
  disabledJSON_ = nlohmann::json(current()->Applications.DisabledProtocols.Get()).dump();
  return Ok();
}

}  // namespace halyard::job::capabilities
