/*
 * Prepares this process's environment for a render and then hands over to RunProject. Run is the
 * entry point: it logs where and as whom it runs, then configureR and configurePython probe the
 * configured interpreters with short child commands and store the results in environment
 * variables. These variables are the shared state, so each setting has to be made before the
 * children that need it start. The first failing step ends the run, either with a reserved exit
 * status that asks for a restart or rebuild, or with a plain error.
 */
#include "scrivel-driver/run.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "scrivel-driver/children.h"
#include "scrivel-driver/project.h"
#include "util/exit_status.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"

namespace halyard::scriveldriver {

namespace {

// Starts in lower case because the R messages in configureR append it after a semicolon. It goes
// with status 14.
constexpr std::string_view kRestartR =
    "the R installation may have changed. Orvane Halyard needs to be restarted. Please contact the server "
    "administrator.";
// Goes with status 15, both when waitenv itself exits with 15 and when the chosen interpreter
// cannot report its version.
constexpr std::string_view kRebuildPython = "Python environment was not successfully built; exiting to trigger rebuild.";

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  // readlink does not terminate the buffer, so the string is built from the returned length.
  if (n < 0) return Unexpected(util::NewPathError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

// The installation root the executable sits in: <root>/ext/halyard-scrivel.
Result<std::string> rootFromExecutable() {
  HY_TRY_ASSIGN(std::string exe, executablePath());
  // Two steps up drop the file name and then its directory: /opt/h/ext/halyard-scrivel gives
  // /opt/h/ext and then /opt/h.
  return util::DirPath(util::DirPath(exe));
}

// A HALYARD value that is set but empty counts as unset and falls through to the executable's
// location.
Result<std::string> getProjectRoot() {
  const char* env = std::getenv("HALYARD");
  if (env != nullptr && *env != '\0') return std::string(env);
  return rootFromExecutable();
}

Status setEnv(const std::string& name, const std::string& value) {
  // The last argument makes setenv replace an existing value. Without it AddToEnvironmentPath
  // could not extend a PATH that is already set.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return Unexpected(util::NewPathError("setenv", name, errno));
  return Ok();
}

// The script's output goes to the debug logger when it fails, while the returned error carries
// only the cause. The same split is used for the id command below.
Status logOS(Logger& logger, Logger& debug) {
  Result<std::string> root = getProjectRoot();
  if (!root) {
    Error cause = Errorf("Unable to determine the project root: %w", root.error());
    return Unexpected(Errorf("Unable to determine Linux distribution: %w", cause));
  }
  std::string script = util::JoinPath(*root, "scripts/linux-release");
  ChildOutput out = RunOutput(script, {}, ErrorOutput::kCombined);
  if (!out.status) {
    debug.Printf("Encountered an error running %s: %s\n%s", script, out.status.error(), out.output);
    return Unexpected(Errorf("Unable to determine Linux distribution: %w", out.status.error()));
  }
  logger.Printf("Linux distribution: %s", out.output);
  return Ok();
}

// Most of these facts are required: a failing hostname, distribution, user or directory lookup
// ends the run through HY_TRY. Only an empty HalyardVersion and an unset LANG are tolerated.
Status logBreadcrumbs(Logger& logger, Logger& debug, const Configuration& config) {
  // The array starts zeroed and gethostname is told of one byte less, so the last byte stays zero
  // even if a long name is cut without a terminator.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) {
    return Unexpected(Errorf("Unable to obtain hostname: %w", util::NewPathError("gethostname", "", errno)));
  }
  logger.Printf("Running on host: %s", std::string(host));
  logger.Printf("Process ID: %d", static_cast<int64_t>(::getpid()));
  HY_TRY(logOS(logger, debug));
  ChildOutput id = RunOutput("id", {}, ErrorOutput::kCombined);
  if (!id.status) {
    debug.Printf("Encountered an error running id: %s\n%s", id.status.error(), id.output);
    return Unexpected(Errorf("Unable to obtain user info: %w", id.status.error()));
  }
  logger.Printf("Running as user: %s", id.output);
  if (!config.HalyardVersion.empty()) logger.Printf("Halyard version: %s", config.HalyardVersion);
  if (const char* lang = std::getenv("LANG"); lang != nullptr) {
    logger.Printf("%s: %s", "LANG", std::string(lang));
  } else {
    logger.Printf("%s: (unset)", "LANG");
  }
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) {
    return Unexpected(
        Errorf("Unable to obtain current working directory: %w", util::NewPathError("getwd", "", errno)));
  }
  logger.Printf("Working directory: %s", std::string(cwd));
  return Ok();
}

// Also proves that the Scrivel binary can be started: a failure here stops the run before any R or
// Python probe.
Status logScrivel(Logger& logger, const Configuration& config) {
  logger.Printf("Using Scrivel: %s", config.ScrivelBinary);
  ChildOutput out = RunOutput(config.ScrivelBinary, {"--version"}, ErrorOutput::kDriver);
  if (!out.status) return Unexpected(Errorf("Error running 'scrivel --version': %s", out.status.error()));
  logger.Printf("Scrivel version: %s", TrimSpace(out.output));
  return Ok();
}

Status updatePathFromBinary(Logger& logger, const std::string& binary) {
  std::string dir = util::DirPath(binary);
  // A bare name such as R has no directory part. Adding "." would put the working directory at the
  // front of PATH.
  if (dir == ".") {
    logger.Printf("Skipping PATH configuration from %s.", binary);
    return Ok();
  }
  return AddToEnvironmentPath(logger, "PATH", dir);
}

// An expected version that is empty or "unknown" accepts anything.
bool versionAccepted(const std::string& expected, const std::string& reported) {
  // The comparison is exact text, not a prefix match: an expected 3.11 rejects a reported 3.11.4.
  return expected.empty() || expected == "unknown" || expected == reported;
}

// Checks the library directory that belongs to the running R and points R_LIBS at it. A missing
// directory or a broken package link ends with status 13, other failures to look with a plain
// error.
Status checkStowaway(Logger& logger, const Configuration& config) {
  // R composes the path itself because platform and version are part of it, so a library made for
  // another R version is simply not found.
  ChildOutput probe =
      RunOutput(config.RBinary,
                {"-s", "-e", "cat(file.path(getwd(), \"stowaway\", \"lib\", R.version$platform, getRversion()))"},
                ErrorOutput::kDiscard);
  if (!probe.status) return Unexpected(Errorf("Unable to determine stowaway library path: %w", probe.status.error()));
  std::string lib = TrimSpace(probe.output);
  Result<std::vector<util::FileInfo>> entries = util::ReadDir(lib);
  if (!entries) {
    // Only a directory that does not exist asks for a rebuild. Other read errors, such as a denied
    // permission, are passed on with their cause.
    if (util::IsNotExist(entries.error())) {
      logger.Printf("The stowaway/lib directory is missing; exiting to trigger rebuild.");
      return Unexpected(NewExitCodeError(13));
    }
    return Unexpected(Errorf("Unable to determine if existence of %s: %w", lib, entries.error()));
  }
  // Broken links are collected rather than returned at once, so that the log names them together.
  std::vector<std::string> missing;
  for (const util::FileInfo& e : *entries) {
    // Only symbolic links are verified; plain directories and files in the library are passed
    // over.
    if ((e.mode.bits() & util::FileMode::Symlink) == 0) continue;
    std::string link = util::JoinPath(lib, e.name);
    char buf[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
    // Stays false when the link cannot be read, its target cannot be examined or the target is not
    // a directory. In each case the package counts as missing.
    bool ok = false;
    if (n >= 0) {
      Result<util::FileInfo> target = util::Lstat(std::string(buf, static_cast<size_t>(n)));
      ok = target && target->IsDir();
    }
    if (!ok) missing.push_back(link);
  }
  if (!missing.empty()) {
    std::string joined;
    // The separator depends on joined being empty, so links a and b give "a" and then "a, b", with
    // no leading comma.
    for (const std::string& m : missing) joined += (joined.empty() ? "" : ", ") + m;
    logger.Printf("The following packages are not installed: %s; exiting to trigger rebuild.", joined);
    return Unexpected(NewExitCodeError(13));
  }
  // Reached only after the links have passed, so a rejected library never gets into R_LIBS.
  return AddToEnvironmentPath(logger, "R_LIBS", lib);
}

// Probes R in steps, each relying on the one before: the file exists, it reports a version, the
// version is accepted. Only then are PATH and R_HOME changed. The first three failures give status
// 14.
Status configureR(Logger& logger, Logger& debug, const Configuration& config) {
  // An empty RBinary means that no R is configured, which is a success and leaves the environment
  // as it was.
  if (config.RBinary.empty()) return Ok();
  logger.Printf("Using R: %s", config.RBinary);
  if (!util::Stat(config.RBinary)) {
    logger.Printf(
        "The R binary is missing. This may indicate that Orvane Halyard needs to be restarted. Please contact the "
        "server administrator.");
    return Unexpected(NewExitCodeError(14));
  }
  ChildOutput version =
      RunOutput(config.RBinary, {"-s", "-e", "cat(as.character(getRversion()))"}, ErrorOutput::kDiscard);
  if (!version.status) {
    debug.Printf("Error when attempting to determine version of R %s: %s\n%s", config.RBinary,
                 version.status.error(), version.output);
    logger.Printf("Unable to determine the version of the R installation; %s", kRestartR);
    return Unexpected(NewExitCodeError(14));
  }
  std::string reported = TrimSpace(version.output);
  logger.Printf("R version: %s", reported);
  if (!versionAccepted(config.RVersion, reported)) {
    logger.Printf("The R installation was expected to have version %s but is reporting version %s; %s",
                  config.RVersion, reported, kRestartR);
    return Unexpected(NewExitCodeError(14));
  }
  HY_TRY(updatePathFromBinary(logger, config.RBinary));
  ChildOutput home = RunOutput(config.RBinary, {"RHOME"}, ErrorOutput::kDiscard);
  if (!home.status) return Unexpected(Errorf("Unable to determine R_HOME: %w", home.status.error()));
  // The value goes straight into R_HOME, so the line break that R prints after the path has to be
  // trimmed off.
  std::string rhome = TrimSpace(home.output);
  logger.Printf("Configuring R_HOME=%s", rhome);
  if (Status st = setEnv("R_HOME", rhome); !st) return Unexpected(Errorf("Unable to configure R_HOME: %w", st.error()));
  // Decided after R_HOME is set, because both managers need it. A name other than these two, the
  // empty one included, is refused with a plain error.
  if (config.RPackageManager == "none") {
    logger.Printf("Running content using the current R environment");
    return Ok();
  }
  if (config.RPackageManager == "stowaway") {
    logger.Printf("Running content using its stowaway R library\n");
    return checkStowaway(logger, config);
  }
  return Unexpected(Errorf("R package manager '%s' is not supported", config.RPackageManager));
}

// Runs the script's waitenv command and relays its output line by line, on success as well as on
// failure, before the status is looked at.
Status waitForEnvironment(Logger& logger, const Configuration& config, const std::string& script,
                          const std::string& env) {
  ChildOutput out = RunOutput(config.PythonBinary, {script, "waitenv", env, "60"}, ErrorOutput::kCombined);
  if (!out.output.empty()) {
    std::string text = TrimSpace(out.output);
    size_t start = 0;
    // Splits the trimmed text at line breaks: for "a\nb" the first pass logs "a" and moves start
    // to 2, the second finds no break, logs "b" and stops. Output of blanks alone logs one empty
    // line.
    while (true) {
      size_t nl = text.find('\n', start);
      logger.Line(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  if (out.status) return Ok();
  // Only a child that really exited, and with 15, is turned into the reserved status. Another
  // code, or an end without an exit code, becomes a plain error.
  auto [code, exited] = util::ExitCodeFromError(out.status);
  if (exited && code == 15) {
    logger.Printf("%s", kRebuildPython);
    return Unexpected(NewExitCodeError(15));
  }
  return Unexpected(Errorf("venvcache.py waitenv failed: %w", out.status.error()));
}

// The interpreter is what gets run and exported; installDir is used to find share/jupyter.
struct pythonChoice {
  std::string interpreter;
  std::string installDir;
};

Result<pythonChoice> configureVenv(Logger& logger, const Configuration& config) {
  // Taken from the working directory: in /srv/job the environment is /srv/job/python/env and its
  // interpreter /srv/job/python/env/bin/python.
  Result<std::string> env = util::AbsPath("python/env");
  if (!env) return Unexpected(Errorf("Unable to determine the path of the bundle Python environment: %w", env.error()));
  pythonChoice choice{*env + "/bin/python", *env};
  logger.Printf("Using bundle Python: %s", choice.interpreter);
  Result<std::string> root = rootFromExecutable();
  if (!root) {
    return Unexpected(
        Errorf("cannot locate venvcache.py: %w", Errorf("cannot determine executable path: %w", root.error())));
  }
  // The wait has to succeed before the interpreter is put on PATH or returned, since
  // configurePython runs it next. The script is run by config.PythonBinary, which does not depend
  // on that environment.
  HY_TRY(waitForEnvironment(logger, config, util::JoinPath(*root, "python/venvcache.py"), *env));
  HY_TRY(updatePathFromBinary(logger, choice.interpreter));
  return choice;
}

// Asks the interpreter for its own prefix. The -E option keeps PYTHON variables from influencing
// the answer, and end='' leaves no line break, so the output is returned untrimmed.
Result<std::string> locatePythonInstallDir(Logger& logger, Logger& debug, const std::string& interpreter) {
  ChildOutput out = RunOutput(interpreter, {"-E", "-c", "import sys; print(sys.exec_prefix, end='')"},
                              ErrorOutput::kCombined);
  if (!out.status) {
    debug.Printf("Error when attempting to determine location of Python installation %s: %s\n%s", interpreter,
                 out.status.error(), out.output);
    logger.Printf("Failed to locate Python installation; exiting...");
    return Unexpected(out.status.error());
  }
  return out.output;
}

// Picks an interpreter by the environment manager, checks its version and exports it. A missing
// base binary gives status 16, while a chosen interpreter that fails or has the wrong version
// gives 15.
Status configurePython(Logger& logger, Logger& debug, const Configuration& config) {
  if (config.PythonBinary.empty()) return Ok();
  if (!util::Stat(config.PythonBinary)) {
    logger.Printf(
        "The Python binary is missing. This may indicate that Orvane Halyard needs to be restarted. Please contact "
        "the server administrator.");
    return Unexpected(NewExitCodeError(16));
  }
  // Done before the manager is chosen. With venv, configureVenv prepends again, so PATH becomes
  // environment bin, then this directory, then the old value, and the environment's python is
  // found first.
  HY_TRY(updatePathFromBinary(logger, config.PythonBinary));
  pythonChoice choice;
  if (config.PythonEnvironmentManager == "none") {
    logger.Printf("Running content using the current Python environment");
    logger.Printf("Using Python: %s", config.PythonBinary);
    choice.interpreter = config.PythonBinary;
    HY_TRY_ASSIGN(choice.installDir, locatePythonInstallDir(logger, debug, choice.interpreter));
  } else if (config.PythonEnvironmentManager == "venv") {
    logger.Printf("Running content using Python from the virtual environment\n");
    HY_TRY_ASSIGN(choice, configureVenv(logger, config));
  } else {
    return Unexpected(Errorf("Python environment manager '%s' is not supported", config.PythonEnvironmentManager));
  }
  // Asks the chosen interpreter, not the configured binary, because with venv the version that
  // matters is the one inside the environment.
  ChildOutput version = RunOutput(
      choice.interpreter, {"-E", "-c", "import sys; v = sys.version_info; print('%d.%d.%d' % (v[0], v[1], v[2]))"},
      ErrorOutput::kCombined);
  if (!version.status) {
    debug.Printf("Error when attempting to determine version of Python %s: %s\n%s", choice.interpreter,
                 version.status.error(), version.output);
    logger.Printf("%s", kRebuildPython);
    return Unexpected(NewExitCodeError(15));
  }
  std::string reported = TrimSpace(version.output);
  logger.Printf("Python version: %s", reported);
  if (!versionAccepted(config.PythonVersion, reported)) {
    logger.Printf(
        "Python environment was built against Python %s while the current Python version is %s; exiting to trigger "
        "rebuild.",
        config.PythonVersion, reported);
    return Unexpected(NewExitCodeError(15));
  }
  logger.Printf("Configuring SCRIVEL_PYTHON=%s", choice.interpreter);
  if (Status st = setEnv("SCRIVEL_PYTHON", choice.interpreter); !st) {
    return Unexpected(Errorf("Unable to configure SCRIVEL_PYTHON: %w", st.error()));
  }
  // RETICULATE_PYTHON serves R code that calls Python, so it is set only when R is configured too.
  if (!config.RBinary.empty()) {
    logger.Printf("Configuring RETICULATE_PYTHON=%s", choice.interpreter);
    if (Status st = setEnv("RETICULATE_PYTHON", choice.interpreter); !st) {
      return Unexpected(Errorf("Unable to configure RETICULATE_PYTHON: %w", st.error()));
    }
  }
  std::string jupyter = util::JoinPath(choice.installDir, "share/jupyter");
  // An installation without share/jupyter is normal and leaves JUPYTER_PATH alone.
  if (util::Stat(jupyter)) HY_TRY(AddToEnvironmentPath(logger, "JUPYTER_PATH", jupyter));
  return Ok();
}

}  // namespace

Status AddToEnvironmentPath(Logger& logger, const std::string& name, const std::string& dir) {
  const char* old = std::getenv(name.c_str());
  // The new value is a full copy made before setenv, which may invalidate old. With /b set, adding
  // /a gives /a:/b; with nothing set it gives /a without a trailing colon, which PATH lookups
  // would read as the working directory.
  std::string value = (old == nullptr || *old == '\0') ? dir : dir + ":" + old;
  logger.Printf("Configuring %s='%s'", name, value);
  if (Status st = setEnv(name, value); !st) {
    return Unexpected(Errorf("Unable to configure %s='%s': %s", name, value, st.error()));
  }
  return Ok();
}

Status Run(Logger& logger, Logger& debug, const Configuration& config) {
  // Comes first so that no child is started and no variable changed under the root account.
  if (::geteuid() == 0) return Unexpected(errors::New("Not allowed to run as root"));
  HY_TRY(logBreadcrumbs(logger, debug, config));
  HY_TRY(logScrivel(logger, config));
  if (Status st = setEnv("NO_COLOR", "1"); !st) {
    return Unexpected(Errorf("Unable to configure NO_COLOR: %w", st.error()));
  }
  // R goes before Python, so the Python directories end up ahead of R's in PATH. Both must be
  // finished before RunProject starts the render.
  HY_TRY(configureR(logger, debug, config));
  HY_TRY(configurePython(logger, debug, config));
  return RunProject(logger, debug, config);
}

}  // namespace halyard::scriveldriver
