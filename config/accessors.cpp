#include "config/accessors.h"

#include <cstdlib>
#include <mutex>

#include "config/configuration.h"
#include "config/defaults.h"
#include "keysmith/crypt/crypter.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/git_cache_dir.h"
#include "util/ports.h"
#include "util/url.h"

namespace halyard::config {
namespace {

// Endpoints of outside services the derived values name.
constexpr std::string_view kMicrosoftLoginHost = "https://login.microsoftonline.com";
constexpr std::string_view kAzurePostgresScope = "https://ossrdbms-aad.database.windows.net/.default";

Status validateGroups(bool autoProvision, bool byUniqueId) {
  return Validate(CommonGroupProvisioning{autoProvision, byUniqueId});
}

}  // namespace

const std::string& WorkspacesDir(const ServerConfig& s) { return s.workspacesDir; }
const std::string& StowawayCacheDir(const ServerConfig& s) { return s.stowawayCacheDir; }
const std::string& LockboxCacheDir(const ServerConfig& s) { return s.lockboxCacheDir; }
const std::string& RLibraryDir(const ServerConfig& s) { return s.rLibraryDir; }
const std::string& JobsDir(const ServerConfig& s) { return s.jobsDir; }
const std::string& PythonEnvironmentCacheDir(const ServerConfig& s) { return s.pyEnvironmentCacheDir; }
const std::string& GitCacheDir(const ServerConfig& s) { return s.gitCacheDir; }
std::string JobDir(const ServerConfig& s, int64_t contentId, std::string_view jobKey) {
  return util::JoinPath(util::JoinPath(s.jobsDir, std::to_string(contentId)), jobKey);
}

const std::string& AppDir(const MountConfig& m) { return m.appDir; }
const std::string& BookmarksDir(const MountConfig& m) { return m.bookmarksDir; }
const std::string& OutputDir(const MountConfig& m) { return m.outputDir; }
const std::string& RLibraryDir(const MountConfig& m) { return m.rLibraryDir; }
const std::string& StowawayCacheDir(const MountConfig& m) { return m.stowawayCacheDir; }
const std::string& LockboxCacheDir(const MountConfig& m) { return m.lockboxCacheDir; }
const std::string& EmptyDir(const MountConfig& m) { return m.emptyDir; }
const std::string& TempDir(const MountConfig& m) { return m.tempDir; }
const std::string& PythonEnvironmentCacheDir(const MountConfig& m) { return m.pyEnvironmentCacheDir; }
const std::string& GitCacheDir(const MountConfig& m) { return m.gitCacheDir; }
const std::string& JobDir(const MountConfig& m) { return m.jobDir; }
const std::string& AppDataDir(const MountConfig& m) { return m.appDataDir; }

const std::string& AppsDir(const ApplicationConfig& a) { return a.appsDir; }
const std::string& BookmarksDir(const ApplicationConfig& a) { return a.bookmarksDir; }
const std::string& BundlesDir(const ApplicationConfig& a) { return a.bundlesDir; }
const std::string& ImagesDir(const ApplicationConfig& a) { return a.imagesDir; }
const std::string& OutputDir(const ApplicationConfig& a) { return a.outputDir; }
void SetOutputDir(ApplicationConfig& a, std::string dir) { a.outputDir = std::move(dir); }
const std::string& DataDir(const ApplicationConfig& a) { return a.dataDir; }
const std::string& OverridesDir(const ApplicationConfig& a) { return a.overridesDir; }
const std::string& VariantOverridesDir(const ApplicationConfig& a) { return a.variantOverridesDir; }
int32_t GetSharedRunAsUnixGroupId(const ApplicationConfig& a) { return a.sharedRunAsUnixGroupId; }
void SetSharedRunAsUnixGroupId(ApplicationConfig& a, int32_t gid) { a.sharedRunAsUnixGroupId = gid; }
const AccessType& GetMostPermissiveAccessType(const ApplicationConfig& a, std::string_view role) {
  return role == "administrator" ? a.AdminMostPermissiveAccessType : a.MostPermissiveAccessType;
}

const std::string& DbPath(const SQLiteConfig& s) { return s.dbPath; }
const std::string& InstrumentationDbPath(const SQLiteConfig& s) { return s.instrumentationDbPath; }

bool IsPassword(const AuthenticationConfig& a) { return a.Provider.String() == "password"; }

Status Validate(const CommonGroupProvisioning& g) {
  if (g.GroupsByUniqueId && g.GroupsAutoProvision) {
    return Unexpected(errors::New(
        "GroupsAutoProvision cannot be used with GroupsByUniqueId. These groups must be created through the Halyard "
        "Server API"));
  }
  return Ok();
}
Status Validate(const OAuth2Config& s) { return validateGroups(s.GroupsAutoProvision, s.GroupsByUniqueId); }
Status Validate(const SAMLConfig& s) { return validateGroups(s.GroupsAutoProvision, s.GroupsByUniqueId); }
Status Validate(const LDAPConfig& s) { return validateGroups(s.GroupsAutoProvision, s.GroupsByUniqueId); }
Status Validate(const ProxyAuthConfig& s) { return validateGroups(s.GroupsAutoProvision, s.GroupsByUniqueId); }

bool IsGoogle(const OAuth2Config& o) { return o.OpenIDConnectIssuer == GoogleOIDCIssuer(); }
bool IsOkta(const OAuth2Config& o) { return o.OpenIDConnectIssuer.find("okta") != std::string::npos; }

std::string TargetContentImage(const BuildpackConfig& b, std::string_view contentGuid, int64_t bundleId) {
  return Sprintf("%s:%s-%d", b.ContentImageRepository, contentGuid, bundleId);
}

bool Enabled(const MetricsConfig& m) { return m.EnabledDeprecated.value_or(false); }
std::string DataPath(const MetricsConfig& m) { return m.DataPathDeprecated.value_or(""); }
halyard::Duration Interval(const MetricsConfig& m) {
  return m.IntervalDeprecated ? m.IntervalDeprecated->Get() : halyard::Duration(std::chrono::seconds(60));
}
std::string DomainSocket(const MetricsConfig& m) {
  if (m.DomainSocketDeprecated) return *m.DomainSocketDeprecated;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  return util::JoinPath(dir, "halyard-server/corvel-monitor.socket");
}
bool RRDEnabled(const MetricsConfig& m) { return m.RRDEnabledDeprecated.value_or(Enabled(m)); }
bool GraphiteEnabled(const MetricsConfig& m) { return m.GraphiteEnabledDeprecated.value_or(false); }
std::string GraphiteHost(const MetricsConfig& m) { return m.GraphiteHostDeprecated.value_or("127.0.0.1"); }
int GraphitePort(const MetricsConfig& m) {
  return m.GraphitePortDeprecated ? m.GraphitePortDeprecated->Get() : 2003;
}
std::string GraphiteClientId(const MetricsConfig& m) { return m.GraphiteClientIdDeprecated.value_or(""); }
bool PrometheusEnabled(const MetricsConfig& m) {
  return !m.PrometheusListen.empty() || !m.PrometheusUnixDomainSocket.empty();
}
bool ApplicationsEnabled(const MetricsConfig& m) {
  return PrometheusEnabled(m) && m.PrometheusCollectorApplicationsEnabled;
}
bool BuildEnabled(const MetricsConfig& m) { return PrometheusEnabled(m) && m.PrometheusCollectorBuildEnabled; }
bool HTTPEnabled(const MetricsConfig& m) {
  return PrometheusEnabled(m) && (m.PrometheusCollectorHTTPEnabled || m.HTTPRequestLatencyEnabled);
}
bool PlatformRuntimeEnabled(const MetricsConfig& m) {
  return PrometheusEnabled(m) && m.PrometheusCollectorPlatformRuntimeEnabled;
}
bool QueueEnabled(const MetricsConfig& m) { return PrometheusEnabled(m) && m.PrometheusCollectorQueueEnabled; }
bool OTelEnabled(const MetricsConfig& m) { return PrometheusEnabled(m) && m.PrometheusCollectorOTelEnabled; }

void ConfigurePortAuthority(const Configuration& c) {
  for (util::PortAuthority* pa : {&util::DefaultPortFinder(), &util::LoopbackPortFinder()}) {
    pa->SetExpiration(c.Applications.RuntimePortExpiration.Get());
    pa->SetAttempts(static_cast<int>(c.Applications.RuntimePortAttempts));
  }
}

// ---- Operations of the whole record.

struct Configuration::azureState {
  std::once_flag once;
  std::shared_ptr<const AzureClientConfig> client;
};

std::shared_ptr<Configuration::azureState> Configuration::newAzureState() { return std::make_shared<azureState>(); }

std::shared_ptr<const AzureClientConfig> Configuration::AzureClient() const {
  std::call_once(azure_->once, [this] {
    if (Postgres.AzureClientId.empty()) return;
    auto client = std::make_shared<AzureClientConfig>();
    client->ClientID = Postgres.AzureClientId;
    client->ClientSecret = Postgres.AzureClientSecret.TryDecrypt(*Logger(), crypter_.get());
    client->TokenURL = Sprintf("%s/%s/oauth2/v2.0/token", kMicrosoftLoginHost, Postgres.AzureTenantId);
    client->Scopes = {std::string(kAzurePostgresScope)};
    azure_->client = std::move(client);
  });
  return azure_->client;
}

Result<std::string> Configuration::GitRepositoryCacheDir(std::string_view repositoryURL) const {
  return util::GitRepositoryCacheDir(GitCacheDir(Server), repositoryURL);
}

std::string Configuration::GetRPackageRepositories() const {
  std::string out;
  for (const auto& [name, repo] : RPackageRepository) {
    if (!out.empty()) out += ",";
    out += Sprintf("%s=%s", name, repo.URL);
  }
  return out;
}

Result<std::string> Configuration::EncryptWithKey(std::string_view plain) const { return crypter_->Encrypt(plain); }

Result<std::string> Configuration::DecryptWithKey(std::string_view payload) const {
  return crypter_->Decrypt(payload);
}

Status Configuration::ExtendEncryptedEnvWithKey(std::map<std::string, std::string>& env,
                                                const std::map<std::string, std::string>& more, bool overwrite) const {
  return keysmith::crypt::ExtendEncryptedEnv(*crypter_, env, more, overwrite);
}

bool Configuration::IsNativeExecution() const {
  return !Launcher.Enabled && !Kubernetes.Enabled && !Applications.UnmountedExecution;
}
bool Configuration::IsUnmountedExecution() const { return Applications.UnmountedExecution; }
bool Configuration::IsLauncherExecution() const { return Launcher.Enabled; }
bool Configuration::IsLauncherLocalExecution() const { return Launcher.Enabled && Launcher.Local; }
bool Configuration::IsLauncherKubernetesExecution() const { return Launcher.Enabled && Launcher.Kubernetes; }
bool Configuration::IsKubernetesExecution() const { return Kubernetes.Enabled; }
bool Configuration::IsOffHostExecution() const {
  return (Launcher.Enabled && Launcher.Kubernetes) || Kubernetes.Enabled;
}
bool Configuration::IsOnHostExecution() const {
  return Applications.UnmountedExecution || (Launcher.Enabled && Launcher.Local) ||
         (!Launcher.Enabled && !Kubernetes.Enabled);
}
bool Configuration::GitProcsAreUnprivileged() const { return IsOffHostExecution() || Applications.UnmountedExecution; }

}  // namespace halyard::config
