/*
 * Finds the R installations on a server and asks each candidate for its version by running it.
 * Discover collects candidates from the configured executables, then from the version roots and
 * system homes if scanning is on, and falls back to the PATH only when these gave nothing. Paths
 * are first resolved to real files and then probed in parallel through the Prober, which yields
 * null for an R that doesn't run. Duplicates are dropped by executable path, and an empty result
 * is an error.
 */
#include "r/discovery.h"

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/spawn.h"
#include "util/text_helpers.h"

namespace halyard::r {

namespace {

// --vanilla keeps profiles and saved workspaces from adding output, and -s silences the banner, so
// stdout holds just the version. Major "4" and minor "3.1" print as 4.3.1.
const std::vector<std::string> getRVersionArgs = {"--vanilla", "-s", "-e",
                                                  "cat(R.version$major,R.version$minor, sep = \".\")"};

const std::string kAdvice =
    "Installing the desired R versions from source will help avoid unexpected version changes. Use the R.Executable "
    "setting to enumerate each R installation on this server. See "
    "https://docs.kelbrook.example/halyard/admin/getting-started/installation/";

// Built once from the default ScanRoots, so custom roots given to Discover don't change what
// counts as a system R.
const std::vector<std::string>& systemRVersions() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> p = ScanRoots{}.systemHomes;
    p.push_back("/usr/bin/R");
    return p;
  }();
  return paths;
}

// Compares by prefix, so an executable somewhere below a system home counts as well as the home
// itself.
bool isSystemR(const std::string& path) {
  return std::any_of(systemRVersions().begin(), systemRVersions().end(),
                     [&](const std::string& s) { return path.starts_with(s); });
}

Result<std::string> realPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc; it is copied into a string and
  // must then be released with free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    return Unexpected(errors::New(Sprintf("lstat %s: %s", path, util::ErrnoText(errno))));
  }
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// Keeps references only, so the logger and the command runner must outlive it. A failed probe is
// logged and returned as null, which callers skip.
class prober final : public Prober {
 public:
  prober(zqlog::Logger& logger, commands::CommandRunner& runner) : lgr_(logger), runner_(runner) {}
  versioning::InstallationPtr Probe(const std::string& path) override {
    auto v = defaultVersionForR(runner_, path);
    if (!v) {
      lgr_.Errorf("Could not detect R at %s: %s", path, v.error());
      return nullptr;
    }
    lgr_.Infof("Detected R version %s at %s", v->String(), path);
    return versioning::NewInstallation(path, *v);
  }

 private:
  zqlog::Logger& lgr_;
  commands::CommandRunner& runner_;
};

// Handles paths an administrator listed, so each one dropped is reported with the setting it came
// from. The rest keep their order, and duplicates stay in until dedupPaths.
std::vector<std::string> resolveRExecutables(zqlog::Logger& logger, std::string_view source,
                                             const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    auto resolved = realPath(path);
    if (!resolved) {
      logger.Warnf("Unable to locate R at %s (provided via %s): %s", path, source, resolved.error());
      continue;
    }
    auto info = util::Stat(*resolved);
    if (!info) {
      logger.Warnf("Unable to locate R at %s (provided via %s): %s", path, source, info.error());
      continue;
    }
    // Links are already resolved at this point, so this mainly catches a directory, such as an R
    // home given in place of its bin/R.
    if (!info->mode.IsRegular()) {
      logger.Warnf("Unable to process R at %s (provided via %s) which resolved to %s: Not a file", path, source,
                   *resolved);
      continue;
    }
    if (*resolved != path) logger.Warnf("The R at %s (provided via %s) resolved to %s", path, source, *resolved);
    out.push_back(*resolved);
  }
  return out;
}

std::vector<std::string> resolveDirectoriesToExecutables(const std::vector<std::string>& directories) {
  std::vector<std::string> out;
  for (const std::string& dir : directories) {
    // The directories come from scanning and many may hold no R, so a missing bin/R is passed over
    // without a log line.
    auto resolved = realPath(util::JoinPath(dir, "bin/R"));
    if (resolved && util::Stat(*resolved)) out.push_back(*resolved);
  }
  return out;
}

// One task per path; results in completion order.
std::vector<versioning::InstallationPtr> checkRExecutables(zqlog::Logger& logger, std::string_view source,
                                                           const std::vector<std::string>& paths, Prober& prober) {
  std::mutex mu;
  std::vector<versioning::InstallationPtr> found;
  {
    // Leaving this block destroys the jthreads, which joins them; found is complete and no longer
    // shared when it is returned. The threads use mu and found, so both are declared outside.
    std::vector<std::jthread> probes;
    for (const std::string& path : paths) {
      probes.emplace_back([&, path] {
        // Runs outside the lock so that slow R starts overlap. The one Prober is called from
        // several threads at once and has to allow that.
        versioning::InstallationPtr ins = prober.Probe(path);
        if (!ins) return;
        std::lock_guard lock(mu);
        found.push_back(ins);
        if (isSystemR(path)) {
          logger.Warnf("Warning: Using system-provided R at %s (discovered via %s) is not recommended. %s", path,
                       source, kAdvice);
        }
      });
    }
  }
  return found;
}

}  // namespace

