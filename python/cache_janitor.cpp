/*
 * Sweeps the pip and uv package caches under an environments directory, once at the start and
 * again on each tick. A pass checks the cache root, lists the per-version directories of both
 * managers, then treats them differently: old pip files are unlinked here, while uv directories
 * are handed to uv's own prune command through a UvRunner. Removed paths and errors collect in one
 * result, which the pass logs at the end. A failure in one pip directory does not keep the others
 * from being swept.
 */
#include "python/cache_janitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "job/sandbox/runner.h"
#include "util/dir_at.h"
#include "util/exit_status.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"

namespace halyard::python {
namespace {

constexpr const char* kCacheRoot = "_packages_cache";

class sandboxedUv final : public UvRunner {
 public:
  sandboxedUv(std::string runAs, std::string group, bool userns, Duration limit)
      : runAs_(std::move(runAs)), group_(std::move(group)), userns_(userns), limit_(limit) {}

  commands::RunResult Prune(const std::string& program, const std::string& cacheDir) override {
    auto runner = job::sandbox::NewRunner(runAs_, group_, userns_, {program, "cache", "prune"});
    job::sandbox::SandboxProfile profile = job::sandbox::NewSandboxProfile();
    const char* path = std::getenv("PATH");
    // PATH is passed on because the program may be the bare name "uv", which has to be looked up.
    // UV_CACHE_DIR points the prune at this one version's cache.
    profile.Config.Environment = {{"PATH", path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"},
                                  {"UV_CACHE_DIR", cacheDir}};
    runner->SetProfile(std::move(profile));
    runner->SetPrivileged(true);
    runner->AddMount(cacheDir, cacheDir, false);
    runner->SetTimeLimit(limit_);
    Status st = runner->Run();
    return {runner->GetStdout(), runner->GetCombined(), std::move(st)};
  }

 private:
  std::string runAs_, group_;
  bool userns_;
  Duration limit_;
};

// stat follows links, so a link to a program counts. One execute bit is enough, whoever it is for:
// mode 0755 passes, 0644 does not.
bool usableProgram(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Prefers the configured program, then the one bootstrapped for the same version, then "uv" from
// PATH. For "/envs/_packages_cache/uv/3.11" the version is "3.11"; the walk up passes "uv", stops
// at "_packages_cache" and tries "/envs/_bootstrap/3.11/uv/bin/uv".
std::string resolveUvExecutable(const std::string& uvExecutable, const std::string& versionDir) {
  if (!uvExecutable.empty() && usableProgram(uvExecutable)) return uvExecutable;
  const std::string version = util::BasePath(versionDir);
  for (std::string dir = util::DirPath(versionDir); dir != "/" && dir != "."; dir = util::DirPath(dir)) {
    if (util::BasePath(dir) != kCacheRoot) continue;
    const std::string candidate = util::JoinPath(util::DirPath(dir), "_bootstrap/" + version + "/uv/bin/uv");
    if (usableProgram(candidate)) return candidate;
    break;
  }
  return "uv";
}

struct versionDirs {
  std::vector<std::string> pip, uv;  // relative to the environments directory
};

// The sub-directories of rel not starting with "_"; nothing when unreadable.
std::vector<std::string> versionsIn(const std::string& root, const std::string& rel) {
  std::vector<std::string> out;
  auto fd = util::OpenDirBeneath(root, rel);
  if (!fd) return out;
  auto entries = util::ReadDirAt(fd->get(), util::JoinPath(root, rel));
  if (!entries) return out;
  for (const util::EntryAt& e : *entries) {
    if (S_ISDIR(e.st.st_mode) && !e.name.starts_with("_")) out.push_back(rel + "/" + e.name);
  }
  return out;
}

// Accepts two layouts, "_packages_cache/pip/<version>" and "_packages_cache/<name>/pip/<version>",
// and the same for uv. An unreadable cache root is an error, but a missing manager directory just
// adds nothing, so both names can be tried under each <name>.
Result<versionDirs> findVersionDirs(const std::string& root) {
  auto fd = util::OpenDirBeneath(root, kCacheRoot);
  if (!fd) return Unexpected(Errorf("read cache root: %w", fd.error()));
  auto entries = util::ReadDirAt(fd->get(), util::JoinPath(root, kCacheRoot));
  if (!entries) return Unexpected(Errorf("read cache root: %w", entries.error()));
  versionDirs out;
  auto add = [&](const std::string& manager, const std::string& rel) {
    auto found = versionsIn(root, rel);
    auto& into = manager == "pip" ? out.pip : out.uv;
    into.insert(into.end(), found.begin(), found.end());
  };
  for (const util::EntryAt& e : *entries) {
    if (!S_ISDIR(e.st.st_mode)) continue;
    const std::string rel = std::string(kCacheRoot) + "/" + e.name;
    if (e.name == "pip" || e.name == "uv") {
      add(e.name, rel);
      continue;
    }
    for (const char* manager : {"pip", "uv"}) add(manager, rel + "/" + manager);
  }
  return out;
}

// Cuts the last extension only: "abc.body" gives "abc", "a.b.c" gives "a.b".
std::string stemOf(const std::string& name) {
  const auto dot = name.rfind('.');
  // A name that is all extension (".lock") is its own stem, so that it
  // does not take every dotted name of its directory with it.
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool prunable(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode); }

// Works on each directory in two steps: collect the stems of files that are old enough, then
// remove everything sharing such a stem. If "abc" is old and "abc.body" is recent, both go, so a
// cache entry is not left with half its files. Paths are added to results as they are removed.
Status prunePipCacheDir(const zqlog::DebugLogger& debugLog, const std::string& root, const std::string& rel,
                        Duration maxAge, std::vector<std::string>& results) {
  const auto cutoff = std::chrono::system_clock::now() - maxAge.chrono();
  auto enter = [](const util::DirAt&, const util::EntryAt& e) { return !e.name.starts_with("_"); };
  auto visit = [&](const util::DirAt& dir) -> Status {
    std::set<std::string> stems;
    for (const util::EntryAt& e : dir.entries) {
      if (!prunable(e.st)) continue;
      const auto modified = std::chrono::system_clock::time_point(
          std::chrono::seconds(e.st.st_mtim.tv_sec) + std::chrono::nanoseconds(e.st.st_mtim.tv_nsec));
      // A file exactly maxAge old is pruned: with one hour at 12:00 the cutoff is 11:00, and only
      // later times are kept.
      if (modified > cutoff) continue;
      stems.insert(stemOf(e.name));
    }
    for (const std::string& stem : stems) {
      for (const util::EntryAt& e : dir.entries) {
        if (!prunable(e.st) || (e.name != stem && !e.name.starts_with(stem + "."))) continue;
        const std::string path = util::JoinPath(dir.path, e.name);
        // Through the directory's descriptor: a directory swapped for a
        // link since the listing sends nothing outside.
        if (::unlinkat(dir.fd, e.name.c_str(), 0) != 0 && errno != ENOENT) {
          // A file that is already gone does not come here. Other failures are logged and the
          // sweep moves on to the next file.
          debugLog.Debugf("pip prune: failed to remove %s: %v", path, util::NewPathError("unlinkat", path, errno));
          continue;
        }
        results.push_back(path);
      }
    }
    return Ok();
  };
  Status st = util::WalkDirsAt(root, rel, enter, visit);
  // The directory may vanish between the listing and this walk, which leaves nothing to prune and
  // is no error.
  if (!st && util::IsNotExist(st.error())) return Ok();
  if (!st) return Unexpected(Errorf("walk pip cache: %w", st.error()));
  return Ok();
}

void pruneUvCacheDir(const zqlog::DebugLogger& debugLog, const std::string& versionDir,
                     const std::string& uvExecutable, UvRunner& uv) {
  const std::string program = resolveUvExecutable(uvExecutable, versionDir);
  commands::RunResult r = uv.Prune(program, versionDir);
  if (r.err) return;
  const std::string text = r.err.error().Message();
  // The sandbox helper exits 127 for a program it cannot find.
  const auto [code, exited] = util::ExitCodeFromError(r.err.error());
  // A missing uv can show up as exit code 127, in the error's text or in the program's output, so
  // all three are checked. It is logged as a skip, apart from a prune that ran and failed.
  if ((exited && code == 127) || text.find("file not found") != std::string::npos ||
      r.combined.find("command not found") != std::string::npos) {
    debugLog.Debugf("uv not found (attempted %s); skipping uv cache prune for %s", program, versionDir);
    return;
  }
  debugLog.Debugf("uv cache prune failed for %s using %s: %v; output: %s", versionDir, program, r.err.error(),
                  r.combined);
}

}  // namespace

std::unique_ptr<UvRunner> NewSandboxedUvRunner(std::string runAs, std::string sharedGroup, bool userns,
                                               Duration limit) {
  return std::make_unique<sandboxedUv>(std::move(runAs), std::move(sharedGroup), userns, limit);
}

PackageCacheResult CleanupPackageCaches(const zqlog::DebugLogger& debugLog, const std::string& environmentsDir,
                                        const std::string& uvExecutable, Duration maxAge, UvRunner& uv) {
  PackageCacheResult result;
  const std::string cacheRoot = util::JoinPath(environmentsDir, kCacheRoot);
  struct stat st {};
  // lstat does not follow a link, so a cache root that is a symbolic link fails the directory
  // check below. A root that does not exist yields an empty result without an error.
  if (::lstat(cacheRoot.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      debugLog.Debugf("Package cache root does not exist: %s", cacheRoot);
      return result;
    }
    result.errors.push_back(Errorf("stat cache root: %w", util::NewPathError("lstat", cacheRoot, errno)));
    return result;
  }
  if (!S_ISDIR(st.st_mode)) {
    result.errors.push_back(Errorf("package cache root is not a directory: %s", cacheRoot));
    return result;
  }
  auto dirs = findVersionDirs(environmentsDir);
  if (!dirs) {
    result.errors.push_back(dirs.error());
    return result;
  }
  // Zero or a negative age means the default. Used as it is, zero would put the cutoff at the
  // present moment and prune files written just now.
  const Duration age = maxAge.ns > 0 ? maxAge : Duration(kDefaultPipCacheMaxAge);
  for (const std::string& rel : dirs->pip) {
    // result.pruned is filled during the walk, so files removed before an error are still reported
    // beside it.
    if (Status s = prunePipCacheDir(debugLog, environmentsDir, rel, age, result.pruned); !s) {
      result.errors.push_back(s.error());
    }
  }
  for (const std::string& rel : dirs->uv) {
    const std::string dir = util::JoinPath(environmentsDir, rel);
    pruneUvCacheDir(debugLog, dir, uvExecutable, uv);
    result.pruned.push_back("uv-pruned:" + dir);
  }
  return result;
}

void PackageCacheJanitor(zqlog::Logger& logger, const zqlog::DebugLogger& debugLog,
                         const std::string& environmentsDir, const std::string& uvExecutable, Duration maxAge,
                         util::Channel<std::chrono::system_clock::time_point>& tick, UvRunner& uv) {
  // The first pass runs before the first tick is awaited. Receive() then blocks the calling thread
  // between passes, and the loop ends when it yields nothing.
  do {
    PackageCacheJanitorPass(logger, debugLog, environmentsDir, uvExecutable, maxAge, uv);
  } while (tick.Receive());
}

// Errors are logged here and not returned, so a failed pass does not stop the janitor's later
// ones.
void PackageCacheJanitorPass(zqlog::Logger& logger, const zqlog::DebugLogger& debugLog,
                             const std::string& environmentsDir, const std::string& uvExecutable, Duration maxAge,
                             UvRunner& uv) {
  PackageCacheResult r = CleanupPackageCaches(debugLog, environmentsDir, uvExecutable, maxAge, uv);
  for (const Error& e : r.errors) logger.Errorf("Python package cache sweep - %s", e);
  for (const std::string& p : r.pruned) logger.Infof("Pruned python package cache entry: %s", p);
}

}  // namespace halyard::python
