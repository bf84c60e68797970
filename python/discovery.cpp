/*
 * Turns configured interpreter paths into a sorted list of usable Python installations, or into
 * one summary error after logging each cause. Discover filters the paths, reduces them to distinct
 * real paths and starts a thread per interpreter. Each thread runs probePy, which asks the shared
 * fetcher for the version and then for the library versions, both by running the interpreter.
 * Results meet in two lists under one lock and are read again only once the threads have been
 * joined.
 */
#include "python/discovery.h"

#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "python/hold.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/text_helpers.h"

namespace halyard::python {

namespace {

// -E makes Python ignore the PYTHON* environment variables. A print call with one parenthesised
// argument also works under Python 2, so such an interpreter reports its version, say 2.7.18, and
// is refused by the support check, not by a syntax error.
const std::vector<std::string> getPyVersionArgs = {
    "-E", "-c", "import sys; v = sys.version_info; print('%d.%d.%d' % (v[0], v[1], v[2]))"};

const versioning::Version kMinSetuptools(40, 8, 0);

std::string trimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::string trim(std::string_view s) { return std::string(util::TrimSpace(s)); }

// The separator is left out only before the first element, recognised by its address, so an empty
// first part still gets one after it: {"", "a"} with ". " gives ". a".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() && &p == &parts.front() ? "" : std::string(sep)) + p;
  return out;
}

class pythonVersionFetcher final : public PythonVersionFetcher {
 public:
  pythonVersionFetcher(commands::CommandRunner& runner, std::string packageInfo)
      : runner_(runner), packageInfo_(std::move(packageInfo)) {}

  Result<versioning::Version> FetchVersionForPy(const std::string& path) override {
    commands::RunResult res =
        runner_.Run(commands::NewCommand(path).WithArgs(getPyVersionArgs).WithDescription("Invoke Python"));
    if (!res.err) {
      return Unexpected(Errorf("Could not run Python as %s; %s; received output: '%s'", runner_.RunAs(),
                               res.err.error().Message(), trimRight(res.combined)));
    }
    // Only standard output is parsed, so a warning on standard error doesn't spoil the version;
    // the combined text serves the error message above.
    return versioning::ParseVersion(trim(res.stdout_text));
  }

  // No scratch directory: the script needs none, and a world-writable one
  // in the shared temporary directory only invites misuse.
  Result<pyTools> VersionForPyLibraries(const std::string& path) override {
    commands::RunResult res = runner_.Run(
        commands::NewCommand(path).WithArgs({packageInfo_}).WithDescription("Invoke Python package_info"));
    if (!res.err) {
      return Unexpected(Errorf("an error occurred when running python info script: %s; full output: %s",
                               res.err.error().Message(), res.combined));
    }
    pyTools tools;
    try {
      auto parsed = util::ParseJSON(res.stdout_text);
      if (!parsed) {
        return Unexpected(Errorf("could not parse output from python info script: %s; full output: %s",
                                 parsed.error().Message(), res.combined));
      }
      const nlohmann::json& j = *parsed;
      // find on a JSON array or number returns end(), so without this check a reply such as []
      // would pass as one with all fields empty. The exception goes to the catch below, like those
      // get throws for a field of the wrong type.
      if (!j.is_object()) throw nlohmann::json::type_error::create(302, "reply is not an object", nullptr);
      if (auto it = j.find("errors"); it != j.end() && !it->is_null()) tools.Errors = it->get<std::vector<std::string>>();
      if (auto it = j.find("exec_dir"); it != j.end() && !it->is_null()) tools.ExecDir = it->get<std::string>();
      if (auto it = j.find("setuptools"); it != j.end() && !it->is_null()) tools.Setuptools = it->get<std::string>();
      if (auto it = j.find("pip"); it != j.end() && !it->is_null()) tools.Pip = it->get<std::string>();
    } catch (const nlohmann::json::exception& e) {
      return Unexpected(
          Errorf("could not parse output from python info script: %s; full output: %s", e.what(), res.combined));
    }
    if (!tools.Errors.empty()) return Unexpected(errors::New(join(tools.Errors, ". ")));
    return tools;
  }

