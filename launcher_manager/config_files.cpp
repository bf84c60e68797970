#include "launcher_manager/config_files.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include "config/configuration.h"
#include "config/logging_settings.h"
#include "launcher_manager/ca.h"
#include "launcher_manager/config_dir.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/outbound_guard.h"
#include "util/random.h"

namespace halyard::launcher_manager {
namespace {

// One line of a layout: a fixed line ("[server]", or empty) when key is
// empty, else "key=value" when value is not empty.
struct Line {
  std::string_view key;
  std::string value;
};

std::string render(const std::vector<Line>& layout) {
  // The layout starts with a newline: every file's first line is empty.
  std::string out = "\n";
  for (const Line& l : layout) {
    if (l.key.empty()) {
      out += l.value + "\n";
    } else if (!l.value.empty()) {
      out += std::string(l.key) + "=" + l.value + "\n";
    }
  }
  return out;
}

std::string flag(bool on) { return on ? "1" : "0"; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class localPluginConfig final : public PluginConfig {
 public:
  std::string CellwardenPath, UnprivilegedMode, SaveUnspecifiedOutput, VerifySSLCerts, ScratchPath,
      SecureCookieKeyFile;

  void setUpSecureCookies(const std::string& path) override { SecureCookieKeyFile = path; }
  std::string Render() const override {
    return render({{"cellwarden-path", CellwardenPath},
                   {"unprivileged-mode", UnprivilegedMode},
                   {"save-unspecified-output", SaveUnspecifiedOutput},
                   {"verify-ssl-certs", VerifySSLCerts},
                   {"scratch-path", ScratchPath},
                   {"secure-cookie-key-file", SecureCookieKeyFile}});
  }
  bool Secret() const override { return false; }
};

class kubernetesPluginConfig final : public PluginConfig {
 public:
  std::string ServerUser, ScratchPath, JobExpiryHours, ProfileConfig, ApiURL, AuthToken, KubernetesNamespace,
      VerifySSLCerts, CertificateAuthority, UseTemplates;

  void setUpSecureCookies(const std::string&) override {}
  std::string Render() const override {
    return render({{"server-user", ServerUser},
                   {"scratch-path", ScratchPath},
                   {"profile-config", ProfileConfig},
                   {"api-url", ApiURL},
                   {"auth-token", AuthToken},
                   {"kubernetes-namespace", KubernetesNamespace},
                   {"verify-ssl-certs", VerifySSLCerts},
                   {"certificate-authority", CertificateAuthority},
                   {"use-templating", UseTemplates},
                   {"job-expiry-hours", JobExpiryHours}});
  }
  bool Secret() const override { return true; }
};

LauncherConfiguration newConfiguration(const ServerSettings& s, const std::string& type,
                                       std::shared_ptr<PluginConfig> plugin) {
  LauncherConfiguration c;
  c.halyardRoot = s.root;
  LauncherServerConfig& server = c.Launcher.Server;
  server.Address = "0.0.0.0";
  server.Port = s.port;
  server.ServerUser = s.user;
  server.AdminGroup = s.group;
  server.ScratchPath = s.scratchPath;
  server.Unprivileged = s.unprivileged;
  server.AuthorizationEnabled = "0";
  server.HeartbeatIntervalSeconds = s.heartbeatIntervalSeconds;
  const LauncherType t{type};
  c.Launcher.Cluster = LauncherClusterConfig{t.Name(), t.value, t.Executable(s.root), ""};
  c.Plugin = std::move(plugin);
  return c;
}

ServerSettings serverSettings(const config::LauncherConfig& l, const std::string& root) {
  std::optional<Duration> heartbeat;
  if (l.HeartbeatInterval) heartbeat = l.HeartbeatInterval->Get();
  return ServerSettings{root,   l.ScratchPath,         std::to_string(l.Port), l.User, l.Group,
                        flag(l.Unprivileged), durationToSeconds(heartbeat)};
}

// Building and writing, steps 2 and 3.
Result<CreatedFiles> secureAndWrite(LauncherConfiguration c, const config::LauncherConfig& l,
                                    const std::string& hostName) {
  std::string protocol = "http";
  if (l.SecureLauncher) {
    HY_TRY(c.SecureLauncher(true, true, l.ConfigDir, hostName));
    protocol = "https";
  }
  HY_TRY_ASSIGN(std::string path, writeLauncherConfigFiles(c, l.ConfigDir));
  return CreatedFiles{std::move(c), std::move(path), std::move(protocol)};
}

Result<std::string> newUUID() {
  HY_TRY_ASSIGN(std::string b, util::CryptoRandomBytes(16));
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (size_t i = 0; i < b.size(); i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += Sprintf("%02x", static_cast<unsigned char>(b[i]));
  }
  return out;
}

}  // namespace

std::string LauncherType::Name() const {
  std::string n = value;
  if (!n.empty()) n[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(n[0])));
  return n;
}

std::string LauncherType::Executable(const std::string& root) const {
  return Sprintf("%s/ext/kelbrook-%s-launcher", root, value);
}

std::string LauncherType::PluginScratchPath(const std::string& dir) const { return Sprintf("%s/%s", dir, Name()); }

Result<std::string> LauncherServerConfig::setUpSecureCookies(const std::string& directory) {
  const std::string path = util::JoinPath(directory, kSecureCookieKeyFile);
  struct stat st{};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return Unexpected(util::NewPathError("lstat", path, errno));
  HY_TRY_ASSIGN(UserIds ids, GetUsernameIds(ServerUser));
  const std::string name(kSecureCookieKeyFile);
  if (exists) {
    auto file = OpenForRead(directory, name);
    if (!file) return Unexpected(Errorf("cannot open %s for reading: %s", path, file.error().Message()));
    HY_TRY(file->UpdateFileAccess(ids));
  } else {
    auto file = OpenForWrite(directory, name);
    if (!file) return Unexpected(Errorf("cannot create %s: %s", path, file.error().Message()));
    HY_TRY_ASSIGN(std::string uuid, newUUID());
    if (Status st = file->Write(uuid); !st) {
      return Unexpected(Errorf("cannot write new UUID to %s: %s", path, st.error().Message()));
    }
    HY_TRY(file->UpdateFileAccess(ids));
  }
  SecureCookieKeyFile = path;
  return path;
}

Status LauncherServerConfig::setUpSSL(const std::string& sslDir, const std::string& hostName) {
  HY_TRY_ASSIGN(auto ca, NewRootCA(sslDir, ServerUser));
  HY_TRY_ASSIGN(CertificateFiles files, ca->NewSignedCertificate(hostName));
  EnableSSL = "1";
  CertificateKeyFile = files.key;
  CertificateFile = files.cert;
  CACertificateFile = files.ca;
  return Ok();
}

Status LauncherConfiguration::SecureLauncher(bool useSSL, bool useSecureCookie, const std::string& securityDir,
                                             const std::string& hostName) {
  if ((useSSL || useSecureCookie) && securityDir.empty()) {
    return Unexpected(errors::New("Securing the launcher in any way requires a directory to put related files in."));
  }
  if (useSSL) HY_TRY(Launcher.Server.setUpSSL(securityDir, hostName));
  if (useSecureCookie) {
    Launcher.Server.AuthorizationEnabled = "1";
    HY_TRY_ASSIGN(std::string path, Launcher.Server.setUpSecureCookies(securityDir));
    Plugin->setUpSecureCookies(path);
  }
  return Ok();
}

std::string LauncherConfiguration::RenderLauncherConf() const {
  const LauncherServerConfig& s = Launcher.Server;
  const LauncherClusterConfig& c = Launcher.Cluster;
  return render({{"", "[server]"},
                 {"address", s.Address},
                 {"port", s.Port},
                 {"server-user", s.ServerUser},
                 {"admin-group", s.AdminGroup},
                 {"scratch-path", s.ScratchPath},
                 {"enable-ssl", s.EnableSSL},
                 {"certificate-file", s.CertificateFile},
                 {"certificate-key-file", s.CertificateKeyFile},
                 {"secure-cookie-key-file", s.SecureCookieKeyFile},
                 {"unprivileged", s.Unprivileged},
                 {"authorization-enabled", s.AuthorizationEnabled},
                 {"heartbeat-interval-seconds", s.HeartbeatIntervalSeconds},
                 {"", ""},
                 {"", "[cluster]"},
                 {"name", c.Name},
                 {"type", c.LauncherType},
                 {"exe", c.Exe},
                 {"config-file", c.ConfigFile}});
}

LauncherConfiguration NewLocalLauncherConfiguration(const ServerSettings& s) {
  auto plugin = std::make_shared<localPluginConfig>();
  plugin->CellwardenPath = Sprintf("%s/ext/cellwarden", s.root);
  plugin->ScratchPath = LauncherType{"local"}.PluginScratchPath(s.scratchPath);
  return newConfiguration(s, "local", std::move(plugin));
}

LauncherConfiguration NewKubernetesLauncherConfiguration(const ServerSettings& s, const KubernetesSettings& k) {
  auto plugin = std::make_shared<kubernetesPluginConfig>();
  plugin->ServerUser = s.user;
  plugin->ScratchPath = LauncherType{"kubernetes"}.PluginScratchPath(s.scratchPath);
  plugin->JobExpiryHours = k.jobExpiryHours;
  plugin->ProfileConfig = k.launcherProfilesConf;
  plugin->ApiURL = k.apiURL;
  plugin->AuthToken = k.authToken;
  plugin->KubernetesNamespace = k.kubernetesNamespace;
  plugin->VerifySSLCerts = k.sslVerification;
  plugin->CertificateAuthority = k.caCertificateData;
  plugin->UseTemplates = k.useTemplates;
  return newConfiguration(s, "kubernetes", std::move(plugin));
}

Result<std::string> writeConfigFile(const std::string& configDir, const std::string& name, const std::string& text,
                                    const std::string* owner) {
  HY_TRY_ASSIGN(ConfigFile file, OpenForWrite(configDir, name));
  if (owner != nullptr) {
    HY_TRY_ASSIGN(UserIds ids, GetUsernameIds(*owner));
    HY_TRY(file.UpdateFileAccess(ids));
  } else {
    HY_TRY(file.Chmod(0644));
  }
  HY_TRY(file.Write(text));
  return file.Path();
}

Result<std::string> writeLauncherConfigFiles(LauncherConfiguration& configuration, const std::string& configDir) {
  const std::string pluginName = Sprintf("launcher.%s.conf", configuration.Launcher.Cluster.LauncherType);
  const std::string* owner = configuration.Plugin->Secret() ? &configuration.Launcher.Server.ServerUser : nullptr;
  HY_TRY_ASSIGN(configuration.Launcher.Cluster.ConfigFile,
                writeConfigFile(configDir, pluginName, configuration.Plugin->Render(), owner));
  return writeConfigFile(configDir, "launcher.conf", configuration.RenderLauncherConf());
}

std::string LoggingConfig::Render() const {
  return render({{"", "[*]"},
                 {"log-level", LogLevel},
                 {"logger-type", LoggerType},
                 {"log-message-format", LogMessageFormat}});
}

Result<std::string> LoggingConfig::WriteLoggingConfigFile(const std::string& configDir) const {
  return writeConfigFile(configDir, "logging.conf", Render());
}

LoggingConfig newLoggingConfig(const std::string& level, bool launcherDebugEnabled, const std::string& output,
                               const std::string& format) {
  std::string l = level;
  if ((l == "DEBUG" || l == "TRACE") && !launcherDebugEnabled) l = "INFO";
  const std::string type = output == "FILE" ? "FILE" : "STDERR";
  const std::string f = format == "TEXT" ? "pretty" : format;
  return LoggingConfig{lower(l), lower(type), lower(f)};
}

Result<CreatedFiles> createLocalLauncherConfigurationFiles(const config::LauncherConfig& l, const std::string& root,
                                                           const std::string& hostName) {
  return secureAndWrite(NewLocalLauncherConfiguration(serverSettings(l, root)), l, hostName);
}

Result<CreatedFiles> createKubernetesLauncherConfigurationFiles(const config::LauncherConfig& l,
                                                                const std::string& root, const std::string& hostName) {
  const KubernetesSettings k{l.KubernetesAPIURL,
                             l.KubernetesAuthToken,
                             l.KubernetesNamespace,
                             flag(l.KubernetesSSLVerification),
                             l.KubernetesCACertificateData,
                             l.KubernetesProfilesConfig,
                             flag(l.KubernetesUseTemplates),
                             formatJobExpiryHours(l.KubernetesJobExpiryHours)};
  return secureAndWrite(NewKubernetesLauncherConfiguration(serverSettings(l, root), k), l, hostName);
}

Result<std::pair<LoggingConfig, std::string>> createLoggingConfigurationFile(const config::LoggingConfig& logging,
                                                                             bool launcherDebugEnabled,
                                                                             const config::LauncherConfig& l) {
  // A service log going to a file (a path, DEFAULT or FILE) is FILE.
  LoggingConfig c = newLoggingConfig(logging.ServiceLogLevel.String(), launcherDebugEnabled,
                                     config::ServiceLogOutputType(logging), logging.ServiceLogFormat.String());
  HY_TRY_ASSIGN(std::string path, c.WriteLoggingConfigFile(l.ConfigDir));
  return std::pair<LoggingConfig, std::string>{std::move(c), std::move(path)};
}

std::string durationToSeconds(const std::optional<Duration>& d) {
  if (!d) return "";
  constexpr int64_t kSecond = 1000000000;
  int64_t s = d->ns / kSecond;
  const int64_t rest = d->ns % kSecond;
  if (rest >= kSecond / 2) s++;
  if (rest <= -kSecond / 2) s--;
  return std::to_string(s);
}

std::string formatJobExpiryHours(double h) { return FormatFloat(h, 'g', -1); }

Status CheckVerbatimValues(const config::LauncherConfig& l, const std::string& root) {
  const std::pair<std::string_view, const std::string*> written[] = {
      {"Launcher.User", &l.User},
      {"Launcher.Group", &l.Group},
      {"Launcher.ConfigDir", &l.ConfigDir},
      {"Launcher.ScratchPath", &l.ScratchPath},
      {"Launcher.KubernetesAPIURL", &l.KubernetesAPIURL},
      {"Launcher.KubernetesAuthToken", &l.KubernetesAuthToken},
      {"Launcher.KubernetesNamespace", &l.KubernetesNamespace},
      {"Launcher.KubernetesCACertificateData", &l.KubernetesCACertificateData},
      {"Launcher.KubernetesProfilesConfig", &l.KubernetesProfilesConfig},
      {"the installation root", &root},
  };
  for (const auto& [name, value] : written) {
    if (value->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Unexpected(Errorf("%s must not hold a line break or NUL character", name));
    }
  }
  return Ok();
}

Status CheckKubernetesAPIURL(const config::LauncherConfig& l) {
  if (l.Kubernetes && !l.KubernetesAPIURL.empty() && !l.KubernetesAuthToken.empty() &&
      util::ClearTextLeavesHost(l.KubernetesAPIURL)) {
    return Unexpected(Errorf("Launcher.KubernetesAPIURL %s must use https to carry Launcher.KubernetesAuthToken, or "
                             "name a loopback address",
                             l.KubernetesAPIURL));
  }
  return Ok();
}

}  // namespace halyard::launcher_manager
