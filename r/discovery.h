// R discovery: the configured interpreters first, then optional scans of the
// usual install locations and, last, the PATH. Lenient: an unusable entry
// is logged and skipped; only finding nothing at all fails.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "util/errors.h"
#include "versioning/installation.h"
#include "zqlog/logger.h"

namespace halyard::r {

class Prober {
 public:
  virtual ~Prober() = default;
  // The installation at path, or nullptr after logging why not.
  virtual versioning::InstallationPtr Probe(const std::string& path) = 0;
};

// Reads versions through runner, which must outlive the prober.
std::unique_ptr<Prober> NewProber(zqlog::Logger& logger, commands::CommandRunner& runner);

// The R version of the interpreter at path, run through runner.
[[nodiscard]] Result<versioning::Version> defaultVersionForR(commands::CommandRunner& runner, const std::string& path);

// Where the scans look; the defaults are the well-known locations.
struct ScanRoots {
  std::vector<std::string> versionRoots = {"/opt/R", "/opt/local/R"};
  std::vector<std::string> systemHomes = {"/usr/lib/R",        "/usr/lib64/R",     "/usr/local/lib/R",
                                          "/usr/local/lib64/R", "/opt/local/lib/R", "/opt/local/lib64/R"};
  // The PATH look-up of "R".
  std::function<Result<std::string>(const std::string&)> lookPath;
};

// The installations found, in holder order; the scan switches are already
// combined with R.ExecutableScanning.
[[nodiscard]] Result<std::vector<versioning::InstallationPtr>> Discover(zqlog::Logger& logger, Prober& prober,
                                                                        bool versionScanning, bool systemScanning,
                                                                        bool pathScanning,
                                                                        const std::vector<std::string>& executables,
                                                                        const ScanRoots& roots = {});

// The entries of directory that are directories or symbolic links, as
// paths in name order; nothing for an unreadable directory.
std::vector<std::string> scanChildren(const std::string& directory);
// Keeps the first installation of each executable path.
std::vector<versioning::InstallationPtr> dedupPaths(const std::vector<versioning::InstallationPtr>& ins);

}  // namespace halyard::r
