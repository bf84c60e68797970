/*
 * Checks, at start-up, what the settings promise about the supervisor, the external packages, the
 * R listen library and paths under the host's temporary folders. validateSupervisor drives a
 * supervisorValidator in steps: the location first, then a trial run with `true`, then one with R.
 * A returned Status carries a problem the caller has to act on, while a check that cannot be made
 * in full is logged and passes. Work that needs the interpreters on this host goes through
 * localEnvironment and is left out when content runs elsewhere.
 */
#include "cmd/halyard/validations.h"

#include <unistd.h>

#include <algorithm>

#include <re2/re2.h>

#include "job/common_proc/commands.h"
#include "python/externals.h"
#include "r/externals.h"
#include "util/child_process.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/spawn.h"

namespace halyard::cmd {

namespace {

// R keeps the minor and patch numbers together in R.version$minor, so for R 4.2.2 the expression
// joins "4" and "2.2" into "4.2.2". cat adds no newline.
const std::vector<std::string> kRVersionArgs = {"--vanilla", "-s", "-e",
                                                "cat(R.version$major,R.version$minor, sep = \".\")"};

const std::string kAdminGuide = "See \"Program Supervisors\" in the Admin Guide for more information.";

// Each trial run appends a known command to the supervisor's arguments and judges the result. Only
// references to the logger and the runner are kept, so both must outlive the validator.
class defaultSupervisorValidator final : public supervisorValidator {
 public:
  defaultSupervisorValidator(zqlog::Logger& logger, commands::CommandRunner& runner) : lgr_(logger), runner_(runner) {}

  Status validateSupervisorLocation(const config::Configuration& cfg) override {
    const std::string& supervisor = cfg.Applications.Supervisor;
    // The order decides which folder the error names when they nest: with SQLite.Dir at
    // /var/lib/x/db and DataDir at /var/lib/x, a script in db is reported against SQLite.Dir.
    for (const std::string& location :
         {std::string("/etc/kelbrook-halyard"), cfg.SQLite.Dir, cfg.Server.DataDir, cfg.Server.TempDir}) {
      // An unset folder would turn into the prefix "/" and reject every absolute path.
      if (location.empty()) continue;
      // The closing slash limits the match to whole folder names:
      // /etc/kelbrook-halyard-other/wrap.sh does not fall under /etc/kelbrook-halyard.
      const std::string prefix = location.ends_with('/') ? location : location + "/";
      if (supervisor.starts_with(prefix)) {
        return Unexpected(errors::New(Sprintf(
            "The Applications.Supervisor cannot reside beneath %s. Please relocate the script and update your "
            "configuration accordingly. %s",
            location, kAdminGuide)));
      }
    }
    return Ok();
  }

  // `true` prints nothing and exits with 0, so a failure or any text on standard output comes from
  // the supervisor itself.
  Status validateSupervisorOutput(const std::vector<std::string>& args) override {
    auto truePath = util::LookPath("true");
    if (!truePath) {
      lgr_.Errorf(
          "Unable to fully validate the Applications.Supervisor configuration value because `true` utility is "
          "unavailable: %s",
          truePath.error());
      // Without the utility nothing can be said about the supervisor, so the check is logged as
      // incomplete and start-up goes on.
      return Ok();
    }
    // Has to come before the append below: with no arguments, `true` would become all[0] and the
    // run would succeed without any supervisor.
    if (args.empty()) return Unexpected(errors::New("Cannot execute an empty supervisor command definition."));
    std::vector<std::string> all = args;
    all.push_back(*truePath);
    // Serves the messages only; the runner gets the separate arguments, so quoting cannot change
    // what is run.
    const std::string text = job::common_proc::UnparseCommand(all);
    commands::RunResult res = runner_.Run(commands::NewCommand(all[0])
                                              .WithArgs(std::vector<std::string>(all.begin() + 1, all.end()))
                                              .WithDescription("validate-supervisor"));
    // err is a Status, which is true on success, so this branch is the failed run despite how the
    // name reads.
    if (!res.err) {
      return Unexpected(errors::New(Sprintf(
          "The Applications.Supervisor could not run a simple shell command: %s. %s\nCommand: %s\nOutput: %s",
          res.err.error().Message(), kAdminGuide, text, res.combined)));
    }
    // Only standard output counts. A supervisor that writes to standard error passes, since that
    // text stays apart from the output of the program it wraps.
    if (!res.stdout_text.empty()) {
      return Unexpected(errors::New(Sprintf(
          "The Applications.Supervisor wrote something to standard out. Supervisor output should only be written to "
          "standard error to prevent Orvane Halyard from processing it. %s\nCommand: %s\nOutput: %s",
          kAdminGuide, text, res.stdout_text)));
    }
    return Ok();
  }

