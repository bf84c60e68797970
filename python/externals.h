// The start-up check that every Python installation of the host really
// provides the packages named by Python.External, which restores skip.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "versioning/external_packages.h"
#include "versioning/installation.h"
#include "zqlog/logger.h"

namespace halyard::python {

// Logs each installation that lacks a declared package or whose check
// could not be read; with fatal set, ends the process through the logger's
// fatal call after listing them all.
void ValidateExternalPythonPackages(zqlog::Logger& logger, commands::CommandRunner& runner,
                                    const std::vector<std::string>& externals, bool externalCheckIsFatal,
                                    const std::vector<versioning::InstallationPtr>& installations);

using packageInstallationIssue = versioning::PackageInstallationIssue;
using IssuePtr = versioning::PackageIssuePtr;

// The check program with the declared names as escaped string literals.
std::string externalPackagesProgram(const std::vector<std::string>& externals);
// One issue per installation whose check named missing packages or failed,
// in installation order.
std::vector<IssuePtr> findExternalPackageIssues(commands::CommandRunner& runner,
                                                const std::vector<std::string>& externals,
                                                const std::vector<versioning::InstallationPtr>& installations);

}  // namespace halyard::python
