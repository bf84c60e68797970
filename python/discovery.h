// Python discovery: every configured interpreter is probed, in parallel,
// through the start-up command runner. Strict: one unusable entry fails
// discovery, and with it Python support.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "util/errors.h"
#include "versioning/installation.h"
#include "zqlog/logger.h"

namespace halyard::python {

// A library's version as the package-information script prints it.
using LibVersion = std::string;

// The reply of the installed package-information script.
struct pyTools {
  std::vector<std::string> Errors;
  std::string ExecDir;
  LibVersion Setuptools;
  LibVersion Pip;
};

class PythonVersionFetcher {
 public:
  virtual ~PythonVersionFetcher() = default;
  [[nodiscard]] virtual Result<versioning::Version> FetchVersionForPy(const std::string& path) = 0;
  [[nodiscard]] virtual Result<pyTools> VersionForPyLibraries(const std::string& path) = 0;
};

// Runs interpreters through runner, which must outlive the fetcher;
// packageInfo is the installed path of the package-information script.
std::unique_ptr<PythonVersionFetcher> NewPythonVersionFetcher(commands::CommandRunner& runner,
                                                              std::string packageInfo);

// The configured interpreters that work, in holder order. Logs every
// failure before failing with one summary error.
[[nodiscard]] Result<std::vector<versioning::InstallationPtr>> Discover(zqlog::Logger& logger,
                                                                        PythonVersionFetcher& fetcher,
                                                                        const std::vector<std::string>& executables);

// The paths that name regular files (after symbolic links); the others are
// logged with source, the setting that named them. ok is false when any was
// dropped.
struct FilteredPaths {
  std::vector<std::string> paths;
  bool ok = true;
};
FilteredPaths FilterPyBinaries(zqlog::Logger& logger, std::string_view source, const std::vector<std::string>& paths);

// setuptools below 40.8.0 is refused; an empty or unreadable version passes.
[[nodiscard]] Status checkLibraryCompatibility(const std::string& path, const pyTools& tools);

// One interpreter: version, support, libraries.
[[nodiscard]] Result<versioning::InstallationPtr> probePy(zqlog::Logger& logger, PythonVersionFetcher& fetcher,
                                                          const std::string& path);

}  // namespace halyard::python
