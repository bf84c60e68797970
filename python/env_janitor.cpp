/*
 * Removes Python environments that no bundle refers to and that have reached kEnvironmentMinAge. A
 * sweep lists the candidates on disk, asks the store for the bundles with Python, and reads each
 * bundle's link to learn which environment names are in use. If the environments directory can't
 * be opened, the store query fails or a bundle's link can't be read, the sweep ends before
 * anything is removed. The sweep class then unlinks links and moves directories into _deleted
 * before deleting them. Errors and removed paths are gathered in one CleanupResult, which the
 * janitor pass logs.
 */
#include "python/env_janitor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>

#include "auditing/audit.h"
#include "store/bundles.h"
#include "util/dir_at.h"
#include "util/dirtree.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/internal/retry_eintr.h"

namespace halyard::python {
namespace {

using util::internal::RetryEintr;

// The leading underscore keeps it out of findEnvironments, which drops every path with such an
// element.
constexpr const char* kDeleted = "_deleted";

class storeCleanup final : public CleanupStore {
 public:
  explicit storeCleanup(std::shared_ptr<store::Store> s) : store_(std::move(s)) {}
  Result<std::vector<store::BundleRecord>> GetAllBundlesWithPython() override {
    return store::GetAllBundlesWithPython(*store_);
  }
  void AuditRemovedEnvironment(const std::string& path) override {
    auditing::AuditBySystem(*store_, store::AuditActorSystem{"Python environment janitor"},
                            store::AuditAction::RemovePythonEnvironment, {}, path);
  }

 private:
  std::shared_ptr<store::Store> store_;
};

// Environment paths relative to the environments directory, by name.
using Environments = std::map<std::string, std::vector<std::string>>;

std::string baseName(const std::string& p) {
  const auto i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

// The sub-directories of rel, never reached through a link; an unreadable
// level gives nothing, as a pattern expansion would.
std::vector<std::string> subdirs(const std::string& root, const std::string& rel) {
  std::vector<std::string> out;
  auto fd = util::OpenDirBeneath(root, rel);
  if (!fd) return out;
  auto entries = util::ReadDirAt(fd->get(), util::JoinPath(root, rel));
  if (!entries) return out;
  for (const util::EntryAt& e : *entries) {
    if (S_ISDIR(e.st.st_mode)) out.push_back(rel.empty() ? e.name : rel + "/" + e.name);
  }
  return out;
}

// Unlike subdirs this keeps links and files too, as an environment may be exposed through a link;
// retire checks the type later.
std::vector<std::string> entries(const std::string& root, const std::string& rel) {
  std::vector<std::string> out;
  auto fd = util::OpenDirBeneath(root, rel);
  if (!fd) return out;
  auto list = util::ReadDirAt(fd->get(), util::JoinPath(root, rel));
  if (!list) return out;
  for (const util::EntryAt& e : *list) out.push_back(rel + "/" + e.name);
  return out;
}

// pip/*/*, */pip/*/*, uv/*/* and */uv/*/*, without any path that has an
// element starting with "_".
Result<Environments> findEnvironments(const std::string& root) {
  // A root that can't be opened is an error, while an unreadable level below it just yields no
  // candidates.
  HY_TRY(util::OpenDirBeneath(root, ""));
  std::vector<std::string> managers;
  for (const char* m : {"pip", "uv"}) {
    managers.emplace_back(m);
    for (const std::string& cache : subdirs(root, "")) managers.push_back(cache + "/" + m);
  }
  Environments found;
  // With a cache directory c1, the manager c1/pip and the version directory c1/pip/3.10 give the
  // path c1/pip/3.10/abc under the key abc.
  for (const std::string& manager : managers) {
    for (const std::string& version : subdirs(root, manager)) {
      for (const std::string& env : entries(root, version)) {
        if (("/" + env).find("/_") != std::string::npos) continue;
        // One name can have several paths, for instance under pip and under uv; a name in use
        // keeps them all.
        found[baseName(env)].push_back(env);
      }
    }
  }
  return found;
}

// The target text of the link at path; nullopt when there is no link.
// Only absence means no link: a directory that cannot be read now may hold
// the link of a live environment.
Result<std::optional<std::string>> readLink(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) {
    // A path that exists but is no link gives EINVAL instead and is returned as an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return Unexpected(util::NewPathError("readlink", path, errno));
  }
  buf.resize(static_cast<size_t>(n));
  return std::optional<std::string>(std::move(buf));
}

// lstat does not follow links, so a link whose target is gone still counts as present.
Result<std::optional<struct stat>> lookUp(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return Unexpected(util::NewPathError("lstat", path, errno));
  }
  return std::optional<struct stat>(st);
}

// The bundle directory's environment link: python itself, or python/env.
Result<std::optional<std::string>> bundleLink(const zqlog::DebugLogger& debugLog, const std::string& bundleDir) {
  const std::string py = util::JoinPath(bundleDir, "python");
  HY_TRY_ASSIGN(auto st, lookUp(py));
  if (!st) return std::optional<std::string>();
  if (S_ISLNK(st->st_mode)) return readLink(py);
  if (!S_ISDIR(st->st_mode)) {
    debugLog.Debugf("python environments - %s: path is neither symlink nor directory", py);
    return std::optional<std::string>();
  }
  const std::string env = util::JoinPath(py, "env");
  HY_TRY_ASSIGN(auto est, lookUp(env));
  if (!est) return std::optional<std::string>();
  if (!S_ISLNK(est->st_mode)) {
    debugLog.Debugf("python environments - %s: path is not a symlink", env);
    return std::optional<std::string>();
  }
  return readLink(env);
}

// Trailing slashes go first, because baseName of "x/abc/" would be empty; with them gone the
// result is abc. A lone "/" is left as it is and gives an empty name.
std::string lastElement(std::string target) {
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  return baseName(target);
}

class sweep {
 public:
  sweep(const zqlog::DebugLogger& debugLog, CleanupStore& store, std::string envDir)
      : debugLog_(debugLog), store_(store), envDir_(std::move(envDir)) {}

