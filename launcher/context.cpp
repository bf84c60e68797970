/*
 * Builds the launcher context from the server configuration and supplies the list of Kubernetes
 * service accounts. NewContext copies the settings, works out the retry limits, loads the signing
 * key, creates the client and then stacks an info provider, an account provider and a manager on
 * top of it. The account list travels the same stack upwards: the body of GET /v1/info is parsed
 * by UnmarshalLauncherApiInfo, split by GetServiceAccounts, and kept by the manager with its first
 * outcome. NewContext does not ask for that list, so InitServiceAccounts has to load it before a
 * validating manager can recognise a name.
 */
#include "launcher/context.h"

#include "config/configuration.h"
#include "launcher/errors.h"
#include "launcher/internal/request.h"
#include "launcher/job_info.h"
#include "launcher/signature.h"
#include "logger/debug/regions.h"
#include "otel/api/metric.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::launcher {

// Zero and negative settings count as unset, and the defaults go in before the comparison. A
// minimum of 60 s with an unset maximum is therefore compared with 30 s and fails. The check also
// runs when retries are disabled.
std::pair<launcher::RetryConfig, std::optional<halyard::Error>> Config::RetryConfig() const {
  launcher::RetryConfig r;
  r.Enabled = RetryEnabled;
  r.MaxAttempts = RetryMaxAttempts <= 0 ? 4 : static_cast<int>(RetryMaxAttempts);
  r.MinWait = RetryMinWait.ns <= 0 ? Duration(std::chrono::seconds(1)) : RetryMinWait;
  r.MaxWait = RetryMaxWait.ns <= 0 ? Duration(std::chrono::seconds(30)) : RetryMaxWait;
  if (r.MaxWait < r.MinWait) {
    return {r, errors::New(Sprintf("retry configuration invalid: MinWait (%v) must be <= MaxWait (%v)", r.MinWait,
                                   r.MaxWait))};
  }
  return {r, std::nullopt};
}

