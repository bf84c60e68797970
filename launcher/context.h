// The launcher context the server builds once at start when jobs go through
// the job launcher: the launcher settings every job operation reads, the
// signed client, and the manager of the Kubernetes service accounts.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/client.h"
#include "launcher/job.h"
#include "launcher/service_accounts.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::config {
class Configuration;
}
namespace halyard::zqlog {
class Logger;
}

namespace halyard::launcher {

inline constexpr std::string_view ClusterName = "Kubernetes";
inline constexpr std::string_view ClusterServiceAccountConfigDelimiter = ",";

struct Config {
  // Base URL, without a trailing "/".
  std::string URL;
  // "Kubernetes" with the Kubernetes plug-in, else "Local".
  std::string Cluster;
  bool ExposeContentJobMetadata = false;
  bool KubernetesErrOnJobEventsEnabled = false;
  std::string KubernetesDefaultServiceAccount;
  bool KubernetesValidateServiceAccounts = false;
  bool RetryEnabled = false;
  int64_t RetryMaxAttempts = 0;
  Duration RetryMinWait;
  Duration RetryMaxWait;

  // The retry settings with defaults (4 retries, 1 s, 30 s); with a maximum
  // below the minimum they come back together with "retry configuration
  // invalid: MinWait (%v) must be <= MaxWait (%v)".
  std::pair<launcher::RetryConfig, std::optional<halyard::Error>> RetryConfig() const;
  // URL followed directly by path.
  std::string NewURL(std::string_view path) const { return URL + std::string(path); }
  bool Kubernetes() const { return Cluster == ClusterName; }
};

// The settings jobs on one cluster accept.
struct ClusterInfo {
  std::string Name;
  std::vector<JobConfig> Config;
};

// The launcher's answer to GET /v1/info.
struct LauncherApiInfo {
  std::vector<ClusterInfo> Clusters;

  // The service accounts of the one "Kubernetes" cluster: "expected 1
  // cluster in launcher info. Found %d.", "unexpected cluster name: %s".
  [[nodiscard]] Result<std::vector<std::string>> GetServiceAccounts() const;
};
[[nodiscard]] Result<LauncherApiInfo> UnmarshalLauncherApiInfo(std::string_view json);

class LauncherApiInfoProvider {
 public:
  virtual ~LauncherApiInfoProvider() = default;
  [[nodiscard]] virtual Result<LauncherApiInfo> GetLauncherApiInfo() const = 0;
};

class ServiceAccountProvider {
 public:
  virtual ~ServiceAccountProvider() = default;
  virtual std::optional<std::string> DefaultAccount() const = 0;
  [[nodiscard]] virtual Result<std::vector<std::string>> ServiceAccounts() const = 0;
};

// GET /v1/info through the client. Failures are launcher Errors: "Cannot
// build get request", "Cannot get launcher info", "Info get was not OK"
// (cause "Status code: %d"), "Cannot decode launcher info".
class LauncherApiInfoProviderImpl final : public LauncherApiInfoProvider {
 public:
  LauncherApiInfoProviderImpl(Config cfg, std::shared_ptr<Client> client)
      : cfg_(std::move(cfg)), client_(std::move(client)) {}
  Result<LauncherApiInfo> GetLauncherApiInfo() const override;

 private:
  Config cfg_;
  std::shared_ptr<Client> client_;
};

class LauncherServiceAccountProvider final : public ServiceAccountProvider {
 public:
  LauncherServiceAccountProvider(std::shared_ptr<LauncherApiInfoProvider> info, std::string defaultAccount)
      : info_(std::move(info)), defaultAccount_(std::move(defaultAccount)) {}
  std::optional<std::string> DefaultAccount() const override { return defaultAccount_; }
  // "Unable to request metadata from launcher: %s", "Unable to parse service
  // accounts from launcher info: %s".
  Result<std::vector<std::string>> ServiceAccounts() const override;

 private:
  std::shared_ptr<LauncherApiInfoProvider> info_;
  std::string defaultAccount_;
};

// The launcher-backed manager: the list is loaded once, by the first
// ServiceAccounts call, and that list or that failure is kept for the life
// of the process.
std::shared_ptr<ServiceAccountManager> NewLauncherServiceAccountManager(std::shared_ptr<ServiceAccountProvider> provider,
                                                                        bool enabled, bool validate);

struct Context {
  launcher::Config Config;
  std::shared_ptr<launcher::Client> Client;
  std::shared_ptr<launcher::ServiceAccountManager> ServiceAccountManager;
};

// Where the installation's signing key lives: launcher-signing.key beside
// the server key's default file, in the database directory.
std::string DefaultSigningKeyFile(const config::Configuration& cfg);

// The context from the configuration, the launcher's URL, CA and cookie key
// files and the signing key file (made when missing). Errors: "Invalid
// launcher retry configuration: %s", "unable to create the launcher
// client: %w", "Unable to initialize launcher metrics: %s".
[[nodiscard]] Result<std::shared_ptr<Context>> NewContext(const config::Configuration& cfg, const std::string& url,
                                                          const std::string& caFile, const std::string& cookieFile,
                                                          const std::string& signingKeyFile,
                                                          std::shared_ptr<zqlog::Logger> logger);

// Loads the service accounts and checks the default one (start-up with the
// Kubernetes plug-in).
[[nodiscard]] Status InitServiceAccounts(zqlog::Logger& logger, const Context& ctx, const std::string& kubernetesNamespace);

}  // namespace halyard::launcher
