// The one configuration record of the process: the generated sections plus
// the members loading and resolution keep. Built with defaults, filled by
// Load (files, environment, flags), published with SetConfig and read
// through Config(); a published record is never changed in place.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/record_gen.h"
#include "config/schema/unknown_setting.h"
#include "util/errors.h"
#include "zqlog/fields.h"

namespace halyard::zqlog {
class Logger;
}
namespace halyard::keysmith::crypt {
class Crypter;
}
namespace halyard::flag {
class FlagSet;
}

namespace halyard::config {

class ResolveTaskRunner;
class EncryptionKeyResolver;
class execer;
struct AzureClientConfig;

// A deprecated or removed setting found while resolving.
struct DeprecatedSetting {
  std::string Name;
  std::string Guidance;
  // "The setting %s is deprecated and will be removed in an upcoming release.%s%s"
  std::string String() const;
};

// "failed to parse command line arguments": the flags, not the files or
// the environment, were refused.
extern const Error ErrCommandLine;

class Configuration : public Sections {
 public:
  Configuration();

  // Fills the record from the configuration files, the HALYARD_ environment
  // overrides and the command-line flags `args` (without the program name).
  // Without a file it fails when requireFile is set. A refused flag fails
  // with ErrCommandLine (and flag::ErrHelp for -h).
  Status Load(bool requireFile, const std::vector<std::string>& args);
  // The usage listing when the flags `args` (without the program name) ask
  // for it with -h or -help, as Load would parse them; nullopt otherwise,
  // also when a flag takes "-h" as its value. The record is left unchanged.
  std::optional<std::string> HelpRequested(const std::vector<std::string>& args) const;
  // Reads one file into the record; unknown settings are collected (or are
  // the error under HALYARD_STRICT_CONFIG=1).
  Status LoadFromFile(const std::string& path);

  // When Load last started.
  std::chrono::system_clock::time_point LastReload() const;
  // The absolute paths of the files the last Load read.
  const std::vector<std::string>& SourceFiles() const { return sourceFiles_; }
  // The reader's warnings about unknown sections and keys, all files.
  const std::vector<UnknownSetting>& UnrecognizedSettings() const { return unrecognizedSettings_; }

  void SetLogger(std::shared_ptr<zqlog::Logger> logger) { logger_ = std::move(logger); }
  // The service logger (the default logger until one is set).
  std::shared_ptr<zqlog::Logger> Logger() const;

  // Logs "Warning: <text>" and records the setting.
  void AddDeprecatedSetting(std::string name, std::string guidance);
  bool UsesDeprecatedSettings() const { return !deprecatedSettings_.empty(); }
  std::vector<DeprecatedSetting> GetDeprecatedSettings() const { return deprecatedSettings_; }

  // Values of the utility flags.
  const std::string& GenerateFile() const { return generateFile_; }
  const std::string& GenerateOptions() const { return generateOptions_; }
  const std::vector<std::string>& GenerateSections() const { return generateSections_; }
  bool EncryptingValue() const { return encryptingValue_; }
  bool InitializeSchema() const { return initializeSchema_; }

 private:
  Status loadFromFile(const std::string& path);
  void initFlags(flag::FlagSet& flags);
  void markEncryptedSettings();

  std::vector<std::string> sourceFiles_;
  std::shared_ptr<zqlog::Logger> logger_;
  std::chrono::system_clock::time_point lastReload_{};
  // Shared by copies of the record, as a reload copies it.
  std::shared_ptr<std::shared_mutex> reloadLock_;
  std::string generateFile_;
  std::string generateOptions_;
  std::vector<std::string> generateSections_;
  bool encryptingValue_ = false;
  bool initializeSchema_ = false;
  std::vector<DeprecatedSetting> deprecatedSettings_;
  std::vector<UnknownSetting> unrecognizedSettings_;
  // ---- Resolution: the values Resolve derives and the operations that read
  // them (resolve.cpp, accessors.cpp, logging_settings.cpp, key_files.cpp,
  // removed_settings.cpp, observability.cpp, sample_write.cpp).
 public:
  // Checks the loaded record as a whole and completes it in place, once per
  // process; the first failed check is the error (the fields changed before
  // it keep their values). The runner holds the slow tasks queued meanwhile.
  [[nodiscard]] Result<std::shared_ptr<ResolveTaskRunner>> Resolve();

  // The providers' logging switches add their debug regions to Debug.Log.
  void ParseLoggingAliases();
  // Switches the providers' logging off and empties Debug.Log (before a
  // reload reads the files again).
  void ResetDebugRegions();

  // Sets up the content-process log once, after the format check; a
  // destination that cannot be opened is "unable to initialize content
  // logging: ...".
  [[nodiscard]] Status InitContentLogger();
  // The logger for one content process's output: the content logger with
  // fields, the service logger itself for "SERVICE", or nullptr when off.
  std::shared_ptr<zqlog::Logger> ContentLogger(std::shared_ptr<zqlog::Logger> serviceLogger,
                                               const zqlog::Fields& fields) const;

