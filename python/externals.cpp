/*
 * Runs a small generated Python program in each installation to learn which declared packages it
 * lacks. ValidateExternalPythonPackages is the entry: it calls findExternalPackageIssues, which
 * builds the program once, runs it per installation and sorts each outcome into no issue, a
 * missing-packages issue or an unknown issue. The issues hold what Print needs later, so nothing
 * is logged until the shared report function receives the whole list.
 */
#include "python/externals.h"

#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::python {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  // The separator goes before each part but the first, so {"a", "b"} with ", " gives "a, b" and an
  // empty list gives an empty string.
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : std::string(sep)) + parts[i];
  return out;
}

struct missingPackageInstallationIssue final : packageInstallationIssue {
  missingPackageInstallationIssue(versioning::InstallationPtr i, std::vector<std::string> p)
      : Installation(std::move(i)), Packages(std::move(p)) {}
  void Print(zqlog::Logger& logger) const override {
    // The names are joined twice: with commas for reading, and with blanks so that the pip command
    // can be pasted as it stands.
    logger.Warnf(
        "Python %s installation %s is missing packages: %s; Install the missing packages with: sudo %s -m pip "
        "install %s",
        Installation->Version().String(), Installation->Executable(), join(Packages, ", "),
        Installation->Executable(), join(Packages, " "));
  }
  versioning::InstallationPtr Installation;
  std::vector<std::string> Packages;
};

struct unknownPackageInstallationIssue final : packageInstallationIssue {
  unknownPackageInstallationIssue(versioning::InstallationPtr i, std::string o)
      : Installation(std::move(i)), Output(std::move(o)) {}
  void Print(zqlog::Logger& logger) const override {
    logger.Warnf(
        "Python %s installation %s; Unable to determine if external packages are available; Output from Python:\n%s",
        Installation->Version().String(), Installation->Executable(), Output);
  }
  versioning::InstallationPtr Installation;
  std::string Output;
};

}  // namespace

std::string externalPackagesProgram(const std::vector<std::string>& externals) {
  // A JSON string with ASCII escapes is also a valid Python string literal,
  // so no declared name can end its literal early.
  const std::string names = nlohmann::json(externals).dump(-1, ' ', true);
  // The JSON array doubles as a Python list. set() drops names declared twice, and an exception
  // while looking up a version counts the name as missing. The last line prints one JSON array,
  // "[]" when nothing is missing.
  return "from __future__ import print_function\n"
         "import json\n"
         "from importlib import metadata\n"
         "names = " + names + "\n"
         "missing = []\n"
         "for name in sorted(set(names)):\n"
         "    try:\n"
         "        metadata.version(name)\n"
         "    except Exception:\n"
         "        missing.append(name)\n"
         "print(json.dumps(missing))\n";
}

std::vector<IssuePtr> findExternalPackageIssues(commands::CommandRunner& runner,
                                                const std::vector<std::string>& externals,
                                                const std::vector<versioning::InstallationPtr>& installations) {
  std::vector<IssuePtr> issues;
  if (externals.empty()) return issues;
  const std::string program = externalPackagesProgram(externals);
  for (const versioning::InstallationPtr& ins : installations) {
    commands::RunResult res = runner.Run(commands::NewCommand(ins->Executable())
                                             .WithArgs({"-c", program})
                                             .WithDescription("Check external Python packages"));
    // A failed run has no usable list, so its combined output is kept for the log and the loop
    // goes on with the next installation.
    if (!res.err) {
      issues.push_back(std::make_shared<unknownPackageInstallationIssue>(ins, res.combined));
      continue;
    }
    std::vector<std::string> missing;
    try {
      // Parses stdout alone, so a warning the interpreter writes to stderr can't spoil the JSON.
      auto parsed = util::ParseJSON(res.stdout_text);
      // Turns a parse failure into a JSON exception, so one handler covers both bad JSON and valid
      // JSON of the wrong shape, such as an object.
      if (!parsed) throw nlohmann::json::other_error::create(501, parsed.error().Message(), nullptr);
      missing = parsed->get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception&) {
      issues.push_back(std::make_shared<unknownPackageInstallationIssue>(ins, res.combined));
      continue;
    }
    if (!missing.empty()) issues.push_back(std::make_shared<missingPackageInstallationIssue>(ins, std::move(missing)));
  }
  return issues;
}

void ValidateExternalPythonPackages(zqlog::Logger& logger, commands::CommandRunner& runner,
                                    const std::vector<std::string>& externals, bool externalCheckIsFatal,
                                    const std::vector<versioning::InstallationPtr>& installations) {
  // Returns before the "Checking" line, so a host with nothing to check logs nothing.
  if (installations.empty() || externals.empty()) return;
  logger.Infof("Checking Python external packages...");
  versioning::ReportExternalPackageIssues(logger, findExternalPackageIssues(runner, externals, installations),
                                          externalCheckIsFatal, "Python", "pip install");
}

}  // namespace halyard::python
