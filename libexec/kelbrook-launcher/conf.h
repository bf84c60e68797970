// The files our job launcher reads: launcher.conf ([server] and [cluster]),
// the local plug-in's file and logging.conf, all "key=value" lines.
#pragma once

#include <map>
#include <string>

#include "util/errors.h"

namespace halyard::kelbrook {

// section -> key -> value; keys before any section go under "".
using ConfFile = std::map<std::string, std::map<std::string, std::string>>;

[[nodiscard]] Result<ConfFile> ReadConfFile(const std::string& path);

struct LauncherConf {
  std::string Address = "0.0.0.0";
  int Port = 5559;
  std::string ServerUser;
  std::string AdminGroup;
  std::string ScratchPath;
  bool EnableSSL = false;
  std::string CertificateFile;
  std::string CertificateKeyFile;
  std::string SecureCookieKeyFile;
  bool Unprivileged = false;
  bool AuthorizationEnabled = false;
  std::string ClusterName = "Local";
  std::string ClusterType = "local";
  std::string PluginExe;
  std::string PluginConfigFile;
  // From the plug-in file.
  std::string CellwardenPath;
  // From ZQ_LOG_CONF_FILE.
  std::string LogLevel = "info";
  // The directory of launcher.conf, where launcher-signing.pub lies.
  std::string ConfigDir;
};

// launcher.conf at path with the files it names; a plug-in file or logging
// file that cannot be read is an error, a missing ZQ_LOG_CONF_FILE is not.
[[nodiscard]] Result<LauncherConf> LoadLauncherConf(const std::string& path);

}  // namespace halyard::kelbrook