  // Links of unused names first, then their directories.
  void retireUnused(const Environments& envs, const std::set<std::string>& used, int deletedFd,
                    CleanupResult& result) {
    // The other order would leave links dangling until their turn came.
    for (bool links : {true, false}) {
      for (const auto& [name, paths] : envs) {
        if (used.contains(name)) continue;
        for (const std::string& rel : paths) retire(rel, links, deletedFd, result);
      }
    }
  }

 private:
  // Works on the entry through its parent's descriptor, so the check and the removal act in the
  // same directory even if the path above it is changed meanwhile. A parent or entry that can't be
  // looked up is passed over without an error.
  void retire(const std::string& rel, bool links, int deletedFd, CleanupResult& result) {
    const std::string path = util::JoinPath(envDir_, rel);
    const auto slash = rel.rfind('/');
    auto parent = util::OpenDirBeneath(envDir_, rel.substr(0, slash));
    if (!parent) return;
    const std::string name = rel.substr(slash + 1);
    struct stat st {};
    if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // Each pass takes its own type only; a plain file is left alone in both.
    if (links ? !S_ISLNK(st.st_mode) : !S_ISDIR(st.st_mode)) return;
    // The age comes from the entry's own modification time in whole seconds, for a link that of
    // the link and not its target. A time in the future gives a negative age, so the entry is
    // kept.
    const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (std::chrono::system_clock::now() - modified < kEnvironmentMinAge) {
      debugLog_.Debugf("Skipping recently used environment: %s", path);
      return;
    }
    debugLog_.Debugf("Retiring unused environment: %s", path);
    Status st2 = links ? unlinkAt(parent->get(), name, path) : renameAndRemove(parent->get(), name, rel, deletedFd);
    if (!st2) {
      debugLog_.Debugf("Couldn't retire %s: %s", path, st2.error());
      result.errors.push_back(st2.error());
      return;
    }
    result.retired.push_back(path);
    store_.AuditRemovedEnvironment(path);
  }

  static Status unlinkAt(int dirfd, const std::string& name, const std::string& path) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Unexpected(util::NewPathError("unlinkat", path, errno));
    }
    return Ok();
  }

  // One rename takes the environment off its path before anything of it
  // is deleted.
  Status renameAndRemove(int dirfd, const std::string& name, const std::string& rel, int deletedFd) {
    // Flattening gives one name inside _deleted: pip/3.10/abc becomes pip_3.10_abc, which stays
    // apart from uv_3.10_abc.
    std::string flat = rel;
    for (char& c : flat) {
      if (c == '/') c = '_';
    }
    const std::string staged = util::JoinPath(util::JoinPath(envDir_, kDeleted), flat);
    if (::renameat(dirfd, name.c_str(), deletedFd, flat.c_str()) != 0) {
      if (errno == ENOENT) return Ok();
      Error err = util::NewLinkError("renameat", util::JoinPath(envDir_, rel), staged, errno);
      return Unexpected(Errorf("atomic rename before removal: %w", err));
    }
    // If this fails, what remains is inside _deleted and no longer a candidate; the removal of
    // _deleted at the end of the sweep tries again.
    return util::RemoveAllAt(deletedFd, flat, staged);
  }

  const zqlog::DebugLogger& debugLog_;
  CleanupStore& store_;
  std::string envDir_;
};

}  // namespace