std::unique_ptr<Prober> NewProber(zqlog::Logger& logger, commands::CommandRunner& runner) {
  return std::make_unique<prober>(logger, runner);
}

// Only stdout is parsed, so a warning R prints to stderr can't spoil the version. On failure the
// error carries the combined output and the account R was run as, since a permission problem often
// shows only there.
Result<versioning::Version> defaultVersionForR(commands::CommandRunner& runner, const std::string& path) {
  commands::RunResult res =
      runner.Run(commands::NewCommand(path).WithArgs(getRVersionArgs).WithDescription("Invoke R"));
  if (!res.err) {
    std::string combined = res.combined;
    while (!combined.empty() && std::isspace(static_cast<unsigned char>(combined.back()))) combined.pop_back();
    return Unexpected(Errorf("Could not run R as %s; %s; received output: '%s'", runner.RunAs(),
                             res.err.error().Message(), combined));
  }
  return versioning::ParseVersion(util::TrimSpace(res.stdout_text));
}

std::vector<std::string> scanChildren(const std::string& directory) {
  std::vector<std::string> out;
  auto entries = util::ReadDir(directory);
  if (!entries) return out;
  for (const util::FileInfo& e : *entries) {
    // Links are taken without checking their target; one that doesn't lead to a bin/R is dropped
    // by resolveDirectoriesToExecutables. An unreadable or absent directory gives an empty list,
    // not an error.
    if (e.IsDir() || (e.mode.bits() & util::FileMode::Symlink) != 0) out.push_back(util::JoinPath(directory, e.name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The first entry for an executable wins. With /opt/R/4.2.1 and a link /opt/R/current to it, both
// resolve to /opt/R/4.2.1/bin/R, are probed twice and are listed once.
std::vector<versioning::InstallationPtr> dedupPaths(const std::vector<versioning::InstallationPtr>& ins) {
  std::vector<versioning::InstallationPtr> out;
  std::set<std::string> seen;
  for (const versioning::InstallationPtr& i : ins) {
    if (seen.insert(i->Executable()).second) out.push_back(i);
  }
  return out;
}

Result<std::vector<versioning::InstallationPtr>> Discover(zqlog::Logger& logger, Prober& prober, bool versionScanning,
                                                          bool systemScanning, bool pathScanning,
                                                          const std::vector<std::string>& executables,
                                                          const ScanRoots& roots) {
  std::vector<versioning::InstallationPtr> candidates =
      checkRExecutables(logger, "R.Executable", resolveRExecutables(logger, "R.Executable", executables), prober);
  // This is advice only: scanning still goes ahead and adds to the configured installations.
  if (!candidates.empty() && (versionScanning || systemScanning)) {
    logger.Warnf(
        "It is not recommended to scan for R installations when specific versions of R have already been specified. "
        "Disable scanning with the R.ExecutableScanning setting.");
  }
  if (versionScanning) {
    std::vector<std::string> children;
    for (const std::string& root : roots.versionRoots) {
      for (std::string& c : scanChildren(root)) children.push_back(std::move(c));
    }
    for (auto& i : checkRExecutables(logger, "R.ExecutableVersionScanning", resolveDirectoriesToExecutables(children),
                                     prober)) {
      candidates.push_back(std::move(i));
    }
  }
  if (systemScanning) {
    for (auto& i : checkRExecutables(logger, "R.ExecutableSystemScanning",
                                     resolveDirectoriesToExecutables(roots.systemHomes), prober)) {
      candidates.push_back(std::move(i));
    }
  }
  std::vector<versioning::InstallationPtr> found = dedupPaths(candidates);
  // A configured path that failed its probe counts as not found, so the PATH is tried in that case
  // too.
  if (pathScanning && found.empty()) {
    logger.Warnf("Warning: No configured R installations found; attempting to find R on the PATH.");
    // An injected lookPath replaces the real PATH search. The result is probed as found, without
    // resolving links, and isSystemR compares that same unresolved path.
    auto path = roots.lookPath ? roots.lookPath("R") : util::LookPath("R");
    if (!path) {
      logger.Errorf("Could not find R on the PATH: %s", path.error());
    } else if (versioning::InstallationPtr ins = prober.Probe(*path)) {
      found.push_back(ins);
      if (isSystemR(*path)) {
        logger.Warnf("Warning: Using system-provided R (%s) from PATH is not recommended. %s", *path, kAdvice);
      }
    }
  }
  versioning::InstallationSlice(found).Sort();
  // A successful result therefore holds at least one installation, and callers needn't handle an
  // empty list.
  if (found.empty()) return Unexpected(errors::New("Could not locate an R installation"));
  return found;
}

}  // namespace halyard::r
