/*
 * Checks declared packages by running a generated R program in each installation and turning
 * failed runs into printable issues. The program prints two marker lines and quits with status 1
 * when something is missing. The parser looks for those markers in standard output and otherwise
 * reports the outcome as unknown, so the marker texts and the two regular expressions must change
 * together.
 */
#include "r/externals.h"

#include <re2/re2.h>

#include "util/fmt.h"

namespace halyard::r {

namespace {

// RE2's dot does not match a newline by default, so the capture ends with the marker's line.
const RE2 missingPackageRegex("Missing packages: (.+)");
const RE2 usingLibraryRegex("Using \\.libPaths\\(\\): (.+)");

// An R string literal: quotes, backslashes and control characters escaped.
std::string rQuote(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // With a signed char, bytes from 0x80 up would be negative, fall below 0x20 and be escaped.
    // The conversion lets UTF-8 names through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Two digits are written even for small values, so a hex digit that follows is not
          // absorbed: byte 1 and then "a" give \x01a, which R reads as two characters.
          out += Sprintf("\\x%02x", static_cast<int>(c));
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

struct missingPackageInstallationIssue final : packageInstallationIssue {
  missingPackageInstallationIssue(versioning::InstallationPtr i, std::string p, std::string l)
      : Installation(std::move(i)), Packages(std::move(p)), Libraries(std::move(l)) {}
  void Print(zqlog::Logger& logger) const override {
    std::string names;
    std::string piece;
    // Blanks and commas both end a name, and the appended comma flushes the last one. The list a,
    // b becomes a", "b, which the quotes in the format below complete to c("a", "b").
    for (const char c : Packages + ",") {
      if (c == ' ' || c == ',') {
        if (!piece.empty()) names += (names.empty() ? "" : "\", \"") + piece;
        piece.clear();
      } else {
        piece += c;
      }
    }
    logger.Warnf(
        "R %s installation %s is missing packages: %s; The '.libPaths()' for this configuration: %s; Install the "
        "missing packages with: sudo %s -e 'install.packages(c(\"%s\"))'",
        Installation->Version().String(), Installation->Executable(), Packages, Libraries,
        Installation->Executable(), names);
  }
  versioning::InstallationPtr Installation;
  std::string Packages;
  std::string Libraries;
};

// Stands for a failed run without both markers, where the output of R is all there is to report.
struct unknownPackageInstallationIssue final : packageInstallationIssue {
  unknownPackageInstallationIssue(versioning::InstallationPtr i, std::string o)
      : Installation(std::move(i)), Output(std::move(o)) {}
  void Print(zqlog::Logger& logger) const override {
    logger.Infof("R %s installation %s; Unable to determine if external packages are available; Output from R:\n%s",
                 Installation->Version().String(), Installation->Executable(), Output);
  }
  versioning::InstallationPtr Installation;
  std::string Output;
};

}  // namespace

std::string externalPackagesProgram(const std::vector<std::string>& externals) {
  std::string names;
  for (const std::string& e : externals) names += (names.empty() ? "" : ", ") + rQuote(e);
  // On success the program prints nothing and R ends with status 0 at the end of its input.
  // setdiff also drops duplicates, so a name declared twice is reported once.
  return "pkgs <- c(" + names +
         ")\n"
         "installed <- rownames(installed.packages())\n"
         "missing <- setdiff(pkgs, installed)\n"
         "if (length(missing) > 0) {\n"
         "  cat(\"Using .libPaths(): \", paste(.libPaths(), collapse = \"; \"), \"\\n\", sep = \"\")\n"
         "  cat(\"Missing packages: \", paste(missing, collapse = \", \"), \"\\n\", sep = \"\")\n"
         "  quit(save = \"no\", status = 1)\n"
         "}\n";
}

IssuePtr parseMissingPackagesOutput(versioning::InstallationPtr installation, const std::string& stdoutText,
                                    const std::string& combined) {
  std::string packages, libraries;
  // Both markers are required; one alone counts as unknown. Only standard output is searched,
  // while the unknown case keeps the combined text so that messages from the error stream are
  // shown.
  if (RE2::PartialMatch(stdoutText, missingPackageRegex, &packages) &&
      RE2::PartialMatch(stdoutText, usingLibraryRegex, &libraries)) {
    return std::make_shared<missingPackageInstallationIssue>(std::move(installation), packages, libraries);
  }
  return std::make_shared<unknownPackageInstallationIssue>(std::move(installation), combined);
}

std::vector<IssuePtr> findExternalPackageIssues(commands::CommandRunner& runner,
                                                const std::vector<std::string>& externals,
                                                const std::vector<versioning::InstallationPtr>& installations) {
  std::vector<IssuePtr> issues;
  // With nothing declared, no interpreter is started.
  if (externals.empty()) return issues;
  const std::string program = externalPackagesProgram(externals);
  for (const versioning::InstallationPtr& ins : installations) {
    commands::RunResult res = runner.Run(commands::NewCommand(ins->Executable())
                                             .WithArgs({"--no-save", "-s"})
                                             .WithStdin(program)
                                             .WithDescription("Check external R packages"));
    // A run without an error means nothing is missing, since the program quits with status 1
    // otherwise.
    if (res.err) continue;
    issues.push_back(parseMissingPackagesOutput(ins, res.stdout_text, res.combined));
  }
  return issues;
}

void ValidateExternalPackages(zqlog::Logger& logger, commands::CommandRunner& runner,
                              const std::vector<std::string>& externals, bool externalCheckIsFatal,
                              const std::vector<versioning::InstallationPtr>& installations) {
  logger.Infof("Checking R external packages...");
  versioning::ReportExternalPackageIssues(logger, findExternalPackageIssues(runner, externals, installations),
                                          externalCheckIsFatal, "R", "install.packages()");
}

}  // namespace halyard::r
