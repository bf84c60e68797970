// The start-up check that every R installation of the host really provides
// the packages named by R.External, which package restores skip.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "versioning/external_packages.h"
#include "versioning/installation.h"
#include "zqlog/logger.h"

namespace halyard::r {

// Logs each installation that lacks a declared package (warning) or whose
// check could not be read (info); with fatal set and any issue, ends the
// process through the logger's fatal call after listing them all.
void ValidateExternalPackages(zqlog::Logger& logger, commands::CommandRunner& runner,
                              const std::vector<std::string>& externals, bool externalCheckIsFatal,
                              const std::vector<versioning::InstallationPtr>& installations);

using packageInstallationIssue = versioning::PackageInstallationIssue;
using IssuePtr = versioning::PackageIssuePtr;

// The check program, fed on standard input, with the declared names as R
// string literals.
std::string externalPackagesProgram(const std::vector<std::string>& externals);
std::vector<IssuePtr> findExternalPackageIssues(commands::CommandRunner& runner,
                                                const std::vector<std::string>& externals,
                                                const std::vector<versioning::InstallationPtr>& installations);
// The issue of a failed check from its standard and combined output.
IssuePtr parseMissingPackagesOutput(versioning::InstallationPtr installation, const std::string& stdoutText,
                                    const std::string& combined);

}  // namespace halyard::r