 private:
  commands::CommandRunner& runner_;
  std::string packageInfo_;
};

// With a null buffer realpath allocates the result, so it is copied before being freed. On failure
// ok is false and the string empty.
std::string realPath(const std::string& path, bool& ok) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  ok = resolved != nullptr;
  if (!ok) return {};
  std::string out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace

std::unique_ptr<PythonVersionFetcher> NewPythonVersionFetcher(commands::CommandRunner& runner,
                                                              std::string packageInfo) {
  return std::make_unique<pythonVersionFetcher>(runner, std::move(packageInfo));
}

// Goes on after a bad path so that one call logs them all; the good paths keep their order and
// duplicates.
FilteredPaths FilterPyBinaries(zqlog::Logger& logger, std::string_view source, const std::vector<std::string>& paths) {
  FilteredPaths out;
  for (const std::string& path : paths) {
    auto info = util::Stat(path);
    if (!info) {
      logger.Errorf("Error: Python version specified at %s cannot be analyzed: %s: %s", source, path, info.error());
      out.ok = false;
      continue;
    }
    if (!info->mode.IsRegular()) {
      logger.Errorf("Error: Python version specified at %s does not point to a file: %s", source, path);
      out.ok = false;
      continue;
    }
    out.paths.push_back(path);
  }
  return out;
}

Status checkLibraryCompatibility(const std::string& path, const pyTools& tools) {
  const std::string setuptools = trim(tools.Setuptools);
  if (setuptools.empty()) return Ok();
  auto v = versioning::ParseVersion(setuptools);
  if (!v) return Ok();
  // Strictly less: 40.7.3 is refused and 40.8.0 itself passes.
  if (versioning::CompareVersions(*v, kMinSetuptools) < 0) {
    return Unexpected(Errorf("Setuptools version %s in python at %s is older than the minimum required version %s.",
                             v->String(), path, kMinSetuptools.String()));
  }
  return Ok();
}

// The support check comes before the library script, so an unsupported interpreter never runs it.
Result<versioning::InstallationPtr> probePy(zqlog::Logger& logger, PythonVersionFetcher& fetcher,
                                            const std::string& path) {
  auto version = fetcher.FetchVersionForPy(path);
  if (!version) return Unexpected(Errorf("could not detect Python at %s: %s", path, version.error().Message()));
  if (Status st = CheckSupportedPythonVersion(*version); !st) {
    return Unexpected(Errorf("Python version %s is not compatible: %s", version->String(), st.error().Message()));
  }
  auto tools = fetcher.VersionForPyLibraries(path);
  if (!tools) return Unexpected(Errorf("error checking python libraries at %s: %s", path, tools.error().Message()));
  if (Status st = checkLibraryCompatibility(path, *tools); !st) {
    return Unexpected(Errorf("incompatible python libraries at %s: %s", path, st.error().Message()));
  }
  logger.Infof("Detected Python version %s at %s", version->String(), path);
  return versioning::NewInstallation(path, *version);
}

Result<std::vector<versioning::InstallationPtr>> Discover(zqlog::Logger& logger, PythonVersionFetcher& fetcher,
                                                          const std::vector<std::string>& executables) {
  FilteredPaths filtered = FilterPyBinaries(logger, "Python.Executable", executables);
  if (!filtered.ok) {
    return Unexpected(errors::New("Please fix the Python installation(s) above or remove them from the configuration file"));
  }
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (const std::string& p : filtered.paths) {
    bool ok = false;
    std::string real = realPath(p, ok);
    if (!ok) continue;
    // Keyed by the resolved path, so a link and its target, or an entry listed twice, are probed
    // once.
    if (seen.insert(real).second) paths.push_back(real);
  }
  std::sort(paths.begin(), paths.end());

  // One task per interpreter; the lock guards the two result lists.
  std::mutex mu;
  std::vector<versioning::InstallationPtr> found;
  std::vector<Error> failures;
  {
    // Leaving this block joins the threads, since std::jthread joins in its destructor. The sort
    // and the reads below therefore need no lock, and the locals captured by reference outlive
    // every probe.
    std::vector<std::jthread> probes;
    for (const std::string& path : paths) {
      probes.emplace_back([&, path] {
        auto res = probePy(logger, fetcher, path);
        // Taken after the probe has finished; holding it during probePy would run the interpreters
        // one after another.
        std::lock_guard lock(mu);
        if (res) {
          found.push_back(*res);
        } else {
          failures.push_back(res.error());
        }
      });
    }
  }
  // Threads finish in any order, so sorting here makes the result repeatable.
  versioning::InstallationSlice(found).Sort();
  if (!failures.empty()) {
    for (const Error& e : failures) logger.Errorf("error: %s", e);
    return Unexpected(errors::New("Please fix the Python installation error(s) listed above"));
  }
  // Reached without any failure when executables is empty.
  if (found.empty()) return Unexpected(errors::New("Could not locate a Python installation"));
  return found;
}

}  // namespace halyard::python
