// The managed launcher's configuration in Launcher.ConfigDir: launcher.conf,
// the plug-in file (launcher.local.conf or launcher.kubernetes.conf),
// logging.conf and, when secured, the TLS files and the secure-cookie key,
// each with its fixed layout, owner and mode. The launcher manager
// (manager.h) writes them before it starts the launcher.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "util/errors.h"
#include "util/value.h"

namespace halyard::config {
struct LauncherConfig;
struct LoggingConfig;
}  // namespace halyard::config

namespace halyard::launcher_manager {

inline constexpr std::string_view kSecureCookieKeyFile = "secure-cookie-key";

// The plug-in kinds, by their value "local" or "kubernetes".
struct LauncherType {
  std::string value;
  // The value with an upper-case first letter: "Local", "Kubernetes".
  std::string Name() const;
  // root/ext/kelbrook-<value>-launcher, the plug-in program.
  std::string Executable(const std::string& root) const;
  // dir/<Name()>.
  std::string PluginScratchPath(const std::string& dir) const;
};

// Every field is text as written; an empty one writes no line.
struct LauncherServerConfig {
  std::string Address, Port, ServerUser, AdminGroup, ScratchPath, EnableSSL, CertificateFile, CertificateKeyFile,
      SecureCookieKeyFile, Unprivileged, AuthorizationEnabled, HeartbeatIntervalSeconds;
  // Handed to the launcher client, never written.
  std::string CACertificateFile;

  // Adopts directory/secure-cookie-key or makes it with a new UUID, gives
  // it to ServerUser (0600) and records it: "cannot open %s for reading:
  // %s", "cannot create %s: %s", "cannot write new UUID to %s: %s".
  [[nodiscard]] Result<std::string> setUpSecureCookies(const std::string& directory);
  // A new authority and server certificate for hostName, written into
  // sslDir for ServerUser, recorded in the four TLS fields.
  [[nodiscard]] Status setUpSSL(const std::string& sslDir, const std::string& hostName);
};

struct LauncherClusterConfig {
  std::string Name, LauncherType, Exe, ConfigFile;
};

struct LauncherConfig {
  LauncherServerConfig Server;
  LauncherClusterConfig Cluster;
};

// One plug-in file.
class PluginConfig {
 public:
  virtual ~PluginConfig() = default;
  // Records the secure-cookie key file where the plug-in reads one.
  virtual void setUpSecureCookies(const std::string& path) = 0;
  // The file's text.
  virtual std::string Render() const = 0;
  // Whether the file holds a secret (the cluster's API token): then it is
  // given to the launcher's account with mode 0600 rather than 0644.
  virtual bool Secret() const = 0;
};

struct LauncherConfiguration {
  std::string halyardRoot;
  LauncherConfig Launcher;
  std::shared_ptr<PluginConfig> Plugin;

  // TLS files and the shared cookie key into securityDir: "Securing the
  // launcher in any way requires a directory to put related files in."
  // when a flag is set without a directory.
  [[nodiscard]] Status SecureLauncher(bool useSSL, bool useSecureCookie, const std::string& securityDir,
                                      const std::string& hostName);
  // The text of launcher.conf.
  std::string RenderLauncherConf() const;
};

struct ServerSettings {
  std::string root, scratchPath, port, user, group, unprivileged, heartbeatIntervalSeconds;
};
struct KubernetesSettings {
  std::string apiURL, authToken, kubernetesNamespace, sslVerification, caCertificateData, launcherProfilesConf,
      useTemplates, jobExpiryHours;
};
LauncherConfiguration NewLocalLauncherConfiguration(const ServerSettings& s);
LauncherConfiguration NewKubernetesLauncherConfiguration(const ServerSettings& s, const KubernetesSettings& k);

// Writes name into configDir (0644, or 0600 for owner when owner is given)
// and returns its path.
[[nodiscard]] Result<std::string> writeConfigFile(const std::string& configDir, const std::string& name,
                                                  const std::string& text, const std::string* owner = nullptr);
// The plug-in file, then launcher.conf pointing at it; the path of
// launcher.conf.
[[nodiscard]] Result<std::string> writeLauncherConfigFiles(LauncherConfiguration& configuration,
                                                           const std::string& configDir);

struct LoggingConfig {
  std::string LogLevel, LoggerType, LogMessageFormat;
  std::string Render() const;
  [[nodiscard]] Result<std::string> WriteLoggingConfigFile(const std::string& configDir) const;
};
// DEBUG or TRACE (exactly) become INFO unless the launcher's debug region
// is on; output FILE stays, anything else is STDERR; format TEXT becomes
// pretty; all in lower case.
LoggingConfig newLoggingConfig(const std::string& level, bool launcherDebugEnabled, const std::string& output,
                               const std::string& format);

struct CreatedFiles {
  LauncherConfiguration configuration;
  std::string configFile;
  // "https" when secured, else "http".
  std::string protocol;
};
// The configuration of the Launcher settings, secured into ConfigDir when
// SecureLauncher is set, written there.
[[nodiscard]] Result<CreatedFiles> createLocalLauncherConfigurationFiles(const config::LauncherConfig& l,
                                                                         const std::string& root,
                                                                         const std::string& hostName);
[[nodiscard]] Result<CreatedFiles> createKubernetesLauncherConfigurationFiles(const config::LauncherConfig& l,
                                                                              const std::string& root,
                                                                              const std::string& hostName);
// logging.conf from the service log settings into l.ConfigDir.
[[nodiscard]] Result<std::pair<LoggingConfig, std::string>> createLoggingConfigurationFile(
    const config::LoggingConfig& logging, bool launcherDebugEnabled, const config::LauncherConfig& l);

// Empty for an absent duration, else whole seconds rounded half away from
// zero.
std::string durationToSeconds(const std::optional<Duration>& d);
// The shortest text that reads back to h, with an exponent below 1e-4 and
// from 1e+06 on.
std::string formatJobExpiryHours(double h);

// Values are written verbatim, so a setting holding CR, LF or NUL would
// add lines (keys) of its own: "%s must not hold a line break or NUL
// character", naming the first such setting.
[[nodiscard]] Status CheckVerbatimValues(const config::LauncherConfig& l, const std::string& root);

// The Kubernetes plug-in refuses to send its token where it can be read on
// the way: a Launcher.KubernetesAPIURL that is plain http to another host
// with Launcher.KubernetesAuthToken set is refused here, before the
// launcher starts ("Launcher.KubernetesAPIURL %s must use https to carry
// Launcher.KubernetesAuthToken, or name a loopback address").
[[nodiscard]] Status CheckKubernetesAPIURL(const config::LauncherConfig& l);

}  // namespace halyard::launcher_manager
