/*
 * Logs a report on external packages: a warning header, what each issue prints, a closing hint
 * and, on request, a fatal line.
 */
#include "versioning/external_packages.h"

namespace halyard::versioning {

void ReportExternalPackageIssues(zqlog::Logger& logger, const std::vector<PackageIssuePtr>& issues, bool fatal,
                                 std::string_view language, std::string_view installCommand) {
  // With no issues this returns before fatal is looked at, so the flag alone never stops the
  // process.
  if (issues.empty()) return;
  logger.Warnf(
      "Unavailable external %s packages: Orvane Halyard could not confirm that every package defined by the "
      "'%s.External' setting is installed for all configured versions of %s.",
      language, language, language);
  for (const PackageIssuePtr& issue : issues) issue->Print(logger);
  logger.Warnf(
      "If the '%s' command(s) above do not complete successfully, you may need to install required system "
      "libraries or install the package from a private repository.",
      installCommand);
  // Comes last because the fatal call ends the process, and the issues and the hint must be logged
  // by then.
  if (fatal) {
    logger.Fatalf(
        "Fatal Error: External packages must be available in all %s installations. To proceed anyway, disable "
        "'%s.ExternalsCheckIsFatal'.",
        language, language);
  }
}

}  // namespace halyard::versioning