  // Runs the given R under the supervisor and looks for its version in the output. Silence is not
  // asked for here, as R itself prints to standard output.
  Status validateSupervisorOperation(const std::vector<std::string>& args, const versioning::Installation& r) override {
    if (args.empty()) return Unexpected(errors::New("Cannot execute an empty supervisor command definition."));
    std::vector<std::string> all = args;
    all.push_back(r.Executable());
    all.insert(all.end(), kRVersionArgs.begin(), kRVersionArgs.end());
    const std::string text = job::common_proc::UnparseCommand(all);
    commands::RunResult res = runner_.Run(commands::NewCommand(all[0])
                                              .WithArgs(std::vector<std::string>(all.begin() + 1, all.end()))
                                              .WithDescription("validate-supervisor-with-r"));
    if (!res.err) {
      return Unexpected(errors::New(Sprintf(
          "The Applications.Supervisor could not run a simple R command: %s. %s\nCommand: %s\nOutput: %s",
          res.err.error().Message(), kAdminGuide, text, res.combined)));
    }
    // (?m) lets ^ and $ match at each line, so the version may stand between other lines but must
    // fill one of its own. "4.2.2" matches; "4.3" does not, having only two numbers. Being static,
    // the pattern is compiled once.
    static const RE2 versionLine("(?m)^\\d+\\.\\d+\\.\\d+$");
    if (RE2::PartialMatch(res.stdout_text, versionLine)) return Ok();
    return Unexpected(errors::New(
        Sprintf("The Applications.Supervisor did not properly run R version command. %s\nCommand: %s\nOutput: %s",
                kAdminGuide, text, res.combined)));
  }

 private:
  zqlog::Logger& lgr_;
  commands::CommandRunner& runner_;
};

// Turns a null environment into an error of its own, so callers may dereference the pointer once
// HY_TRY_ASSIGN has let them through.
Result<cruntime::EnvironmentPtr> localEnvironment(const cruntime::Environments& envs) {
  HY_TRY_ASSIGN(cruntime::EnvironmentPtr local, envs.Get("Local"));
  if (!local) return Unexpected(errors::New("a Local environment has not been configured"));
  return local;
}

}  // namespace

std::unique_ptr<supervisorValidator> NewSupervisorValidator(zqlog::Logger& logger, commands::CommandRunner& runner) {
  return std::make_unique<defaultSupervisorValidator>(logger, runner);
}

Status validateSupervisor(zqlog::Logger& logger, const config::Configuration& cfg, const cruntime::Environments& envs,
                          supervisorValidator& validator) {
  const std::string& supervisor = cfg.Applications.Supervisor;
  // No supervisor is configured, so there is nothing to check.
  if (supervisor.empty()) return Ok();
  // Comes before the trial runs, so a script in a protected folder is turned down without being
  // executed.
  HY_TRY(validator.validateSupervisorLocation(cfg));
  auto args = job::common_proc::ParseSupervisorArguments(supervisor);
  if (!args) {
    return Unexpected(
        Errorf("Error: The Applications.Supervisor configuration value cannot be verified: %w", args.error()));
  }
  // The setting switches off only the trial with `true`; the one with R further down still takes
  // place.
  if (cfg.Applications.VerifySupervisorOutput) HY_TRY(validator.validateSupervisorOutput(*args));
  // The R trial is left out, since content does not run on this host. The trial above has already
  // happened by then, which fits the git commands that may still use the supervisor here.
  if (cfg.IsOffHostExecution()) {
    logger.Warnf(
        "Warning: Applications.Supervisor will not be used for content executed in Kubernetes. Configure "
        "supervisor(s) in Launcher.ClusterDefinitions file(s) as needed.%s",
        cfg.Git.Available ? " Supervisor will still be used when executing git commands." : "");
    return Ok();
  }
  // A missing Local environment is an error, whereas a Local environment without R only brings a
  // warning: the supervisor has then passed the checks that need no R.
  HY_TRY_ASSIGN(cruntime::EnvironmentPtr local, localEnvironment(envs));
  versioning::InstallationPtr r = local->R()->Latest();
  if (!r) {
    logger.Warnf("Warning: Applications.Supervisor cannot be fully verified without an R installation.");
    return Ok();
  }
  return validator.validateSupervisorOperation(*args, *r);
}

Status validateRPackages(zqlog::Logger& logger, const config::Configuration& cfg, const cruntime::Environments& envs,
                         commands::CommandRunner& runner) {
  // Tested before the lookup, so an off-host setup without a Local environment passes instead of
  // failing.
  if (cfg.IsOffHostExecution()) {
    logger.Infof("Skipping external R package validation because off-host execution is enabled.");
    return Ok();
  }
  HY_TRY_ASSIGN(cruntime::EnvironmentPtr local, localEnvironment(envs));
  r::ValidateExternalPackages(logger, runner, cfg.R.Externals, cfg.R.ExternalsCheckIsFatal, local->R()->All());
  // Package findings do not reach the caller through this Status, which only tells of a missing
  // Local environment.
  return Ok();
}

void checkRListenLibrary(zqlog::Logger& logger, const config::Configuration& cfg) {
  if (!cfg.R.Enabled || cfg.IsOffHostExecution()) return;
  const std::string path =
      util::JoinPath(util::JoinPath(cfg.Launcher.HalyardDir, cfg.Launcher.HalyardExtDir), "listen-pin.so");
  // F_OK asks only whether the file exists, not whether it can be read or loaded.
  if (::access(path.c_str(), F_OK) == 0) return;
  logger.Errorf("Error: %s is missing from the installation: R applications and APIs cannot listen for requests "
                "and fail at their first one until it is restored.",
                path);
}

Status validatePythonPackages(zqlog::Logger& logger, const config::Configuration& cfg,
                              const cruntime::Environments& envs, commands::CommandRunner& runner) {
  // As with the R packages, this precedes the lookup, so off-host setups need no Local
  // environment.
  if (cfg.IsOffHostExecution()) {
    logger.Infof("Skipping external Python package validation because off-host execution is enabled.");
    return Ok();
  }
  HY_TRY_ASSIGN(cruntime::EnvironmentPtr local, localEnvironment(envs));
  python::ValidateExternalPythonPackages(logger, runner, cfg.Python.Externals, cfg.Python.ExternalsCheckIsFatal,
                                         local->Python()->All());
  return Ok();
}

namespace {

// The paths under /tmp, /var/tmp or /dev/shm that value names: a path, a
// file:// address, or a list of them separated by spaces or colons.
std::vector<std::string> tmpPathsIn(const std::string& value) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < value.size()) {
    // min turns "not found" into the end of the text. The last word then sets at past the end,
    // which stops the loop.
    const size_t end = std::min(value.find_first_of(" \t\n", at), value.size());
    std::string word = value.substr(at, end - at);
    at = end + 1;
    if (word.starts_with("file://")) word = word.substr(7);
    for (size_t from = 0; from <= word.size();) {
      const size_t colon = std::min(word.find(':', from), word.size());
      const std::string path = word.substr(from, colon - from);
      for (std::string_view folder : {"/tmp", "/var/tmp", "/dev/shm"}) {
        // The character after the folder must be a slash, so /tmpfoo is not taken for /tmp. No
        // folder lies within another, so a path is added at most once per mention.
        if (path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/'))
          out.push_back(path);
      }
      from = colon + 1;
    }
  }
  return out;
}

}  // namespace

