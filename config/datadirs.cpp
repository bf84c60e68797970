/*
 * Turns configured path settings into absolute paths, refuses several of them inside the
 * installation, and creates the directory tree the server works in with fixed modes and owners.
 * resolveDataHierarchy drives the work: it writes resolved paths back into the Configuration,
 * passes them to the check and creation helpers, and returns at the first failure. Ownership and
 * mode repairs of the caches and the metrics tree are only registered there, as named tasks that
 * call ensureVisibility. Order matters throughout, because later paths are joined to the resolved
 * data directory and a missing parent would otherwise get its child's mode.
 */
#include "config/datadirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "config/configuration.h"
#include "config/execution.h"
#include "config/resolve_steps.h"
#include "config/runas.h"
#include "config/task_runner.h"
#include "project/project.h"
#include "util/dirtree.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/ownership.h"
#include "util/text_helpers.h"
#include "zqlog/logger.h"

namespace halyard::config {

namespace {

// fn must report failure as a negative result with errno set. The errno of the last attempt is
// left in place, so callers read it before making another call.
template <class Fn>
int retryEINTR(Fn&& fn) {
  int rc;
  do {
    rc = fn();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// The whole step creates directories with exact modes; nothing else creates
// files while resolution runs.
class umaskGuard {
 public:
  // The mask is process-wide and mkdir applies it to the mode it is given: under a mask of 077, a
  // request for 0750 would yield 0700. Copying is disabled because a second destructor would
  // restore the mask again.
  umaskGuard() : old_(::umask(0)) {}
  ~umaskGuard() { ::umask(old_); }
  umaskGuard(const umaskGuard&) = delete;
  umaskGuard& operator=(const umaskGuard&) = delete;

 private:
  mode_t old_;
};

// from_chars takes no sign or leading blank for an unsigned type and stops at the first non-digit.
// "12x" therefore fails the end check, and "4294967296" fails with an out-of-range code; both get
// the same message as an empty string.
Result<uint32_t> parseDecimalId(std::string_view s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return Unexpected(Errorf("parsing %q: invalid syntax", std::string(s)));
  }
  return v;
}

// Recurses towards the root until it meets something that stat can see, then creates directories
// on the way back. Missing parents get the same perm as the leaf, while directories already there
// keep their mode. stat follows links, so a link to a directory counts as one.
Status mkdirAll(const std::string& path, uint32_t perm) {
  struct stat st {};
  if (retryEINTR([&] { return ::stat(path.c_str(), &st); }) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Unexpected(util::NewPathError("mkdir", path, ENOTDIR));
  }
  std::string parent = util::DirPath(path);
  if (parent != path && parent != "." && parent != "/") HY_TRY(mkdirAll(parent, perm));
  if (retryEINTR([&] { return ::mkdir(path.c_str(), perm); }) != 0) {
    // Saved first, because the stat call below may overwrite errno.
    int err = errno;
    // Another process may have created the directory since the first stat; that counts as success
    // as long as it really is a directory.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Unexpected(util::NewPathError("mkdir", path, err));
  }
  return Ok();
}

int slashes(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '/')); }

}  // namespace

std::string resolvePath(std::string_view in) {
  if (in.empty()) return {};
  std::string path = util::ExpandEnv(in);
  // The empty test above sees only the raw setting. A reference to an unset variable expands to
  // nothing and ends up here, becoming the installation root rather than an empty path.
  if (!path.starts_with('/')) return project::Path(path);
  return path;
}

Status ensurePathSpecified(std::string_view setting, std::string_view path) {
  if (path.empty()) return Unexpected(Errorf("The %s path cannot be empty.", setting));
  return Ok();
}

Status ensurePathExists(std::string_view setting, std::string_view path) {
  auto info = util::Stat(path);
  if (!info && util::IsNotExist(info.error())) return Unexpected(Errorf("The %s path does not exist: %s", setting, path));
  return Ok();
}

