#include "config/resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <thread>

#include <re2/re2.h>

#include "auth/jwt/symmetric_key.h"
#include "auth/privileges.h"
#include "config/accessors.h"
#include "config/addresses.h"
#include "config/configuration.h"
#include "config/datadirs.h"
#include "config/git_settings.h"
#include "config/key_files.h"
#include "config/resolve_steps.h"
#include "config/runas.h"
#include "config/task_runner.h"
#include "logger/debug/signal_dumper.h"
#include "project/project.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::config {

std::function<int()> numCPU = [] {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
};

Status LogCurrentUser(zqlog::Logger& logger) {
  HY_TRY_ASSIGN(UserRecord user, LookupCurrentUser());
  logCurrentUser(logger, user);
  return Ok();
}

namespace {

Error fail(std::string message) { return errors::New(std::move(message)); }

std::string providerDisplayName(const std::string& provider) {
  if (provider == "pam") return "PAM";
  if (provider == "ldap") return "LDAP";
  if (provider == "saml") return "SAML";
  if (provider == "proxy") return "Proxy";
  if (provider == "oauth2") return "OAuth2";
  if (provider == "password") return "Orvane Halyard";
  return provider;
}

// acl < logged_in < all; -1 for anything else.
int accessRank(const std::string& t) {
  if (t == "acl") return 0;
  if (t == "logged_in") return 1;
  if (t == "all") return 2;
  return -1;
}

std::string trimmedCopy(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

void Configuration::resolveListeners() {
  HTTP.UnixDomainSocket = resolvePath(HTTP.UnixDomainSocket);
  HTTPS.UnixDomainSocket = resolvePath(HTTPS.UnixDomainSocket);
  Metrics.PrometheusUnixDomainSocket = resolvePath(Metrics.PrometheusUnixDomainSocket);
  Debug.UnixDomainSocket = resolvePath(Debug.UnixDomainSocket);
}

Status Configuration::resolveBootstrap() {
  if (!Bootstrap.Enabled) return Ok();
  const bool file = !Bootstrap.SecretKeyFile.empty();
  const bool text = !Bootstrap.SecretKey.empty();
  if (!file && !text) {
    return Unexpected(fail("Bootstrap.SecretKeyFile or Bootstrap.SecretKey must be provided to enable bootstrapping"));
  }
  if (file && text) {
    return Unexpected(
        fail("Only one of Bootstrap.SecretKeyFile or Bootstrap.SecretKey can be provided to enable bootstrapping"));
  }
  if (file) {
    Bootstrap.SecretKeyFile = resolvePath(Bootstrap.SecretKeyFile);
    const std::string& path = Bootstrap.SecretKeyFile;
    HY_TRY(ensurePathExists("Bootstrap.SecretKeyFile", path));
    auto load = [&]() -> Result<auth::jwt::SymmetricKey> {
      // The key signs the first administrator's token: held to the same
      // file mode as the server key.
      HY_TRY_ASSIGN(util::FileInfo info, util::Stat(path));
      if (info.mode.PermBits() != 0600) return Unexpected(Errorf("Bootstrap key file mode must be 0600: %s", path));
      HY_TRY_ASSIGN(std::string content, util::ReadFile(path));
      return auth::jwt::NewSymmetricKeyFromBytes(content);
    };
    auto key = load();
    if (!key) return Unexpected(Errorf("Unable to load Bootstrap.SecretKeyFile: %w", key.error()));
    jwtSecretKey_ = std::move(*key);
    Logger()->Infof("Loaded Bootstrap.SecretKeyFile successfully");
    return Ok();
  }
  auto key = auth::jwt::NewSymmetricKeyFromBytes(Bootstrap.SecretKey);
  if (!key) return Unexpected(Errorf("Unable to load Bootstrap.SecretKey: %w", key.error()));
  jwtSecretKey_ = std::move(*key);
  Logger()->Infof("Loaded Bootstrap.SecretKey successfully");
  return Ok();
}

Result<std::shared_ptr<ResolveTaskRunner>> Configuration::Resolve() {
  const bool server = !project::EngineEdition();
  std::shared_ptr<zqlog::Logger> log = Logger();

  // Debug regions and the stack dumper.
  zqlog::InitDebugLogs(Debug.Log.DebugRegions());
  if (Debug.Stacks) {
    logger::debug::StartSignalDumper(log);
  } else {
    logger::debug::StopSignalDumper();
  }

  HY_TRY(resolveServerAddress(*this));
  resolveListeners();

  if (server) {
    auth::PublisherGrants grants;
    grants.canOwnGroups = Authorization.PublishersCanOwnGroups;
    grants.canAddUsers = Authorization.PublishersCanAddUsers;
    grants.canManageVanities = Authorization.PublishersCanManageVanities;
    grants.canManageRunAs = Authorization.PublishersCanManageRunAs;
    HY_TRY(auth::GrantPublisherPrivileges(auth::rolePrivileges(), grants));
  }

  if (server) {
    const std::string provider = Authentication.Provider.String();
    if (provider.empty()) return Unexpected(fail("Authentication.Provider was not configured"));
    if (Authentication.Name.empty()) Authentication.Name = providerDisplayName(provider);
    if (!Authentication.APIKeyAuth && Applications.DefaultAPIKeyEnv) {
      log->Infof("Disabling Applications.DefaultAPIKeyEnv, as API key authentication is disabled.");
      Applications.DefaultAPIKeyEnv = false;
    }
    if (Authorization.ContentCredentialsUseDN && provider != "ldap") {
      return Unexpected(fail("Authorization.ContentCredentialsUseDN requires LDAP authentication"));
    }
    if (Authorization.DefaultUserRole.String().empty()) {
      return Unexpected(fail("Authorization.DefaultUserRole cannot be empty."));
    }
    if (Authorization.UserRoleMapping && Authorization.UserRoleGroupMapping) {
      return Unexpected(
          fail("Authorization.UserRoleMapping and Authorization.UserRoleGroupMapping cannot be both enabled"));
    }
    if (!Authorization.UserRoleMapping && !Authorization.UserRoleGroupMapping &&
        Authorization.UserRoleMappingRestrictive) {
      log->Warnf(
          "Warning: Authorization.UserRoleMappingRestrictive requires either Authorization.UserRoleMapping or "
          "Authorization.UserRoleGroupMapping");
    }
  }

  if (server) {
    std::optional<int64_t>& concurrency = Applications.ScheduleConcurrency;
    if (!concurrency) concurrency = IsOffHostExecution() ? 20 : 10;
    if (*concurrency < 0) return Unexpected(fail("Applications.ScheduleConcurrency cannot be less-than zero"));
    if (*concurrency == 0) {
      log->Infof(
          "Execution of scheduled reports is disabled because Applications.ScheduleConcurrency is set to zero");
    } else if (!IsOffHostExecution()) {
      const int cpus = numCPU();
      const int64_t cap = std::max(cpus - 1, 1);
      if (*concurrency > cap) {
        log->Infof("Capping Applications.ScheduleConcurrency from %d to %d based on %d available CPUs", *concurrency,
                   cap, cpus);
        concurrency = cap;
      }
    }

    const int64_t imageSize = Applications.MaxAppImageSize.Get();
    if (imageSize < 1) return Unexpected(fail("Applications.MaxAppImageSize cannot be 0"));
    if (imageSize > 1000000000) return Unexpected(fail("Applications.MaxAppImageSize cannot be larger than 1 GB"));
    // The sandbox helper mounts each job's temporary space with this bound.
    if (Applications.JobTempSize.Get() < 1) return Unexpected(fail("Applications.JobTempSize cannot be 0"));

    if (!Python.EnvironmentCacheEnabled && Applications.PythonEnvironmentReaping) {
      log->Infof("Disabling Applications.PythonEnvironmentReaping, as Python.EnvironmentCacheEnabled is disabled.");
      Applications.PythonEnvironmentReaping = false;
    }
    resolveVersionMatching(*this);
  }

  // The steps below compare settings with the process's account: one lookup.
  HY_TRY_ASSIGN(const CurrentAccount current, LookupCurrentAccount());
  HY_TRY(resolveRunAs(*this, current));
  HY_TRY(resolveExecutionModel(*this, current));
  HY_TRY(resolveLauncherUserGroup(*this, current));
  HY_TRY(resolveLauncherHalyardDir(*this));
  HY_TRY(resolveOffHostDataDir(*this));
  HY_TRY(resolveKubernetesAnnotations(*this));
  resolveSandboxUserNamespace(*this);
  if (server) {
    HY_TRY(resolveDockhandSettings(*this));
    HY_TRY(resolveProxyAuthSettings(*this));
  }

  // Git problems never stop the server; they only take git away.
  {
    Status st = exe_ ? resolveGitSettings(*this, *exe_)
                     : (Git.Enabled ? Status(Unexpected(fail("no program runner to check git with"))) : Ok());
    if (!st) {
      Git.Available = false;
      log->Warnf("Warning: Disabling Git support due to an error encountered while validating Git requirements: %s",
                 st.error());
    }
  }

  if (OpenTelemetry.PersistenceEnabled) {
    if (OpenTelemetry.PersistenceMaxSizeMb < 1) {
      return Unexpected(fail("OpenTelemetry.PersistenceMaxSizeMb must be greater than 0 when persistence is enabled"));
    }
    if (OpenTelemetry.PersistenceNumBackups < 0) {
      return Unexpected(fail("OpenTelemetry.PersistenceNumBackups cannot be negative"));
    }
    if (OpenTelemetry.PersistenceMaxDays < 0) return Unexpected(fail("OpenTelemetry.PersistenceMaxDays cannot be negative"));
    if (OpenTelemetry.PersistenceNumBackups == 0 && OpenTelemetry.PersistenceMaxDays == 0) {
      return Unexpected(
          fail("OpenTelemetry.PersistenceNumBackups or OpenTelemetry.PersistenceMaxDays must be greater than 0 when "
               "persistence is enabled"));
    }
  }
  if (OpenTelemetry.CollectorBindHost.empty()) {
    OpenTelemetry.CollectorBindHost = IsOffHostExecution() ? "0.0.0.0" : "127.0.0.1";
  }
  if (OpenTelemetry.Enabled && IsOffHostExecution() &&
      (OpenTelemetry.CollectorAdvertiseHost == "127.0.0.1" || OpenTelemetry.CollectorAdvertiseHost == "localhost")) {
    return Unexpected(fail(
        "OpenTelemetry.CollectorAdvertiseHost is set to " + OpenTelemetry.CollectorAdvertiseHost +
        " but off-host execution is enabled. Content processes running in external " +
        "pods cannot reach the collector at a localhost address. Please upgrade to the " +
        "to Helm chart 0.8.33+ which sets this value to the Halyard Kubernetes Service name automatically"));
  }

  {
    static const RE2 versionPattern(R"(^\d+(\.\d+){0,2}(-\d+)?$)");
    const std::pair<std::string_view, const std::string*> versions[] = {
        {"Applications.ForcePandocVersion", &Applications.ForcePandocVersion},
        {"Applications.MinimumPandoc2ProsedownVersion", &Applications.MinimumPandoc2ProsedownVersion},
        {"Applications.MinimumPandoc211ProsedownVersion", &Applications.MinimumPandoc211ProsedownVersion},
    };
    for (const auto& [name, value] : versions) {
      if (!value->empty() && !RE2::FullMatch(*value, versionPattern)) {
        return Unexpected(Errorf("%s must be a version string", name));
      }
    }
    const std::tuple<std::string_view, std::string*, std::string_view> dirs[] = {
        {"Applications.Pandoc1Dir", &Applications.Pandoc1Dir, "ext/pandoc/1.19"},
        {"Applications.Pandoc2Dir", &Applications.Pandoc2Dir, "ext/pandoc/2.9"},
        {"Applications.Pandoc211Dir", &Applications.Pandoc211Dir, "ext/pandoc/2.16"},
    };
    for (const auto& [name, dir, installed] : dirs) {
      if (dir->empty()) {
        *dir = project::Path(installed);
        continue;
      }
      auto st = util::Stat(*dir);
      if (!st) return Unexpected(Errorf("%s must exist: %w", name, st.error()));
    }
  }

  HY_TRY(resolveMetricsUser(*this, current));

  if (Server.ServerName.empty() || Server.ServerName == "Orvane Halyard vX.Y.Z-NNNN") {
    Server.ServerName = project::ServerFullDisplayName();
  }
  if (SMTP.ClientAddress.empty()) SMTP.ClientAddress = Server.NodeName;
  {
    std::vector<std::string> headers;
    for (const std::string& h : Server.CustomHeaders.Get()) {
      std::string t = trimmedCopy(h);
      if (!t.empty()) headers.push_back(std::move(t));
    }
    Server.CustomHeaders = StringSliceType(std::move(headers));
  }
  resolveCORS(*this);
  resolveRobots(*this);
  resolveBranding(*this);

  if (server) {
    if (Applications.MostPermissiveAccessType.String().empty()) {
      return Unexpected(fail("Applications.MostPermissiveAccessType must be specified"));
    }
    if (Applications.AdminMostPermissiveAccessType.String().empty()) {
      Applications.AdminMostPermissiveAccessType = Applications.MostPermissiveAccessType;
    }
    const int general = accessRank(Applications.MostPermissiveAccessType.String());
    const int admin = accessRank(Applications.AdminMostPermissiveAccessType.String());
    if (general < 0 || admin < 0 || admin < general) {
      return Unexpected(fail(
          "Applications.AdminMostPermissiveAccessType cannot be more restrictive than "
          "Applications.MostPermissiveAccessType"));
    }
  }

  resolveDeprecatedSettings();
  HY_TRY(resolveRemovedSettings());

  if (R.PackageRepositoryResolution.String() == "strict" && RPackageRepository.empty()) {
    return Unexpected(fail(
        "When R.PackageRepositoryResolution is set to 'strict', at least one RPackageRepository must be configured."));
  }
  HY_TRY(resolveSchedulerSettings(*this));
  if (!Applications.ViewerOnDemandReports) Applications.ViewerCustomizedReports = false;

  auto runner = std::make_shared<resolveTaskRunner>(log);
  if (server) HY_TRY(resolveDataHierarchy(*this, current, *runner));
  Database.QueryLogFile = resolvePath(Database.QueryLogFile);

  if (Database.Provider.String() == "Postgres") {
    if (Postgres.URL.empty()) {
      return Unexpected(fail("Must supply Postgres.URL property when selecting Postgres as your Database.Provider"));
    }
    if (Metrics.Instrumentation && Postgres.InstrumentationURL.empty()) {
      log->Infof("Recording instrumentation into the primary PostgreSQL database");
      Postgres.InstrumentationURL = Postgres.URL;
      Postgres.InstrumentationPassword = Postgres.Password;
    }
    if (!Postgres.AzureClientId.empty()) {
      if (!Postgres.AzureClientSecret.IsSet()) {
        return Unexpected(fail("Postgres.AzureClientSecret cannot be empty when Postgres.AzureClientId is set"));
      }
      if (Postgres.AzureTenantId.empty()) {
        return Unexpected(fail("Postgres.AzureTenantId cannot be empty when Postgres.AzureClientId is set"));
      }
      if (Postgres.Password.IsSet()) {
        return Unexpected(fail("Postgres.Password must be empty when Postgres.AzureClientId is set"));
      }
      if (Postgres.InstrumentationPassword.IsSet()) {
        return Unexpected(fail("Postgres.InstrumentationPassword must be empty when Postgres.AzureClientId is set"));
      }
    }
  }

  {
    bool derive = true;
    if (!server) {
      derive = !SQLite.Dir.empty();
      if (derive) {
        SQLite.Dir = resolvePath(SQLite.Dir);
        HY_TRY(ensurePathSpecified("SQLite.Dir", SQLite.Dir));
        if (SQLite.Name.empty()) return Unexpected(fail("The SQLite database name must be defined."));
      }
    } else if (Database.Provider.String() == "SQLite" && SQLite.Name.empty()) {
      return Unexpected(fail("The SQLite database name must be defined."));
    }
    if (derive) {
      SQLite.dbPath = util::JoinPath(SQLite.Dir, SQLite.Name + ".db");
      SQLite.instrumentationDbPath = util::JoinPath(SQLite.Dir, SQLite.Name + "-instrumentation.db");
    }
  }

  if (server) HY_TRY(resolveEncryptionKeys(*NewDefaultEncryptionKeyResolver(log)));
  if (server) HY_TRY(resolveProxyAuthSecret(*this, static_cast<uint32_t>(::geteuid())));

  OAuth2.ClientSecretFile = resolvePath(OAuth2.ClientSecretFile);
  if (!OAuth2.ClientSecretFile.empty()) HY_TRY(ensurePathExists("OAuth2.ClientSecretFile", OAuth2.ClientSecretFile));

  if (Password.MinimumScore < 0 || Password.MinimumScore > 4) {
    return Unexpected(fail("Password.MinimumScore must be between 0 and 4."));
  }
  if (Applications.RunAsCurrentUser) HY_TRY(resolveRunAsCurrentUserSSO(*this));
  if (Authentication.Provider.String() == "saml") HY_TRY(resolveSAMLSettings(*this));

  if (server) {
    warnOnInsecureSessions(*this);
    if (Server.SameSite.String() == "None" && !HTTP.ForceSecure && !HTTPS.Permanent) {
      log->Warnf(
          "Warning: Server.SameSite option is set to 'None' for content embedding but neither HTTP.ForceSecure or "
          "HTTPS.Permanent are enabled. Browsers may mark Orvane Halyard cookies as invalid and they will operate "
          "with legacy cookies.");
    }
  }

  HY_TRY(resolveBootstrap());
  if (EarlyAccess.Containerization) HY_TRY(resolveContainerizationSettings(*this));

  if (server && Server.EmailProvider.String() == "SMTP") {
    if (SMTP.Host.empty()) return Unexpected(fail("SMTP.Host must be configured"));
    if (!SMTP.OAuthIntegration.empty()) {
      if (SMTP.Password.IsSet()) return Unexpected(fail("SMTP.Password and SMTP.OAuthIntegration cannot both be set"));
      if (!Applications.OAuthIntegrationsEnabled) {
        return Unexpected(fail("SMTP.OAuthIntegration requires Applications.OAuthIntegrationsEnabled to be true"));
      }
      if (SMTP.User.empty()) SMTP.User = Server.SenderEmail;
    }
  }

  return std::shared_ptr<ResolveTaskRunner>(std::move(runner));
}

}  // namespace halyard::config