void noticeHostTmpPaths(zqlog::Logger& logger, const config::Configuration& cfg,
                        const std::vector<std::string>& environment, const std::string& root) {
  // Content elsewhere, or run without the sandbox, has the host's folders.
  if (cfg.IsOffHostExecution()) return;
  // Pairs of source and path, gathered in full before anything is logged: settings first, then
  // variables in the order they were given.
  std::vector<std::pair<std::string, std::string>> named;
  // With the slash, /tmp/root covers /tmp/root/scripts/x.sh but not /tmp/rooted.
  const std::string rootDir = root.ends_with('/') ? root : root + "/";
  auto add = [&](const std::string& source, const std::string& value) {
    for (std::string& path : tmpPathsIn(value)) {
      // An empty root makes rootDir "/", which would match every absolute path and silence all the
      // warnings, hence the first condition.
      if (!root.empty() && (path == root || path.starts_with(rootDir))) continue;
      named.emplace_back(source, std::move(path));
    }
  };
  for (const std::string& e : cfg.Python.Executables.Get()) add("Python.Executable", e);
  for (const std::string& e : cfg.R.Executables.Get()) add("R.Executable", e);
  for (const std::string& e : cfg.Scrivel.Executables) add("Scrivel.Executable", e);
  add("TensorFlow.Executable", cfg.TensorFlow.Executable);
  for (const auto& [name, repository] : cfg.RPackageRepository) add("RPackageRepository." + name + ".URL", repository.URL);
  std::vector<std::string> inherited = environment;
  if (!cfg.Applications.InheritSystemEnvVars) {
    // Without inheritance only these two are looked at. The "=" is part of the test, so
    // R_LIBS_USER, for one, is dropped.
    std::erase_if(inherited, [](const std::string& e) { return !e.starts_with("PATH=") && !e.starts_with("R_LIBS="); });
  }
  for (const std::string& e : util::RemoveStandardEnvVars(inherited)) {
    // The first "=" ends the name, so a value may hold more of them. An entry without one is
    // skipped.
    const size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = e.substr(0, eq);
    const auto& prohibited = cfg.Applications.ProhibitedEnvironment;
    // Names are compared exactly and in full; a variable on the prohibited list brings no warning
    // whatever it holds.
    if (std::find(prohibited.begin(), prohibited.end(), name) != prohibited.end()) continue;
    // The starting shell's previous folder, which no program reads.
    if (name == "OLDPWD") continue;
    add("the environment variable " + name, e.substr(eq + 1));
  }
  // One warning for each path, not for each value: a PATH with two such folders gives two lines.
  for (const auto& [source, path] : named) {
    logger.Warnf("Sandboxed content has its own /tmp, /var/tmp and /dev/shm, without the host's files: %s names %s, "
                 "which content cannot see; place it elsewhere",
                 source, path);
  }
}

}  // namespace halyard::cmd