// A trial open makes the kernel decide with the ids that later opens will use; access() would
// judge by the real ids instead.
Status validateFileReadable(std::string_view filename) {
  std::string name(filename);
  int fd = retryEINTR([&] { return ::open(name.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return Unexpected(util::NewPathError("open", name, errno));
  ::close(fd);
  return Ok();
}

// Cleans both paths, then compares them element by element until they differ. For base /a/b and
// target /a/c/d the walk passes the empty element before the slash and "a", then stops at "b"
// against "c" with b0 and t0 both 3. One base element is left to climb, giving "..", and "c/d" is
// appended for "../c/d".
Result<std::string> relativePath(std::string_view basepath, std::string_view targpath) {
  std::string base = util::CleanPath(basepath);
  std::string targ = util::CleanPath(targpath);
  if (targ == base) return std::string(".");
  // As an empty string the current directory has no elements to climb out of, so a relative target
  // comes back unchanged.
  if (base == ".") base.clear();
  const auto cannot = [&] {
    return Unexpected(Errorf("Rel: can't make %s relative to %s", std::string(targpath), std::string(basepath)));
  };
  // Without the current directory, an absolute and a relative path have no common starting point.
  if ((!base.empty() && base[0] == '/') != (!targ.empty() && targ[0] == '/')) return cannot();
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // b0 and t0 mark where the current elements start, bi and ti where they end. Comparing whole
  // elements keeps /opt/h and /opt/hx apart despite their common prefix.
  for (;;) {
    while (bi < bl && base[bi] != '/') bi++;
    while (ti < tl && targ[ti] != '/') ti++;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  // Climbing out of a ".." would need the name of the directory it left, which the text of the
  // path does not hold.
  if (base.compare(b0, bi - b0, "..") == 0) return cannot();
  if (b0 != bl) {
    // The rest of the base holds one more element than it has slashes. The first is covered by the
    // initial "..", so a rest of "b/c" gives "../..".
    int seps = slashes(std::string_view(base).substr(b0));
    std::string out = "..";
    for (int i = 0; i < seps; i++) out += "/..";
    if (t0 != tl) out += "/" + targ.substr(t0);
    return out;
  }
  return targ.substr(t0);
}

Status ensurePathOutsideProjectRoot(std::string_view setting, std::string_view target, std::string_view root) {
  // Only the exact value "1" lifts the check; "true" does not.
  if (const char* dev = std::getenv("ALLOW_DEV_PATHS"); dev != nullptr && std::string_view(dev) == "1") return Ok();
  HY_TRY_ASSIGN(std::string rel, relativePath(root, target));
  // A target outside the root must start by climbing: /opt/hx seen from /opt/h is "../hx". The
  // root itself gives ".", and a child gives its own name. Testing for "../" with its slash keeps
  // a child called "..data" on the refused side.
  if (rel == ".." || rel.starts_with("../")) return Ok();
  return Unexpected(Errorf("The %s cannot be located within the Halyard installation %s; see \"Relocating Variable Data\" "
                           "in the Admin Guide: %s",
                           setting, root, target));
}

// perm goes straight to mkdir, so the process mask still applies. resolveDataHierarchy clears the
// mask before it uses such a maker.
DirectoryMaker makeDirs(uint32_t perm) {
  return [perm](const std::string& path) { return mkdirAll(path, perm); };
}

// The lambda owns its strings, since the maker may outlive the arguments it was built from.
DirectoryMaker makeOwnedDirs(uint32_t perm, std::string owner, std::string group) {
  return [perm, owner = std::move(owner), group = std::move(group)](const std::string& path) {
    return util::MkdirAll(path, util::FileMode(perm), owner, group);
  };
}

// perm reaches new directories only, through the maker. An existing path keeps its mode and owner,
// so callers that need certain bits follow up with ensureDirectoryPermissions.
Status createDirectory(zqlog::Logger& logger, std::string_view name, const std::string& path, const DirectoryMaker& maker) {
  auto info = util::Stat(path);
  if (info) {
    logger.Infof("Using %s directory: %s", name, path);
    return Ok();
  }
  // Creation is tried only when the path is known to be absent. Another failure, such as a parent
  // that may not be searched, goes back to the caller as it is.
  if (!util::IsNotExist(info.error())) return Unexpected(info.error());
  logger.Infof("Creating %s directory: %s", name, path);
  return maker(path);
}

Status ensureDirectoryPermissions(zqlog::Logger& logger, std::string_view name, const std::string& path, uint32_t mode) {
  struct stat st {};
  if (retryEINTR([&] { return ::stat(path.c_str(), &st); }) != 0) return Unexpected(util::NewPathError("stat", path, errno));
  // Drops the file type bits but keeps set-id and sticky. With mode 0701, a directory at 02700
  // becomes 02701, and one at 02777 already has the bits and is not touched.
  const mode_t present = st.st_mode & 07777;
  if ((present & mode) == mode) return Ok();
  logger.Infof("Updating permissions for %s directory: %s", name, path);
  // Set-id and sticky bits the administrator chose stay.
  if (retryEINTR([&] { return ::chmod(path.c_str(), present | mode); }) != 0) {
    return Unexpected(util::NewPathError("chmod", path, errno));
  }
  return Ok();
}

// Stricter than createDirectory: it also takes bits away, so 0777 becomes 0710 when mode is 0710.
// Lstat looks at the entry itself, so a link to a directory is refused as not being a directory.
Status ensureOwnedDataDirectory(zqlog::Logger& logger, std::string_view name, const std::string& dir, uid_t uid, gid_t gid,
                                uint32_t mode) {
  logger.Infof("Using %s directory: %s", name, dir);
  auto info = util::Lstat(dir);
  if (!info) {
    if (!util::IsNotExist(info.error())) return Unexpected(info.error());
    logger.Infof("Creating %s directory: %s", name, dir);
    if (retryEINTR([&] { return ::mkdir(dir.c_str(), mode); }) != 0 && errno != EEXIST) {
      return Unexpected(util::NewPathError("mkdir", dir, errno));
    }
    // mkdir leaves the new directory with the process's own ids, so it is handed over here.
    if (retryEINTR([&] { return ::chown(dir.c_str(), uid, gid); }) != 0) {
      return Unexpected(util::NewPathError("chown", dir, errno));
    }
    return Ok();
  }
  HY_TRY_ASSIGN(util::FileOwnership owner, util::GetInfoOwnership(*info));
  if (!info->IsDir()) return Unexpected(errors::New("expected a directory"));
  if (owner.uid != uid || owner.gid != gid) {
    logger.Infof("Adjusting ownership of the %s directory: %s", name, dir);
    if (retryEINTR([&] { return ::lchown(dir.c_str(), uid, gid); }) != 0) {
      return Unexpected(util::NewPathError("lchown", dir, errno));
    }
  }
  // Only the nine permission bits are compared, so a set-id or sticky bit alone does not cause a
  // chmod.
  if (info->mode.PermBits() != (mode & 0777)) {
    logger.Infof("Adjusting permissions of the %s directory: %s", name, dir);
    if (retryEINTR([&] { return ::chmod(dir.c_str(), mode); }) != 0) {
      return Unexpected(util::NewPathError("chmod", dir, errno));
    }
  }
  return Ok();
}

Status ensureVisibility(zqlog::Logger& logger, const Context& ctx, const std::string& root, int depth, std::string_view owner,
                        const util::PermissionFunc& permFn, std::string_view group) {
  // Both names are looked up before the walk starts, so an unknown account fails the task before
  // an entry has been changed.
  HY_TRY_ASSIGN(int uid, util::GetUsernameId(owner));
  HY_TRY_ASSIGN(int gid, util::GetGroupnameId(group));
  // Depth is counted in slashes. With root /data/R (two) the path /data/R/pkg/sub has four, so its
  // level is 2, which is the limit when depth is 2.
  const int start = slashes(root);
  return util::WalkDepth(ctx, root, depth, [&](const std::string& path, const util::FileInfo* info, const Error* err) -> Status {
    if (err != nullptr) return Unexpected(*err);
    // An entry without details or an error becomes an I/O error, because the code below
    // dereferences info.
    if (info == nullptr) return Unexpected(util::NewPathError("lstat", path, EIO));
    HY_TRY_ASSIGN(util::FileOwnership present, util::GetInfoOwnership(*info));
    const int level = slashes(path) - start;
    if (present.uid != static_cast<uid_t>(uid) || present.gid != static_cast<gid_t>(gid)) {
      logger.Infof("%s has uid:gid %d:%d not %d:%d. Fixing...", path, present.uid, present.gid, uid, gid);
      // The walk goes no deeper than this level, so a wrong owner here is taken as a sign that
      // everything below needs the change too. Higher up, lchown changes the one entry, since the
      // walk visits its children itself.
      if (level == depth) {
        HY_TRY(util::ChownR(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid)));
      } else if (retryEINTR([&] { return ::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)); }) != 0) {
        return Unexpected(util::NewPathError("lchown", path, errno));
      }
    }
    // A link's own mode means nothing, and chmod would follow it out of the tree.
    if ((info->mode.bits() & util::FileMode::Symlink) != 0) return Ok();
    // Computed from the mode the walk read, before the ownership change above.
    const util::FileMode proposed = permFn(path, info->mode);
    if (proposed != info->mode) {
      logger.Infof("%s has permissions %s not %s. Fixing...", path, info->mode.String(), proposed.String());
      // Same split as for ownership: the whole subtree at the limit, a single entry above it.
      if (level == depth) {
        HY_TRY(util::ChmodTree(path, permFn));
      } else if (retryEINTR([&] { return ::chmod(path.c_str(), proposed.SyscallMode()); }) != 0) {
        return Unexpected(util::NewPathError("chmod", path, errno));
      }
    }
    return Ok();
  });
}

// Failures leave the directories made so far in place and the settings partly resolved. The engine
// edition returns before it touches a setting, a directory or a task.
Status resolveDataHierarchy(Configuration& c, const CurrentAccount& account, const ResolveTaskAdder& add) {
  if (project::EngineEdition()) return Ok();
  // Has to come before the first directory is made. The destructor puts the old mask back on every
  // return, including those hidden in HY_TRY.
  umaskGuard mask;
  // Tasks capture a copy of this handle, so they need no reference to the configuration to log.
  auto logger = c.Logger();
  auto& log = *logger;
  auto& server = c.Server;
  auto& apps = c.Applications;

  const UserRecord& current = account.User;
  // uid is the account the server runs as and gid the shared content group. The group is looked up
  // even when content does not run unmounted, so an unknown one stops resolution before a
  // directory is created.
  HY_TRY_ASSIGN(uint32_t uid, parseDecimalId(current.Uid));
  HY_TRY_ASSIGN(GroupRecord sharedGroup, LookupGroup(apps.SharedRunAsUnixGroup));
  HY_TRY_ASSIGN(uint32_t gid, parseDecimalId(sharedGroup.Gid));

  const bool unmounted = apps.UnmountedExecution;
  const std::string& root = project::ProjectRoot();
  const auto created = [&](std::string_view name, const std::string& path, uint32_t mode) {
    return createDirectory(log, name, path, makeDirs(mode));
  };
  const auto createdEnsured = [&](std::string_view name, const std::string& path, uint32_t mode) -> Status {
    HY_TRY(created(name, path, mode));
    return ensureDirectoryPermissions(log, name, path, mode);
  };
  // Directories content accounts reach through the shared group when
  // content runs unmounted; private to the server otherwise.
  const auto ownedOr = [&](std::string_view name, const std::string& path, uint32_t otherwise, bool ensure) -> Status {
    // 0710 lets group members pass through to a path they know but not list the directory, and
    // shuts out others. The otherwise and ensure arguments have no effect in this case.
    if (unmounted) return ensureOwnedDataDirectory(log, name, path, uid, gid, 0710);
    return ensure ? createdEnsured(name, path, otherwise) : created(name, path, otherwise);
  };

  // The data directory comes first because most paths below are joined to it. All its checks run
  // before creation, so a refused location leaves nothing behind.
  const std::string data = resolvePath(server.DataDir);
  server.DataDir = data;
  HY_TRY(ensurePathSpecified("Server.DataDir", data));
  HY_TRY(ensurePathOutsideProjectRoot("Server.DataDir", data, root));
  HY_TRY(ownedOr("data", data, 0701, true));

  server.TempDir = resolvePath(server.TempDir);
  HY_TRY(ensurePathSpecified("Server.TempDir", server.TempDir));
  // Unlike the data directory, this one is never created here, so it has to be there before the
  // workspaces directory is made inside it.
  HY_TRY(ensurePathExists("Server.TempDir", server.TempDir));
  HY_TRY(ensurePathOutsideProjectRoot("Server.TempDir", server.TempDir, root));

  server.workspacesDir = util::JoinPath(server.TempDir, "halyard-workspaces");
  HY_TRY(ownedOr("workspaces", server.workspacesDir, 0700, true));

  // Resolved but not checked against the root, so a relative value may lie within the
  // installation.
  server.DocsDir = resolvePath(server.DocsDir);

  if (!server.LandingDir.empty()) {
    server.LandingDir = resolvePath(server.LandingDir);
    HY_TRY(ensurePathExists("Server.LandingDir", server.LandingDir));
    HY_TRY(ensurePathOutsideProjectRoot("Server.LandingDir", server.LandingDir, root));
  }

  auto& db = c.Database;
  // The default builds on the resolved data directory, not on the raw setting.
  if (db.Dir.empty()) db.Dir = util::JoinPath(data, "db");
  db.Dir = resolvePath(db.Dir);
  HY_TRY(ensurePathOutsideProjectRoot("Database.Dir", db.Dir, root));
  HY_TRY(created("database", db.Dir, 0700));
  if (!c.SQLite.Dir.empty()) {
    c.SQLite.Dir = resolvePath(c.SQLite.Dir);
    HY_TRY(ensurePathOutsideProjectRoot("SQLite.Dir", c.SQLite.Dir, root));
    HY_TRY(created("database", c.SQLite.Dir, 0700));
  } else {
    // Falls back to the database directory, which has been resolved, checked and created by now.
    c.SQLite.Dir = db.Dir;
  }

  if (c.Metrics.EnabledDeprecated.value_or(false)) {
    std::string path = c.Metrics.DataPathDeprecated.value_or("");
    if (path.empty()) path = util::JoinPath(data, "metrics");
    path = resolvePath(path);
    c.Metrics.DataPathDeprecated = path;
    const std::string user = c.Metrics.User;
    auto account = LookupUser(user);
    if (!account) return Unexpected(Errorf("Cannot lookup the Metrics.User '%s': %w", user, account.error()));
    // The metrics tree goes to the user's own primary group, not to the shared content group.
    auto primary = LookupGroupId(account->Gid);
    if (!primary) return Unexpected(Errorf("Cannot lookup the Metrics.User primary group '%s': %w", account->Gid, primary.error()));
    // Only rrd is created, but the task below starts at path: path is level 0, rrd level 1 and the
    // entries in rrd level 2, the limit.
    HY_TRY(createDirectory(log, "metrics", util::JoinPath(path, "rrd"), makeOwnedDirs(0700, user, primary->Name)));
    add("Metrics visibility", [logger, path, user, group = primary->Name](const Context& ctx) {
      return ensureVisibility(*logger, ctx, path, 2, user, util::OpenToOwner, group);
    });
  }

  apps.appsDir = util::JoinPath(data, "apps");
  HY_TRY(ownedOr("applications", apps.appsDir, 0700, false));
  apps.bookmarksDir = util::JoinPath(data, "bookmarks");
  HY_TRY(ownedOr("Brisca bookmarks", apps.bookmarksDir, 0700, false));
  apps.bundlesDir = util::JoinPath(data, "bundles");
  HY_TRY(created("bundle", apps.bundlesDir, 0700));
  apps.imagesDir = util::JoinPath(data, "images");
  HY_TRY(created("application images", apps.imagesDir, 0700));
  apps.outputDir = util::JoinPath(data, "reports");
  HY_TRY(ownedOr("rendered output", apps.outputDir, 0700, false));

  server.jobsDir = util::JoinPath(data, "jobs");
  HY_TRY(ownedOr("jobs", server.jobsDir, 0701, true));
  // Made after its parent, and with plain 0701 even when content runs unmounted.
  HY_TRY(createdEnsured("git jobs", util::JoinPath(server.jobsDir, "0"), 0701));

  apps.overridesDir = util::JoinPath(data, "overrides");
  HY_TRY(created("document customization", apps.overridesDir, 0700));
  apps.variantOverridesDir = util::JoinPath(apps.overridesDir, "variant");
  HY_TRY(created("document variant customizations", apps.variantOverridesDir, 0700));

  if (c.EarlyAccess.PersistentDataDirectories) {
    apps.dataDir = util::JoinPath(data, "app-data");
    HY_TRY(ownedOr("application data", apps.dataDir, 0700, false));
  }

  // The shared caches belong to the run-as user so that content builds can
  // fill them; their visibility repairs can be slow and run as tasks.
  struct sharedCache {
    std::string* field;
    const char* sub;
    const char* name;
    uint32_t mode;
    const char* task;
    int depth;
    const util::PermissionFunc* perm;
  };
  const sharedCache caches[] = {
      {&server.rLibraryDir, "R", "R library", 0750, "R library visibility", 2, &util::OpenToOwnerAndGroupReadable},
      {&server.stowawayCacheDir, "stowaway", "Stowaway cache", 0750, "Stowaway cache visibility", 6,
       &util::OpenToOwnerAndGroupReadable},
      {&server.lockboxCacheDir, "lockbox", "Lockbox cache", 0750, "Lockbox cache visibility", 5,
       &util::OpenToOwnerAndGroupReadable},
      {&server.pyEnvironmentCacheDir, "python-environments", "Python environment cache", 0750,
       "Python environment cache visibility", 7, &util::OpenToOwnerAndGroupReadable},
      {&server.gitCacheDir, "git", "git repository cache", 0700, "Git repository cache visibility", 3, &util::OpenToOwner},
  };
  // The setting is filled before the directory is made, and the tasks are added in table order.
  for (const sharedCache& cache : caches) {
    const std::string path = util::JoinPath(data, cache.sub);
    *cache.field = path;
    HY_TRY(createDirectory(log, cache.name, path, makeOwnedDirs(cache.mode, apps.RunAs, apps.SharedRunAsUnixGroup)));
    add(cache.task, [logger, path, depth = cache.depth, user = apps.RunAs, group = apps.SharedRunAsUnixGroup,
                     perm = *cache.perm](const Context& ctx) {
      return ensureVisibility(*logger, ctx, path, depth, user, perm, group);
    });
  }

  auto& mount = c.Mount;
  mount.BaseDir = resolvePath(mount.BaseDir);
  HY_TRY(ensurePathSpecified("base bind mount", mount.BaseDir));
  // create decides only whether the directory is made; the path is filled in for every row.
  struct bindMount {
    std::string* field;
    const char* sub;
    const char* name;
    bool create;
  };
  const bindMount mounts[] = {
      {&mount.appDir, "app", "application bind mount", true},
      {&mount.bookmarksDir, "bookmarks", "application bookmarks bind mount", true},
      {&mount.outputDir, "report", "document output bind mount", true},
      {&mount.rLibraryDir, "R", "R library bind mount", true},
      {&mount.stowawayCacheDir, "stowaway", "stowaway cache bind mount", true},
      {&mount.lockboxCacheDir, "lockbox", "lockbox cache bind mount", true},
      {&mount.emptyDir, "empty", "empty bind mount", true},
      {&mount.tempDir, "tmp", "tmp bind mount", true},
      {&mount.pyEnvironmentCacheDir, "python-environments", "Python environment cache bind mount", true},
      {&mount.gitCacheDir, "git", "git repository cache bind mount", true},
      {&mount.jobDir, "job", "jobs bind mount", true},
      {&mount.appDataDir, "app-data", "app-data bind mount", c.EarlyAccess.PersistentDataDirectories},
  };
  for (const bindMount& m : mounts) *m.field = util::JoinPath(mount.BaseDir, m.sub);
  // Pods mount nothing from this host.
  if (!c.IsOffHostExecution()) {
    // The base goes first with its own mode. Left to the first child, mkdirAll would create a
    // missing base with the child's 0700.
    HY_TRY(created("base bind mount", mount.BaseDir, 0701));
    for (const bindMount& m : mounts) {
      if (m.create) HY_TRY(created(m.name, *m.field, 0700));
    }
  }

  // Comes last, so a resolution that failed earlier removes nothing.
  c.removeManualOverrides();
  c.removeDeprecatedPyPackageCacheDir();
  return Ok();
}

// Capturing runner by reference is enough, because the adder is called only while resolution runs.
Status resolveDataHierarchy(Configuration& c, const CurrentAccount& account, resolveTaskRunner& runner) {
  return resolveDataHierarchy(c, account, [&runner](std::string name, ResolveTaskFunc task) {
    runner.Add(std::move(name), std::move(task));
  });
}

}  // namespace halyard::config
