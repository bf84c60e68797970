/*
 * Reads "key=value" files into nested maps and builds the launcher's settings from them.
 * ReadConfFile does the parsing, and LoadLauncherConf runs it on the main file, then on the
 * plug-in and logging files when they are named. Settings that are absent keep the defaults of
 * LauncherConf, and the first error ends the load.
 */
#include "libexec/kelbrook-launcher/conf.h"

#include <cstdlib>
#include <fstream>

#include "util/filepath.h"
#include "util/fmt.h"

namespace halyard::kelbrook {

namespace {

std::string trim(std::string s) {
  const size_t b = s.find_first_not_of(" \t\r");
  // Counting \r as blank lets files with Windows line ends read the same.
  const size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// A key that is present but empty gives "", not def.
std::string get(const ConfFile& f, const std::string& section, const std::string& key, std::string def = "") {
  auto s = f.find(section);
  if (s == f.end()) return def;
  auto k = s->second.find(key);
  return k == s->second.end() ? def : k->second;
}

}  // namespace

Result<ConfFile> ReadConfFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Unexpected(errors::New(Sprintf("cannot read %s", path)));
  ConfFile out;
  std::string section;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      // Enters the section even if no key follows.
      out[section];
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return Unexpected(errors::New(Sprintf("%s: malformed line %q", path, line)));
    // The split is at the first "=", so "a = b=c" gives key "a" and value "b=c". A repeated key
    // keeps its last value.
    out[section][trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return out;
}

Result<LauncherConf> LoadLauncherConf(const std::string& path) {
  HY_TRY_ASSIGN(ConfFile f, ReadConfFile(path));
  LauncherConf c;
  c.ConfigDir = util::DirPath(path);
  c.Address = get(f, "server", "address", c.Address);
  const std::string port = get(f, "server", "port", "5559");
  c.Port = std::atoi(port.c_str());
  // Text that is no number comes out of atoi as 0 and is refused here too.
  if (c.Port <= 0 || c.Port > 65535) return Unexpected(errors::New(Sprintf("%s: invalid port %q", path, port)));
  c.ServerUser = get(f, "server", "server-user");
  c.AdminGroup = get(f, "server", "admin-group");
  c.ScratchPath = get(f, "server", "scratch-path");
  // Only "1" turns a switch on; "true" leaves it off.
  c.EnableSSL = get(f, "server", "enable-ssl") == "1";
  c.CertificateFile = get(f, "server", "certificate-file");
  c.CertificateKeyFile = get(f, "server", "certificate-key-file");
  c.SecureCookieKeyFile = get(f, "server", "secure-cookie-key-file");
  c.Unprivileged = get(f, "server", "unprivileged") == "1";
  c.AuthorizationEnabled = get(f, "server", "authorization-enabled") == "1";
  c.ClusterName = get(f, "cluster", "name", c.ClusterName);
  c.ClusterType = get(f, "cluster", "type", c.ClusterType);
  c.PluginExe = get(f, "cluster", "exe");
  c.PluginConfigFile = get(f, "cluster", "config-file");
  if (c.ScratchPath.empty()) return Unexpected(errors::New(Sprintf("%s: scratch-path is not set", path)));
  if (c.ClusterType == "local") {
    if (!c.PluginConfigFile.empty()) {
      HY_TRY_ASSIGN(ConfFile p, ReadConfFile(c.PluginConfigFile));
      c.CellwardenPath = get(p, "", "cellwarden-path");
      // The main file wins; the plug-in file's key path only fills a gap.
      if (c.SecureCookieKeyFile.empty()) c.SecureCookieKeyFile = get(p, "", "secure-cookie-key-file");
    }
  }
  // An empty variable counts as unset.
  if (const char* log = std::getenv("ZQ_LOG_CONF_FILE"); log != nullptr && *log != '\0') {
    HY_TRY_ASSIGN(ConfFile l, ReadConfFile(log));
    c.LogLevel = get(l, "*", "log-level", c.LogLevel);
  }
  return c;
}

}  // namespace halyard::kelbrook
