// Accessors of the configuration's sections: the directories and values
// resolution worked out once (stored in the sections' derived fields), and
// the values derived on each call from a few settings. The operations that
// need the whole record are members of Configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/record_gen.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::config {

class Configuration;

// Directories under the data directory (empty before resolution).
const std::string& WorkspacesDir(const ServerConfig& s);
const std::string& StowawayCacheDir(const ServerConfig& s);
const std::string& LockboxCacheDir(const ServerConfig& s);
const std::string& RLibraryDir(const ServerConfig& s);
const std::string& JobsDir(const ServerConfig& s);
const std::string& PythonEnvironmentCacheDir(const ServerConfig& s);
const std::string& GitCacheDir(const ServerConfig& s);
// The jobs directory, the content id and the job key joined as a path.
std::string JobDir(const ServerConfig& s, int64_t contentId, std::string_view jobKey);

// The sandbox's bind mount points under Mount.BaseDir.
const std::string& AppDir(const MountConfig& m);
const std::string& BookmarksDir(const MountConfig& m);
const std::string& OutputDir(const MountConfig& m);
const std::string& RLibraryDir(const MountConfig& m);
const std::string& StowawayCacheDir(const MountConfig& m);
const std::string& LockboxCacheDir(const MountConfig& m);
const std::string& EmptyDir(const MountConfig& m);
const std::string& TempDir(const MountConfig& m);
const std::string& PythonEnvironmentCacheDir(const MountConfig& m);
const std::string& GitCacheDir(const MountConfig& m);
const std::string& JobDir(const MountConfig& m);
const std::string& AppDataDir(const MountConfig& m);

const std::string& AppsDir(const ApplicationConfig& a);
const std::string& BookmarksDir(const ApplicationConfig& a);
const std::string& BundlesDir(const ApplicationConfig& a);
const std::string& ImagesDir(const ApplicationConfig& a);
const std::string& OutputDir(const ApplicationConfig& a);
void SetOutputDir(ApplicationConfig& a, std::string dir);
const std::string& DataDir(const ApplicationConfig& a);
const std::string& OverridesDir(const ApplicationConfig& a);
const std::string& VariantOverridesDir(const ApplicationConfig& a);
int32_t GetSharedRunAsUnixGroupId(const ApplicationConfig& a);
void SetSharedRunAsUnixGroupId(ApplicationConfig& a, int32_t gid);
// The administrators' limit for exactly "administrator", else the general.
const AccessType& GetMostPermissiveAccessType(const ApplicationConfig& a, std::string_view role);

const std::string& DbPath(const SQLiteConfig& s);
const std::string& InstrumentationDbPath(const SQLiteConfig& s);

// Authentication.Provider is "password".
bool IsPassword(const AuthenticationConfig& a);

// The group switches shared by four provider sections.
struct CommonGroupProvisioning {
  bool GroupsAutoProvision = false;
  bool GroupsByUniqueId = false;
};
// "GroupsAutoProvision cannot be used with GroupsByUniqueId. ..." when both
// are on.
[[nodiscard]] Status Validate(const CommonGroupProvisioning& g);
[[nodiscard]] Status Validate(const OAuth2Config& s);
[[nodiscard]] Status Validate(const SAMLConfig& s);
[[nodiscard]] Status Validate(const LDAPConfig& s);
[[nodiscard]] Status Validate(const ProxyAuthConfig& s);

// The issuer is GoogleOIDCIssuer() (config/defaults.h) exactly.
bool IsGoogle(const OAuth2Config& o);
// The issuer contains "okta" (case counts).
bool IsOkta(const OAuth2Config& o);

// "<repository>:<guid>-<bundle>".
std::string TargetContentImage(const BuildpackConfig& b, std::string_view contentGuid, int64_t bundleId);

// The deprecated resource-metrics settings with their fall-backs when absent.
bool Enabled(const MetricsConfig& m);
std::string DataPath(const MetricsConfig& m);
halyard::Duration Interval(const MetricsConfig& m);
// Under $TMPDIR (or /tmp) when not configured; reads the environment on
// each call.
std::string DomainSocket(const MetricsConfig& m);
bool RRDEnabled(const MetricsConfig& m);
bool GraphiteEnabled(const MetricsConfig& m);
std::string GraphiteHost(const MetricsConfig& m);
int GraphitePort(const MetricsConfig& m);
std::string GraphiteClientId(const MetricsConfig& m);
// A Prometheus listener or socket is configured; the collectors are on only
// then.
bool PrometheusEnabled(const MetricsConfig& m);
bool ApplicationsEnabled(const MetricsConfig& m);
bool BuildEnabled(const MetricsConfig& m);
bool HTTPEnabled(const MetricsConfig& m);
bool PlatformRuntimeEnabled(const MetricsConfig& m);
bool QueueEnabled(const MetricsConfig& m);
bool OTelEnabled(const MetricsConfig& m);

// Applications.RuntimePortExpiration and RuntimePortAttempts into both port
// authorities; also run after every reload.
void ConfigurePortAuthority(const Configuration& c);

// Client-credentials settings for the Azure sign-in to PostgreSQL.
struct AzureClientConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string TokenURL;
  std::vector<std::string> Scopes;
  // Id and secret go in the form body, not an authorization header.
  bool AuthInParams = true;
};

}  // namespace halyard::config
