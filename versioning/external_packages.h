// What the start-up checks of declared external packages share across
// runtimes: one installation's issue and the report listing them. Each
// runtime runs its own check program and reads its own answer.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "zqlog/logger.h"

namespace halyard::versioning {

// One installation whose check named missing packages or could not be read.
class PackageInstallationIssue {
 public:
  virtual ~PackageInstallationIssue() = default;
  virtual void Print(zqlog::Logger& logger) const = 0;
};

using PackageIssuePtr = std::shared_ptr<const PackageInstallationIssue>;

// Logs nothing without issues; otherwise a header, each issue, a footer
// naming installCommand ("pip install") and, with fatal set, ends the
// process through the logger's fatal call. language names the runtime in
// the texts and in its settings ("Python": Python.External).
void ReportExternalPackageIssues(zqlog::Logger& logger, const std::vector<PackageIssuePtr>& issues, bool fatal,
                                 std::string_view language, std::string_view installCommand);

}  // namespace halyard::versioning