// Takes the names from the first matching enum setting of the cluster. A cluster without such a
// setting gives an empty list, not an error.
Result<std::vector<std::string>> LauncherApiInfo::GetServiceAccounts() const {
  if (Clusters.size() != 1) {
    return Unexpected(errors::New(Sprintf("expected 1 cluster in launcher info. Found %d.", Clusters.size())));
  }
  const ClusterInfo& c = Clusters.front();
  if (c.Name != ClusterName) {
    return Unexpected(errors::New(Sprintf("unexpected cluster name: %s", c.Name.empty() ? "name not provided" : c.Name)));
  }
  std::vector<std::string> out;
  for (const JobConfig& jc : c.Config) {
    if (jc.Name != ServiceAccountConfigName || jc.ValueType != "enum") continue;
    size_t start = 0;
    for (;;) {
      const size_t comma = jc.Value.find(ClusterServiceAccountConfigDelimiter, start);
      // For "default,reports" the first turn finds the comma at 7 and adds "default"; the second
      // starts at 8, finds none and adds "reports". Blanks around a name are kept.
      out.push_back(jc.Value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      // After a trailing comma start equals the length of the value, which substr still accepts,
      // giving an empty last name.
      start = comma + 1;
    }
    break;
  }
  return out;
}

// Parses without exceptions, so malformed text comes back as a discarded value. A missing
// "clusters" array is accepted here and leaves the list empty, which GetServiceAccounts then
// reports as 0 clusters found.
Result<LauncherApiInfo> UnmarshalLauncherApiInfo(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Unexpected(errors::New("invalid launcher info JSON"));
  LauncherApiInfo info;
  // Absent and non-string members both read as empty, so a cluster whose name is a number is later
  // reported as "name not provided".
  auto text = [](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto cl = j.find("clusters"); cl != j.end() && cl->is_array()) {
    for (const auto& c : *cl) {
      if (!c.is_object()) return Unexpected(errors::New("invalid cluster in launcher info"));
      ClusterInfo ci;
      ci.Name = text(c, "name");
      if (auto cfg = c.find("config"); cfg != c.end() && cfg->is_array()) {
        for (const auto& e : *cfg) {
          // An entry that is not an object is passed over, while a cluster that is not an object
          // fails the whole answer.
          if (!e.is_object()) continue;
          ci.Config.push_back({text(e, "name"), text(e, "valueType"), text(e, "value")});
        }
      }
      info.Clusters.push_back(std::move(ci));
    }
  }
  return info;
}

Result<LauncherApiInfo> LauncherApiInfoProviderImpl::GetLauncherApiInfo() const {
  HY_TRY_ASSIGN(std::string body,
                internal::Exchange(*client_, "GET", cfg_.NewURL("/v1/info"), "",
                                   {"Cannot get launcher info", "Info get was not OK", "Cannot decode launcher info"}));
  auto info = UnmarshalLauncherApiInfo(body);
  // Uses the same text as a body that could not be read, so both failures look alike to the caller
  // apart from the cause.
  if (!info) return Unexpected(NewError("Cannot decode launcher info", info.error()));
  return info;
}

Result<std::vector<std::string>> LauncherServiceAccountProvider::ServiceAccounts() const {
  auto info = info_->GetLauncherApiInfo();
  if (!info) return Unexpected(errors::New(Sprintf("Unable to request metadata from launcher: %s", info.error())));
  auto accounts = info->GetServiceAccounts();
  if (!accounts) {
    return Unexpected(errors::New(Sprintf("Unable to parse service accounts from launcher info: %s", accounts.error())));
  }
  return accounts;
}

namespace {

// once_ lets a single load through, and mu_ guards the two results it leaves, accounts_ and
// initErr_. These members are mutable because the load happens inside a const method.
class serviceAccountManager final : public ServiceAccountManager {
 public:
  serviceAccountManager(std::shared_ptr<ServiceAccountProvider> provider, bool enabled, bool validate)
      : provider_(std::move(provider)), enabled_(enabled), validate_(validate) {}

  bool ContentServiceAccountsEnabled() const override { return enabled_; }
  std::optional<std::string> DefaultAccount() const override { return provider_->DefaultAccount(); }
  // Looks only at what is already loaded and does not start the load. With validation on, names
  // are refused until ServiceAccounts has succeeded.
  bool IsValid(const std::string& name) const override {
    if (!validate_) return true;
    std::lock_guard lock(mu_);
    return std::find(accounts_.begin(), accounts_.end(), name) != accounts_.end();
  }
  void Run(const halyard::Context&, Duration) override {}
  Result<std::vector<std::string>> ServiceAccounts() const override {
    // Concurrent callers wait here until the first load has ended, then read the same outcome. A
    // failure is stored, not thrown, so call_once counts it as done and the provider is not asked
    // again.
    std::call_once(once_, [&] {
      auto r = provider_->ServiceAccounts();
      // Locked only after the provider has answered, so IsValid does not wait for the request.
      std::lock_guard lock(mu_);
      if (r) {
        accounts_ = std::move(*r);
      } else {
        initErr_ = r.error();
      }
    });
    std::lock_guard lock(mu_);
    if (initErr_) return Unexpected(*initErr_);
    return accounts_;
  }

 private:
  std::shared_ptr<ServiceAccountProvider> provider_;
  bool enabled_;
  bool validate_;
  mutable std::once_flag once_;
  mutable std::mutex mu_;
  mutable std::optional<halyard::Error> initErr_;
  mutable std::vector<std::string> accounts_;
};

}  // namespace

std::shared_ptr<ServiceAccountManager> NewLauncherServiceAccountManager(std::shared_ptr<ServiceAccountProvider> provider,
                                                                        bool enabled, bool validate) {
  return std::make_shared<serviceAccountManager>(std::move(provider), enabled, validate);
}

std::string DefaultSigningKeyFile(const config::Configuration& cfg) {
  return util::JoinPath(cfg.Database.Dir, "launcher-signing.key");
}

Result<std::shared_ptr<Context>> NewContext(const config::Configuration& cfg, const std::string& url,
                                            const std::string& caFile, const std::string& cookieFile,
                                            const std::string& signingKeyFile, std::shared_ptr<zqlog::Logger> logger) {
  auto debugLogger = zqlog::NewDebugLogger(logger::debug::LauncherClient);
  const config::LauncherConfig& l = cfg.Launcher;
  auto ctx = std::make_shared<Context>();
  Config& c = ctx->Config;
  c.URL = url;
  c.Cluster = l.Kubernetes ? std::string(ClusterName) : "Local";
  c.ExposeContentJobMetadata = l.KubernetesUseTemplates;
  c.KubernetesErrOnJobEventsEnabled = l.KubernetesErrOnJobEventsEnabled;
  c.KubernetesDefaultServiceAccount = l.KubernetesDefaultServiceAccount;
  c.KubernetesValidateServiceAccounts = l.KubernetesValidateServiceAccounts;
  // The context keeps the retry values as configured; the defaults exist only in the copy handed
  // to the client.
  c.RetryEnabled = l.RetryEnabled;
  c.RetryMaxAttempts = l.RetryMaxAttempts;
  c.RetryMinWait = l.RetryMinWait.Get();
  c.RetryMaxWait = l.RetryMaxWait.Get();
  // Checked before the signing key is touched, so bad retry settings do not create a key file.
  auto [retry, retryErr] = c.RetryConfig();
  if (retryErr) return Unexpected(errors::New(Sprintf("Invalid launcher retry configuration: %s", *retryErr)));
  HY_TRY_ASSIGN(std::string signingKey, LoadOrCreateSigningKey(signingKeyFile));
  auto client = NewClient(logger, debugLogger, l.User, cookieFile, caFile, retry, signingKey);
  if (!client) return Unexpected(Errorf("unable to create the launcher client: %w", client.error()));
  ctx->Client = *client;
  // Applies to the "Local" cluster too, so an empty default account fails there as well.
  if (auto s = EnforceValidServiceAccountName(c.KubernetesDefaultServiceAccount); !s) {
    return Unexpected(Errorf("unable to create the launcher client: %w", s.error()));
  }
  // The provider stores its own copy of the settings, so c must be complete by now.
  auto info = std::make_shared<LauncherApiInfoProviderImpl>(c, ctx->Client);
  auto provider = std::make_shared<LauncherServiceAccountProvider>(info, c.KubernetesDefaultServiceAccount);
  // The manager validates only when content may also select accounts. Otherwise its IsValid
  // accepts every name, and InitServiceAccounts passes whatever default is configured.
  ctx->ServiceAccountManager =
      NewLauncherServiceAccountManager(provider, l.KubernetesContentServiceAccountSelection,
                                       l.KubernetesValidateServiceAccounts && l.KubernetesContentServiceAccountSelection);
  if (auto s = InitLauncherMetrics(otel::api::GetMeter("halyard/launcher/client")); !s) {
    return Unexpected(errors::New(Sprintf("Unable to initialize launcher metrics: %s", s.error())));
  }
  return ctx;
}

// The list is loaded first, even with validation disabled, so a launcher that cannot supply it
// stops the start-up. The IsValid call below depends on that load.
Status InitServiceAccounts(zqlog::Logger& logger, const Context& ctx, const std::string& kubernetesNamespace) {
  HY_TRY(ctx.ServiceAccountManager->ServiceAccounts());
  if (!ctx.Config.KubernetesValidateServiceAccounts) {
    logger.Warnf("Service account validation is disabled.");
    return Ok();
  }
  const std::string account = ctx.ServiceAccountManager->DefaultAccount().value_or("");
  if (ctx.ServiceAccountManager->IsValid(account)) {
    logger.Infof("Configured global default service account is recognized by launcher: %s", account);
    return Ok();
  }
  return Unexpected(errors::New(Sprintf("Launcher is unable to find configured global default service account: %s in namespace: %s",
                                        account, kubernetesNamespace)));
}

}  // namespace halyard::launcher