  // The payload crypter built by resolution (nullptr before it).
  const std::shared_ptr<keysmith::crypt::Crypter>& Crypter() const { return crypter_; }
  void SetCrypter(std::shared_ptr<keysmith::crypt::Crypter> crypter) { crypter_ = std::move(crypter); }
  // The 32 bytes that seal session payloads for the in-session helper, read
  // from (or made as) session-payload.key beside the server key; empty
  // before resolution.
  const std::string& SessionPayloadKey() const { return sessionPayloadKey_; }
  void SetSessionPayloadKey(std::string key) { sessionPayloadKey_ = std::move(key); }
  // The secret an authenticating proxy proves itself with (the proxy
  // provider's ProxyAuth.SharedSecretFile); empty before resolution and with
  // other providers. Never a setting, so never printed with them.
  const std::string& ProxyAuthSecret() const { return proxyAuthSecret_; }
  void SetProxyAuthSecret(std::string secret) { proxyAuthSecret_ = std::move(secret); }
  // The bootstrap signing key; empty unless bootstrapping is on.
  const std::vector<uint8_t>& JWTSecretKey() const { return jwtSecretKey_; }
  // The seam through which resolution runs and finds programs; nullptr in
  // the engine edition.
  const std::shared_ptr<const execer>& Execer() const { return exe_; }
  void SetExecer(std::shared_ptr<const execer> exe) { exe_ = std::move(exe); }

  // The crypter's Encrypt and Decrypt; the crypter must be resolved.
  [[nodiscard]] Result<std::string> EncryptWithKey(std::string_view plain) const;
  [[nodiscard]] Result<std::string> DecryptWithKey(std::string_view payload) const;
  // Seals each of more into env (names already there only with overwrite);
  // "unable to add %s to environment: %w" at the first failure.
  [[nodiscard]] Status ExtendEncryptedEnvWithKey(std::map<std::string, std::string>& env,
                                                 const std::map<std::string, std::string>& more,
                                                 bool overwrite) const;
  // The Azure sign-in to PostgreSQL, built once per record; nullptr without
  // Postgres.AzureClientId.
  std::shared_ptr<const AzureClientConfig> AzureClient() const;
  // The cache directory of a git repository: host and flattened path under
  // the git cache; the URL parser's error otherwise.
  [[nodiscard]] Result<std::string> GitRepositoryCacheDir(std::string_view repositoryURL) const;
  // "name=url" per RPackageRepository entry, joined by ","; "" for none.
  std::string GetRPackageRepositories() const;

  // The five execution models (resolution makes them exclusive).
  bool IsNativeExecution() const;
  bool IsUnmountedExecution() const;
  bool IsLauncherExecution() const;
  bool IsLauncherLocalExecution() const;
  bool IsLauncherKubernetesExecution() const;
  bool IsKubernetesExecution() const;
  bool IsOffHostExecution() const;
  // Content runs on this host, sandboxed or not: unmounted execution, the
  // launcher with its local plug-in, or neither launcher nor Kubernetes.
  // Wider than IsNativeExecution; the start-up sandbox checks and the
  // session helper's process ids ask this one.
  bool IsOnHostExecution() const;
  bool GitProcsAreUnprivileged() const;

  // The configured OTLP endpoints plus "default" from
  // OTEL_EXPORTER_OTLP_ENDPOINT when no entry has that name; a new map.
  std::map<std::string, OTLPEndpointConfig> GetOTLPEndpoints() const;
  bool LoggingEnabled() const;
  bool TracingEnabled() const;
  bool MetricsEnabled() const;

  // Writes the sample file named by --generate-config (relative paths under
  // the installation root) and logs the outcome; the failure is also
  // returned, already logged.
  [[nodiscard]] Status Write();

  // Leftovers of removed features (the data-directory step calls these).
  void removeManualOverrides() const;
  void removeDeprecatedPyPackageCacheDir() const;

 private:
  [[nodiscard]] Status resolveEncryptionKeys(const EncryptionKeyResolver& resolver);
  void resolveListeners();
  void resolveDeprecatedSettings();
  void resolveSystemCheckSettings();
  void resolveEnvironmentSelectionSettings();
  void resolveStreamLogsSettings();
  void resolveMetricsSettings();
  [[nodiscard]] Status resolveRemovedSettings();
  [[nodiscard]] Status resolveBootstrap();
  void enablePublicFeatureLogging();
  void enableLoggingAuth();
  void addDebugRegion(const std::string& name);
  // Tests reach the single steps above through this.
  friend struct resolveTestAccess;

  struct azureState;
  static std::shared_ptr<azureState> newAzureState();
  std::shared_ptr<keysmith::crypt::Crypter> crypter_;
  std::vector<uint8_t> jwtSecretKey_;
  std::string sessionPayloadKey_;
  std::string proxyAuthSecret_;
  std::shared_ptr<zqlog::Logger> contentLogger_;
  std::shared_ptr<const execer> exe_;
  // Shared by copies, like the reload lock: built once per record family.
  std::shared_ptr<azureState> azure_ = newAzureState();
  // ---- End of the resolution members.
};

// The settings read before anything else, from HALYARD_LOGGING_* alone.
struct PreConfiguration {
  LoggingConfig Logging;
};

// A record holding the built-in defaults of the running edition.
Result<std::shared_ptr<Configuration>> NewDefaultConfiguration();
// The environment-only pre-configuration; its error is the override error.
Result<PreConfiguration> NewPreConfiguration();

// The process arguments (program name included), saved at start for the
// scan of --config that every Load repeats.
void SetProcessArguments(std::vector<std::string> args);
// The saved process arguments; a reload parses them again as its flags.
std::vector<std::string> ProcessArguments();

// The files Load reads: --config/-config arguments of the process, else the
// comma-separated KELBROOK_HALYARD_CONFIG, each made absolute.
Result<std::vector<std::string>> ConfigurationFiles();

// Publishes a record as the current configuration.
void SetConfig(std::shared_ptr<const Configuration> record);
// The current configuration (nullptr before the first SetConfig).
std::shared_ptr<const Configuration> Config();

}  // namespace halyard::config
