/*
 * Works out what a job is given besides its directories: environment variables, labels, resource
 * limits, extra volumes and a build configuration file, and checks that the content's owner may
 * use the execution environment. Setup methods turn the configuration and the job's identity into
 * lists or maps held by the helper, and Concat joins such lists in the caller's order. The
 * provisioned API key and the job secret belong to one job key, so their clean-up is handed to the
 * caller's CloseScope. Several helpers do nothing in the engine edition, and others depend on
 * whether the job runs off this host.
 */
#include "job/capabilities/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <stdexcept>
#include <cstdio>

#include "apps/apikey/provisioner.h"
#include "auth/authroles/auth_role.h"
#include "auth/jwt/tokens.h"
#include "cerrors/cerrors.h"
#include "config/git_settings.h"
#include "cruntime/permissions/permissions.h"
#include "config/configuration.h"
#include "job/capabilities/internal/current.h"
#include "keysmith/crypt/crypter.h"
#include "otel/api/propagation.h"
#include "project/project.h"
#include "store/environment_record.h"
#include "store/guid.h"
#include "store/job_record.h"
#include "store/jobs.h"
#include "store/store.h"
#include "util/child_process.h"
#include "util/crypt/session_tls.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/random.h"
#include "util/random.h"
#include "util/url.h"
#include "worker/appspec/app_spec.h"
#include "zqlog/logger.h"

// POSIX leaves the declaration of this array to the program. BaseEnvironmentHelper::Setup copies
// it.
extern char** environ;