std::shared_ptr<CleanupStore> NewCleanupStore(std::shared_ptr<store::Store> store) {
  return std::make_shared<storeCleanup>(std::move(store));
}

CleanupResult CleanupEnvironments(const zqlog::DebugLogger& debugLog, CleanupStore& store, const std::string& appsDir,
                                  const std::string& environmentsDir) {
  CleanupResult result;
  // Listing the environments before asking the store matters: one created after the listing is not
  // a candidate, and a bundle recorded in between is still counted. The other order could retire
  // an environment whose bundle was missing from an older answer.
  auto envs = findEnvironments(environmentsDir);
  if (!envs) {
    debugLog.Debugf("Couldn't find environments: %s", envs.error());
    result.errors.push_back(envs.error());
    return result;
  }
  auto bundles = store.GetAllBundlesWithPython();
  if (!bundles) {
    debugLog.Debugf("Couldn't get bundles with python: %s", bundles.error());
    result.errors.push_back(bundles.error());
    return result;
  }
  std::set<std::string> used;
  for (const store::BundleRecord& b : *bundles) {
    const std::string dir =
        util::JoinPath(util::JoinPath(appsDir, std::to_string(b.AppId)), std::to_string(b.Id.Int64()));
    auto link = bundleLink(debugLog, dir);
    if (!link) {
      result.errors.push_back(Errorf("reading the environment link of %s: %w", dir, link.error()));
      // With one link unread, used would be incomplete and a live environment could be retired, so
      // the sweep stops here.
      return result;
    }
    if (*link) used.insert(lastElement(**link));
  }
  // An exposed name that is a link keeps the environment it points to.
  std::set<std::string> committed;
  // Suppose a bundle names abc and abc is a link to abc-1: both names are kept. Only one level of
  // link is followed, since committed is kept apart from the set being walked.
  for (const std::string& name : used) {
    auto it = envs->find(name);
    if (it == envs->end()) continue;
    for (const std::string& rel : it->second) {
      auto target = readLink(util::JoinPath(environmentsDir, rel));
      if (target && *target) committed.insert(lastElement(**target));
    }
  }
  used.merge(committed);

  // EEXIST is normal after a sweep that could not finish. It doesn't prove the name is a
  // directory; opening it below does.
  if (RetryEintr([&] { return ::mkdir(util::JoinPath(environmentsDir, kDeleted).c_str(), 0750); }) != 0 &&
      errno != EEXIST) {
    Error err = util::NewPathError("mkdir", util::JoinPath(environmentsDir, kDeleted), errno);
    debugLog.Debugf("Couldn't create _deleted directory: %s", err);
    result.errors.push_back(Errorf("creating _deleted directory: %w", err));
    return result;
  }
  auto root = util::OpenDirBeneath(environmentsDir, "");
  auto deleted = util::OpenDirBeneath(environmentsDir, kDeleted);
  if (!root || !deleted) {
    Error err = !root ? root.error() : deleted.error();
    debugLog.Debugf("Couldn't create _deleted directory: %s", err);
    result.errors.push_back(Errorf("creating _deleted directory: %w", err));
    return result;
  }
  sweep(debugLog, store, environmentsDir).retireUnused(*envs, used, deleted->get(), result);
  // This also clears what earlier sweeps left in _deleted. A failure is only recorded, and the
  // next sweep meets the directory again.
  if (Status st = util::RemoveAllAt(root->get(), kDeleted, util::JoinPath(environmentsDir, kDeleted)); !st) {
    debugLog.Debugf("Couldn't delete _deleted directory: %s", st.error());
    result.errors.push_back(st.error());
  }
  return result;
}

void EnvironmentJanitor(zqlog::Logger& logger, const zqlog::DebugLogger& debugLog, CleanupStore& store,
                        const std::string& appsDir, util::Channel<std::chrono::system_clock::time_point>& tick,
                        const std::string& environmentsDir) {
  // The first pass runs before any tick; a false value from Receive ends the loop.
  do {
    EnvironmentJanitorPass(logger, debugLog, store, appsDir, environmentsDir);
  } while (tick.Receive());
}

void EnvironmentJanitorPass(zqlog::Logger& logger, const zqlog::DebugLogger& debugLog, CleanupStore& store,
                            const std::string& appsDir, const std::string& environmentsDir) {
  // Both lists can be filled by one sweep, as retiring goes on after a failed entry.
  CleanupResult r = CleanupEnvironments(debugLog, store, appsDir, environmentsDir);
  for (const Error& e : r.errors) logger.Errorf("Python env sweep - %s", e);
  for (const std::string& p : r.retired) logger.Infof("Removed unused python environment: %s", p);
}

}  // namespace halyard::python