namespace halyard::job::capabilities {
namespace {

using internal::current;

// Puts the launcher's prefix before a short name, so "job-key" becomes the prefix followed by
// "job-key".
std::string label(std::string_view name) { return std::string(launcher::kLabelPrefix) + std::string(name); }

// A version that is not set leaves its label out instead of writing an empty one. Labels already
// in the map under the same names are overwritten.
void versionLabels(std::map<std::string, std::string>& labels, const OptionalVersion& r, const OptionalVersion& python,
                   const OptionalVersion& scrivel, const OptionalVersion& tensorflow) {
  if (r) labels[label("r-version")] = r->String();
  if (python) labels[label("python-version")] = python->String();
  if (scrivel) labels[label("scrivel-version")] = scrivel->String();
  if (tensorflow) labels[label("tensorflow-version")] = tensorflow->String();
}

// The shortest decimal text that reads back to the same double, never with
// an exponent.
std::string shortestDecimal(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace

// Appends the variables that tell content about this server and job. The API key and the session
// token are made only when their settings are on, and a failure in either ends Setup with that
// error. Values are added without clearing the list, as in SetSessionTokenFile, so neither call
// discards what the other added.
Status ProgrammerHelper::Setup(apps::apikey::Provisioner& provisioner,
                               auth::jwt::ContentSessionTokenCreator* tokenCreator, util::CloseScope& scope,
                               int64_t contentId, const std::string& contentGUID,
                               const store::storetypes::JobKey& jobKey) {
  if (project::EngineEdition()) return Ok();
  auto cfg = current();
  values_.push_back({"KELBROOK_PRODUCT", "HALYARD"});
  values_.push_back({"ORVANE_PRODUCT", "HALYARD"});
  if (cfg->Applications.DefaultServerEnv) values_.push_back({"HALYARD_SERVER", cfg->Server.EnvAddress});
  // Registered before the key is provisioned, so the closer for this job key is already in the
  // scope if Provision or a later step fails.
  scope.Add({std::shared_ptr<io::Closer>(provisioner.NewCloser(jobKey.String()))});
  if (cfg->Applications.DefaultAPIKeyEnv) {
    auto key = provisioner.Provision(contentId, jobKey.String());
    if (!key) return Unexpected(key.error());
    values_.push_back({"HALYARD_API_KEY", key->Key});
  }
  values_.push_back({"SPARK_CONNECT_USER_AGENT", "orvane-halyard/" + project::Version()});
  values_.push_back({"SF_PARTNER", "orvane_halyard"});
  values_.push_back({"HALYARD_CONTENT_GUID", contentGUID});
  values_.push_back({"HALYARD_CONTENT_JOB_KEY", jobKey.String()});
  if (cfg->Applications.OAuthIntegrationsEnabled) {
    // A null creator is accepted as long as OAuth integrations are off; with them on it is an
    // error, not a missing variable.
    if (tokenCreator == nullptr) return Unexpected(errors::New("no content session token creator"));
    auto token = tokenCreator->Create(contentGUID, contentId, jobKey.String());
    if (!token) return Unexpected(token.error());
    values_.push_back({"HALYARD_CONTENT_SESSION_TOKEN", token->Token});
  }
  return Ok();
}

// Announces the path of the token file as the job sees it and writes no file itself. A job
// directory of "/mnt/job" gives "/mnt/job/.halyard/session-token". A refresh interval of zero or
// an empty job directory leaves the variable out.
void ProgrammerHelper::SetSessionTokenFile(const config::Configuration& cfg, const std::string& containerJobDir) {
  if (project::EngineEdition()) return;
  if (!cfg.Applications.OAuthIntegrationsEnabled) return;
  if (cfg.Applications.ContentSessionTokenRefreshInterval.chrono().count() == 0 || containerJobDir.empty()) return;
  values_.push_back(
      {"HALYARD_CONTENT_SESSION_TOKEN_FILE", util::JoinPath(util::JoinPath(containerJobDir, ".halyard"), "session-token")});
}

Status BaseEnvironmentHelper::Setup(bool kubernetes) {
  std::vector<std::string> env;
  // Each entry is copied whole as "NAME=value", which is the form the prefix tests in SetupFrom
  // rely on.
  for (char** e = environ; e != nullptr && *e != nullptr; e++) env.emplace_back(*e);
  return SetupFrom(kubernetes, env);
}

// Filters the given environment in stages and then splits it into names and values. Taking the
// list as an argument lets a caller supply one other than the process's own. For Kubernetes the
// result is empty, so nothing of the server's environment reaches the pod through this helper.
Status BaseEnvironmentHelper::SetupFrom(bool kubernetes, const std::vector<std::string>& serverEnvironment) {
  values_.clear();
  if (kubernetes) return Ok();
  auto cfg = current();
  std::vector<std::string> env = serverEnvironment;
  if (!cfg->Applications.InheritSystemEnvVars) {
    // Without inheritance only PATH and R_LIBS survive, in that order whatever their order in the
    // input. If a name occurs twice the last entry wins. The equals sign in the prefix keeps names
    // such as R_LIBS_USER from matching.
    std::optional<std::string> path, rlibs;
    for (const std::string& e : env) {
      if (e.starts_with("PATH=")) path = e;
      if (e.starts_with("R_LIBS=")) rlibs = e;
    }
    env.clear();
    if (path) env.push_back(*path);
    if (rlibs) env.push_back(*rlibs);
  }
  if (cfg->Server.RemoveHalyardEnvVars) {
    // Drops the server's own settings. This matters only with inheritance on, since neither of the
    // two names kept above starts with this prefix.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("HALYARD_"); });
  }
  if (!project::EngineEdition()) env = util::RemoveStandardEnvVars(env);
  auto values = launcher::EnvironmentValuesFromPairs(env);
  // If the pairs yield no values, the list stays empty from the clear at the top.
  if (values.values) values_ = std::move(*values.values);
  return Ok();
}

// Draws a random secret for the job, stores it encrypted and keeps the plain bytes in secret_ for
// this helper's user. The row is deleted through the scope. Outside the engine edition cstore must
// not be null, because it is dereferenced to create the row.
Status JobSecretHelper::Setup(std::shared_ptr<store::Store> cstore, int64_t appId,
                              const store::storetypes::JobKey& jobKey, util::CloseScope& scope) {
  if (project::EngineEdition()) return Ok();
  cstore_ = std::move(cstore);
  appId_ = appId;
  jobKey_ = jobKey;
  auto bytes = util::CryptoRandomBytes(32);
  if (!bytes) return Unexpected(bytes.error());
  auto cfg = current();
  // Without a server key the secret could be stored only in the clear, so Setup fails before it
  // touches the store.
  if (cfg->Crypter() == nullptr) return Unexpected(errors::New("no server key to seal the job secret"));
  auto sealed = cfg->Crypter()->Encrypt(*bytes);
  if (!sealed) return Unexpected(sealed.error());
  store::JobSecretRecord row;
  row.AppId = appId;
  row.JobKey = jobKey;
  row.Secret = store::storetypes::JobSecret(*sealed);
  if (auto st = store::CreateJobSecret(*cstore_, row); !st) return Unexpected(st.error());
  // The scope owns a handle to this helper's row, not the helper itself.
  auto closer = std::make_shared<JobSecretHelper>();
  // These three fields are what Close needs to find the row. The closer gets no copy of the
  // secret, and the caller's helper may be destroyed before the scope is.
  closer->cstore_ = cstore_;
  closer->appId_ = appId_;
  closer->jobKey_ = jobKey_;
  // Added only after the row has been created, so a failure further up leaves the scope with
  // nothing to delete.
  scope.Add({closer});
  secret_ = store::storetypes::JobSecret(*bytes);
  return Ok();
}

Status JobSecretHelper::Close() {
  // A helper that was never set up has no store, which makes closing it harmless.
  if (project::EngineEdition() || cstore_ == nullptr) return Ok();
  return store::DeleteJobSecret(*cstore_, appId_, jobKey_);
}

Status TLSCertHelper::Setup(const util::crypt::SessionTLSProvider& provider) {
  values_.clear();
  auto texts = provider.Generate();
  if (!texts) return Unexpected(Errorf("failed to generate TLS certificate: %w", texts.error()));
  // Either text being present sets both variables, so one of them may be empty. When both are
  // empty the provider supplied no certificate, and the job gets neither variable.
  if (!texts->sessionTLSKey.empty() || !texts->sessionTLSCert.empty()) {
    values_.push_back({"SESSION_TLS_KEY", texts->sessionTLSKey});
    values_.push_back({"SESSION_TLS_CERT", texts->sessionTLSCert});
  }
  return Ok();
}

// Chooses between two ways of exporting telemetry, with the collector taking precedence over trace
// files. Values from an earlier call are cleared first, so a configuration that enables neither
// leaves the list empty.
void ContentOTelHelper::Setup(const config::Configuration& cfg, const ContentOTelSetupInput& input) {
  values_.clear();
  if (cfg.OpenTelemetry.ContentTelemetryEnabled) {
    // Returns instead of falling through: with content telemetry on but no endpoint, or with the
    // job off this host, trace files are not used as a substitute.
    if (cfg.OpenTelemetry.CollectorEndpoint.empty() || cfg.IsOffHostExecution()) return;
    values_ = {{"OTEL_EXPORTER_OTLP_ENDPOINT", cfg.OpenTelemetry.CollectorEndpoint},
               {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"},
               {"OTEL_LOGS_EXPORTER", "otlp"},
               {"OTEL_METRICS_EXPORTER", "otlp"},
               {"OTEL_TRACES_EXPORTER", "otlp"},
               {"OTEL_SERVICE_NAME", "orvane-halyard-content-" + input.AppGUID}};
    return;
  }
  // Trace files need three things: the server's permission, the content's own setting and a job
  // directory to hold them.
  if (cfg.Applications.AllowTraceCollection && input.TraceCollectionEnabled && !input.JobDir.empty()) {
    values_ = {{"OTEL_TRACES_EXPORTER", "otlp/file"},
               {"OTEL_EXPORTER_OTLP_TRACES_FILE", util::JoinPath(input.JobDir, "trace-%N.jsonl")},
               {"OTEL_EXPORTER_OTLP_TRACES_FILE_FILE_SIZE", Sprintf("%dMB", cfg.Applications.TraceMaxSize)},
               {"OTEL_EXPORTER_OTLP_TRACES_FILE_ROTATE_SIZE", std::to_string(cfg.Applications.TraceMaxBackups)}};
  }
}

// Passes the caller's trace on to the job. The context is injected into a map, and its entries
// become variables by upper-casing the key, so "traceparent" arrives as TRACELET_TRACEPARENT.
// Without a traceparent or a collector endpoint, the job is told to disable tracing instead.
void PythonOTelHelper::Setup(const Context& ctx, const store::storetypes::JobKey& jobKey, const RelIDs& ids) {
  values_ = {{"TRACELET_PREFIX", "TRACELET"}, {"TRACELET_SERVICE_NAME", "orvane-halyard-python"}};
  std::map<std::string, std::string> carrierMap;
  // The carrier writes through to carrierMap, which is why the map itself is read after the
  // injection.
  otel::api::MapCarrier carrier(carrierMap);
  otel::api::InjectTraceContext(ctx, carrier);
  auto endpoint = current()->OpenTelemetry.CollectorEndpoint;
  auto tp = carrierMap.find("traceparent");
  if (tp != carrierMap.end() && !tp->second.empty() && !endpoint.empty()) {
    values_.push_back({"TRACELET_EXPORTER_OTLP_ENDPOINT", endpoint});
    for (const auto& [k, v] : carrierMap) {
      std::string upper = k;
      // The inner cast matters because toupper is undefined for negative values, which a plain
      // char can hold.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      values_.push_back({"TRACELET_" + upper, v});
    }
    for (auto& v : pythonOTelResourceAttributes(ids, jobKey)) values_.push_back(std::move(v));
  } else {
    values_.push_back({"TRACELET_SDK_DISABLED", "true"});
  }
}

// Joins the ids that are present into one comma-separated variable. Zero ids and empty strings are
// left out: content id 12, bundle id 8 and job key "abc" alone give
// "content.id=12,content.bundle.id=8,job.key=abc". With nothing to report the list is empty, so no
// blank variable is set.
EnvironmentValues pythonOTelResourceAttributes(const RelIDs& ids, const store::storetypes::JobKey& jobKey) {
  std::vector<std::string> pairs;
  if (!ids.ContentGUID.empty()) pairs.push_back("content.guid=" + util::PathEscape(ids.ContentGUID));
  if (ids.ContentId != 0) pairs.push_back(Sprintf("content.id=%d", ids.ContentId));
  if (ids.BundleId != 0) pairs.push_back(Sprintf("content.bundle.id=%d", ids.BundleId));
  if (ids.VariantId != 0) pairs.push_back(Sprintf("content.variant.id=%d", ids.VariantId));
  if (!jobKey.empty()) pairs.push_back("job.key=" + util::PathEscape(jobKey.String()));
  if (pairs.empty()) return {};
  std::string joined;
  for (const std::string& p : pairs) joined += (joined.empty() ? "" : ",") + p;
  return {{"TRACELET_RESOURCE_ATTRIBUTES", joined}};
}

Status RuntimeLabelHelper::Setup(const worker::appspec::AppSpec& spec, const store::UserRecord* owner,
                                 const std::string& nodeName, const store::storetypes::JobKey& jobKey,
                                 const std::string& jobTag, const OptionalVersion& r, const OptionalVersion& python,
                                 const OptionalVersion& scrivel, const OptionalVersion& tensorflow,
                                 const std::map<std::string, std::string>* extraLabels) {
  labels_.clear();
  // The extra labels go in first so that the assignments below win whenever a caller's label has
  // the same name.
  if (extraLabels != nullptr) labels_ = *extraLabels;
  labels_[label("halyard-node")] = launcher::TrimLabelValue(nodeName);
  labels_[label("content-name")] = launcher::TrimLabelValue(spec.ShortName);
  labels_[label("content-id")] = std::to_string(spec.Id);
  labels_[label("content-guid")] = spec.AppGUID;
  labels_[label("bundle-id")] = spec.BundleId.String();
  labels_[label("job-key")] = jobKey.String();
  labels_[label("job-tag")] = jobTag;
  // The owner may be null even with the setting on; the label is then left out.
  if (current()->Launcher.KubernetesAttachAppOwnerLabel && owner != nullptr) {
    labels_[label("owner-guid")] = owner->Guid.String();
  }
  // A variant id of zero means there is no variant. Nothing is written then, so an extra label of
  // that name would remain.
  if (spec.VariantId.Int64() != 0) labels_[label("variant-id")] = spec.VariantId.String();
  versionLabels(labels_, r, python, scrivel, tensorflow);
  return Ok();
}

// The counterpart of RuntimeLabelHelper for builds, working from plain ids instead of an AppSpec.
// It sets no labels for the content's name, owner or variant and takes no extra ones.
Status BuildLabelHelper::Setup(int64_t contentId, const std::string& contentGUID, int64_t bundleId,
                               const std::string& nodeName, const store::storetypes::JobKey& jobKey,
                               const std::string& jobTag, const OptionalVersion& r, const OptionalVersion& python,
                               const OptionalVersion& scrivel, const OptionalVersion& tensorflow) {
  labels_.clear();
  labels_[label("halyard-node")] = launcher::TrimLabelValue(nodeName);
  labels_[label("content-id")] = std::to_string(contentId);
  labels_[label("content-guid")] = contentGUID;
  labels_[label("bundle-id")] = std::to_string(bundleId);
  labels_[label("job-key")] = jobKey.String();
  labels_[label("job-tag")] = jobTag;
  versionLabels(labels_, r, python, scrivel, tensorflow);
  return Ok();
}

// Zero means that no limit was set, so such an entry is omitted instead of being sent as "0". CPU
// figures may be fractions and go through shortestDecimal: 0.5 becomes "0.5" and 2.0 becomes "2".
std::vector<launcher::ResourceLimit> ResourceConstraintHelper::ResourceLimits() const {
  std::vector<launcher::ResourceLimit> limits;
  if (memoryRequest != 0) limits.push_back({"Memory Request", std::to_string(memoryRequest), "", ""});
  if (memoryLimit != 0) limits.push_back({"memory", std::to_string(memoryLimit), "", ""});
  if (cpuRequest != 0) limits.push_back({"CPU Request", shortestDecimal(cpuRequest), "", ""});
  if (cpuLimit != 0) limits.push_back({"cpuCount", shortestDecimal(cpuLimit), "", ""});
  if (gpuLimitAMD != 0) limits.push_back({"AMD GPUs", std::to_string(gpuLimitAMD), "", ""});
  if (gpuLimitNvidia != 0) limits.push_back({"NVIDIA GPUs", std::to_string(gpuLimitNvidia), "", ""});
  return limits;
}

// Gives no mounts, and no error, unless the helper has both its configuration and provider, the
// job runs off this host and the early-access switch is on. A single volume that cannot be
// converted fails the whole call, and the mounts gathered before it are dropped.
Result<std::vector<launcher::Mount>> VolumeHelper::Mounts() const {
  std::vector<launcher::Mount> mounts;
  if (cfg_ == nullptr || provider_ == nullptr) return mounts;
  if (!cfg_->IsOffHostExecution() || !cfg_->EarlyAccess.ExecutionEnvironmentsVolumeMounts) return mounts;
  for (const store::VolumeRecord& v : provider_->Volumes()) {
    auto m = toMount(v);
    if (!m) return Unexpected(m.error());
    mounts.push_back(std::move(*m));
  }
  return mounts;
}

Result<launcher::Mount> toMount(const store::VolumeRecord& v) {
  launcher::MountSource source;
  if (v.VolumeType == "nfs") {
    source = launcher::NewMountSourceNFS(v.NFSHost.String, v.NFSExportPath.String);
  } else if (v.VolumeType == "pvc") {
    // The second argument is the path inside the claim; it is empty because the record's claim is
    // mounted as a whole.
    source = launcher::NewMountSourcePVC(v.PVCName.String, "");
  } else {
    return Unexpected(errors::New("unsupported volume type"));
  }
  // Marked as user-managed, unlike the application-managed mounts that DirHelper makes for the
  // job's own directories.
  launcher::Mount m(std::move(source), v.TargetPath, v.ReadOnly, launcher::ManagerType::kUser);
  return m;
}

Status BuildConfigFileHelper::WriteToBundle(const std::string& workingDir) const {
  // Generated before anything is opened, so a failure here leaves the bundle directory untouched.
  auto json = config_->JSON();
  if (!json) return Unexpected(Errorf("unable to generate build config json: %w", json.error()));
  // The content's account can write the bundle directory: a link planted
  // there must not steer root's write, so a fresh file is made beside the
  // target without following links and renamed over whatever stands there.
  const std::string path = util::JoinPath(workingDir, std::string(kBuildConfigFileName));
  // The calls below work relative to this descriptor, so the create, the rename and the clean-up
  // act on the same directory even if workingDir is renamed or replaced meanwhile.
  int dir = ::open(workingDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Unexpected(util::NewPathError("open", workingDir, errno));
  // Closes the directory on every return path, after any unlinkat that still needs it.
  struct dirCloser {
    int fd;
    ~dirCloser() { ::close(fd); }
  } closeDir{dir};
  const std::string tmp = std::string(kBuildConfigFileName) + "." + util::RandomString(12);
  // O_EXCL makes the call fail if the name already exists, even as a dangling link, so the
  // descriptor refers to a file created here.
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Unexpected(util::NewPathError("open", util::JoinPath(workingDir, tmp), errno));
  // Takes the error number as an argument because the close and the unlink inside may change
  // errno. It removes the temporary file, so a failed write leaves none behind.
  auto fail = [&](std::string_view op, int err) -> Status {
    ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    return Unexpected(util::NewPathError(std::string(op), util::JoinPath(workingDir, tmp), err));
  };
  for (std::string_view rest = *json; !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    // An interrupted call has written nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    // A write may take only part of the data. After 4096 of 10000 bytes the loop goes on with the
    // remaining 5904.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The mode is set through the descriptor, whatever the umask left.
  if (::fchmod(fd, 0644) != 0) return fail("chmod", errno);
  // Handled without fail(), which would close the descriptor a second time. Some file systems
  // report a failed write only at this point, so the result is checked before the file takes its
  // final name.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return Unexpected(util::NewPathError("close", util::JoinPath(workingDir, tmp), err));
  }
  // Both names lie in one directory, so the rename replaces the old entry in a single step: a
  // reader sees the old file or the complete new one. A link under the final name is itself
  // replaced, not followed.
  if (::renameat(dir, tmp.c_str(), dir, std::string(kBuildConfigFileName).c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return Unexpected(util::NewPathError("rename", path, err));
  }
  return Ok();
}

// Applies only to off-host jobs with environment access control switched on, and passes over
// system checks. Otherwise it needs an owner, whose role and record decide the outcome.
Status EnvironmentPermissionsHelper::Setup(store::StatementRunner& db, CapabilitiesLogger& logger,
                                           const std::string& environmentId, const store::UserRecord* owner,
                                           bool systemCheck) {
  auto cfg = current();
  if (!cfg->IsOffHostExecution() || !cfg->EarlyAccess.ExecutionEnvironmentsAccessControl || systemCheck) return Ok();
  if (owner == nullptr) {
    return Unexpected(errors::New("failed to validate execution environment permissions: content owner is nil"));
  }
  auto role = auth::authroles::AuthRoleFromString(owner->UserRole);
  if (!role) return Unexpected(role.error());
  std::optional<store::GUID> guid;
  // An id that does not parse as a GUID is not an error here: the check still runs, with no
  // particular environment named.
  if (auto g = store::GUIDFromString(environmentId); g) guid = *g;
  auto st = cruntime::permissions::CheckUserHasPermissionForEnvironment(db, *role, *owner, guid);
  if (!st) {
    // A refusal is explained in the job's log and returned as a rebuild error, so the caller gets
    // that type and not the original. Other failures, such as one from the database, pass through
    // unchanged.
    if (errors::Is(st.error(), cruntime::permissions::ErrPermissionDenied)) {
      logger.Errorf("%s", "The owner of this content item does not have permission to use any compatible environments.");
      return Unexpected(cerrors::NewRebuildError(cerrors::RuntimeKind::Unspecified));
    }
    return Unexpected(st.error());
  }
  return Ok();
}

// Exposes the server's stored Git credentials to package restore under one set of variable names
// per host. Nothing is set unless the restore setting is on, and a host without a matching
// credential adds no variable.
Status GitCredentialsHelper::Setup() {
  values_.clear();
  auto cfg = current();
  if (!cfg->R.RestoreUsesGitCredentials) return Ok();
  // Passwords are stored encrypted and are decrypted with the server's key only for a host that
  // matched.
  auto password = [&](const config::GitCredential& c) {
    return c.Password.TryDecrypt(*zqlog::DefaultLogger(), cfg->Crypter().get());
  };
  if (auto [c, ok] = config::GetGitCredentialMatchingHost(*cfg, "https://github.com/"); ok) {
    values_.push_back({"GITHUB_PAT", password(c)});
  }
  if (auto [c, ok] = config::GetGitCredentialMatchingHost(*cfg, "https://gitlab.com/"); ok) {
    values_.push_back({"GITLAB_PAT", password(c)});
  }
  auto bitbucket = config::GetGitCredentialMatchingHost(*cfg, "https://bitbucket.org/");
  // The API host is a fallback, tried only when the main host has no credential, so at most one
  // Bitbucket login is passed on.
  if (!bitbucket.second) bitbucket = config::GetGitCredentialMatchingHost(*cfg, "https://api.bitbucket.org/");
  if (bitbucket.second) {
    values_.push_back({"BITBUCKET_USERNAME", bitbucket.first.Username});
    values_.push_back({"BITBUCKET_PASSWORD", password(bitbucket.first)});
  }
  return Ok();
}

// Keeps the order of the lists and of the entries within them. Repeated names are not merged, so a
// variable found in two lists appears twice. The pointers must not be null.
EnvironmentValues Concat(std::initializer_list<const EnvironmentValues*> lists) {
  EnvironmentValues all;
  for (const EnvironmentValues* l : lists) all.insert(all.end(), l->begin(), l->end());
  return all;
}

}  // namespace halyard::job::capabilities
