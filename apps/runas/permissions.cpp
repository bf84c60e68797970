/*
 * Creates directories with an exact owner, group and mode, repairs existing ones, and lays out the
 * server's data tree with them. The free functions do the work on one directory;
 * permissionsManager builds the paths, takes ids from an Owners record and picks groups and modes
 * by whether execution is unmounted. A bundle directory starts out private to the server and is
 * handed to the content's accounts by AdjustBundleDirectoryPermissions once it has been filled.
 * RestrictRenderingDirectory goes the other way and returns a whole tree to the server's account.
 */
#include "apps/runas/permissions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

#include "config/configuration.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/internal/retry_eintr.h"
#include "util/tree_modes.h"

namespace halyard::apps::runas {
namespace {

using util::internal::RetryEintr;

// err is a parameter so that the caller fixes the moment errno is read, before another call can
// change it.
Error pathError(const char* op, const std::string& path, int err) { return util::NewPathError(op, path, err); }

// The directory itself, never a link put in its place.
Result<int> openDir(const std::string& dir, const char* op) {
  // O_NOFOLLOW fails on a link as the last component and O_DIRECTORY on anything else that is not
  // a directory. O_CLOEXEC keeps the descriptor out of programs the server starts.
  int fd = RetryEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return Unexpected(pathError(op, dir, errno));
  return fd;
}

// Mode first, then owner, through the directory's descriptor; the new
// directory is removed again when either fails.
Status finishNew(const std::string& dir, uid_t uid, gid_t gid, mode_t perm, bool ownerFirst) {
  auto fd = openDir(dir, "chmod");
  if (!fd) {
    ::rmdir(dir.c_str());
    return Unexpected(fd.error());
  }
  auto chmodStep = [&]() -> Status {
    if (RetryEintr([&] { return ::fchmod(*fd, perm); }) != 0) return Unexpected(pathError("chmod", dir, errno));
    return Ok();
  };
  auto chownStep = [&]() -> Status {
    if (RetryEintr([&] { return ::fchown(*fd, uid, gid); }) != 0) return Unexpected(pathError("chown", dir, errno));
    return Ok();
  };
  Status st = ownerFirst ? chownStep() : chmodStep();
  // The second step runs only if the first succeeded, so st holds the first failure.
  if (st) st = ownerFirst ? chmodStep() : chownStep();
  ::close(*fd);
  if (!st) ::rmdir(dir.c_str());
  return st;
}

Status createDirectory(const std::string& dir, uid_t uid, gid_t gid, mode_t perm, bool allowExists) {
  // mkdir's mode is narrowed by the umask, so perm is set later with fchmod. Until then 0700 keeps
  // group and others out.
  if (RetryEintr([&] { return ::mkdir(dir.c_str(), 0700); }) != 0) {
    const int err = errno;
    // With allowExists, a directory that appeared between the caller's lstat and this mkdir is
    // accepted and gets its owner and mode like a new one.
    if (!(err == EEXIST && allowExists)) return Unexpected(pathError("mkdir", dir, err));
  }
  return finishNew(dir, uid, gid, perm, false);
}

}  // namespace

Status EnsureDirectoryPermissions(const std::string& location, uid_t uid, gid_t gid, mode_t perm) {
  struct stat st {};
  if (::lstat(location.c_str(), &st) != 0) return Unexpected(pathError("lstat", location, errno));
  if (!S_ISDIR(st.st_mode)) return Unexpected(errors::New("expected a directory"));
  // Only the nine permission bits are compared: a directory of 02750 counts as right for 0750.
  if (st.st_uid == uid && st.st_gid == gid && (st.st_mode & 0777) == perm) return Ok();
  // The entry may have changed since lstat; opening it without following links means the changes
  // below land on a real directory.
  HY_TRY_ASSIGN(int fd, openDir(location, "lchown"));
  Status result = Ok();
  // Each call is made only when its part differs. A directory with the right owner but mode 0755
  // instead of 0750 gets just the fchmod, and a failed fchown leaves the mode alone.
  if ((st.st_uid != uid || st.st_gid != gid) && RetryEintr([&] { return ::fchown(fd, uid, gid); }) != 0) {
    result = Unexpected(pathError("lchown", location, errno));
  }
  if (result && (st.st_mode & 0777) != perm && RetryEintr([&] { return ::fchmod(fd, perm); }) != 0) {
    result = Unexpected(pathError("chmod", location, errno));
  }
  ::close(fd);
  return result;
}

Status EnsureDirectory(const std::string& dir, uid_t uid, gid_t gid, mode_t perm) {
  struct stat st {};
  // lstat also finds a dangling link, which then goes to the repair path and is refused there as
  // not a directory.
  if (::lstat(dir.c_str(), &st) == 0) return EnsureDirectoryPermissions(dir, uid, gid, perm);
  if (errno != ENOENT) return Unexpected(pathError("lstat", dir, errno));
  return createDirectory(dir, uid, gid, perm, true);
}

// An existing entry is left as it is, with no look at its kind, owner or mode.
Status EnsureDirectoryExists(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) return Ok();
  if (errno != ENOENT) return Unexpected(pathError("lstat", dir, errno));
  if (RetryEintr([&] { return ::mkdir(dir.c_str(), 0700); }) != 0) return Unexpected(pathError("mkdir", dir, errno));
  return Ok();
}

Status CreateDirectory(const std::string& dir, uid_t uid, gid_t gid, mode_t perm) {
  return createDirectory(dir, uid, gid, perm, false);
}

// mkdir itself settles whether a name is free, so two callers drawing the same number cannot both
// get it: the loser sees EEXIST and draws again. After 10000 taken names the error shows the
// prefix with "*" for the number.
Result<std::string> CreateTemporaryDirectory(const std::string& parent, const std::string& prefix, uid_t uid,
                                             gid_t gid, mode_t perm) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string dir = util::JoinPath(parent, prefix + std::to_string(rng() % 4294967296ULL));
    if (RetryEintr([&] { return ::mkdir(dir.c_str(), 0700); }) != 0) {
      if (errno == EEXIST) continue;
      return Unexpected(pathError("mkdir", dir, errno));
    }
    HY_TRY(finishNew(dir, uid, gid, perm, true));
    return dir;
  }
  return Unexpected(pathError("mkdir", util::JoinPath(parent, prefix + "*"), EEXIST));
}

namespace {

uid_t U(const User& u) { return static_cast<uid_t>(u.Id); }
gid_t G(const Group& g) { return static_cast<gid_t>(g.Gid); }

struct Roots {
  std::string apps, bookmarks, reports, jobs, workspaces;
};

class permissionsManager final : public PermissionsManager {
 public:
  // The paths and the flag are copied here, so a later change of DataDir, TempDir or the execution
  // mode needs a new manager.
  permissionsManager(const config::Configuration& cfg, bool unmounted)
      : roots_{util::JoinPath(cfg.Server.DataDir, "apps"), util::JoinPath(cfg.Server.DataDir, "bookmarks"),
               util::JoinPath(cfg.Server.DataDir, "reports"), util::JoinPath(cfg.Server.DataDir, "jobs"),
               util::JoinPath(cfg.Server.TempDir, "halyard-workspaces")},
        unmounted_(unmounted) {}

  // The server's own parent directories: private natively, searchable by
  // group under unmounted execution.
  Status parent(const std::string& dir, const Group& group, mode_t nativeMode = 0700) {
    // 0710 lets the group pass through to a known name but not list the directory. nativeMode has
    // no effect in this branch.
    if (unmounted_) return EnsureDirectory(dir, ::getuid(), G(group), 0710);
    return EnsureDirectory(dir, ::getuid(), ::getgid(), nativeMode);
  }

  Result<std::string> CreateWorkspaceDirectory(const Owners& o) override {
    HY_TRY(parent(roots_.workspaces, o.SharedGroup));
    return CreateTemporaryDirectory(roots_.workspaces, "halyardworkspace", U(o.ProcessUser), G(o.ProcessGroup), 0700);
  }

  Result<std::string> CreateJobDirectory(int64_t contentId, const std::string& jobKey, const Owners& o) override {
    const std::string content = util::JoinPath(roots_.jobs, std::to_string(contentId));
    // Natively, the parent for content 0 is 0701, so any account can pass through it without being
    // able to list it.
    HY_TRY(parent(content, o.SharedGroup, contentId == 0 ? 0701 : 0700));
    const std::string dir = util::JoinPath(content, jobKey);
    // The job key must be new for this content item, since an existing directory is an error.
    HY_TRY(CreateDirectory(dir, U(o.ProcessUser), G(o.ProcessGroup), 0700));
    return dir;
  }

  Result<std::string> EnsureBookmarksDirectory(int64_t contentId, const Owners& o) override {
    const std::string dir = util::JoinPath(roots_.bookmarks, std::to_string(contentId));
    // Under unmounted execution the process account is the runtime account, so owner access is
    // enough. Natively the two can differ, and the shared group gets full access instead.
    if (unmounted_) {
      HY_TRY(EnsureDirectory(dir, U(o.RuntimeUser), G(o.RuntimeGroup), 0700));
    } else {
      HY_TRY(EnsureDirectory(dir, U(o.RuntimeUser), G(o.SharedGroup), 0770));
    }
    return dir;
  }

  Result<std::string> CreateBundleDirectory(int64_t contentId, int64_t bundleId) override {
    const std::string content = util::JoinPath(roots_.apps, std::to_string(contentId));
    // An earlier bundle's adjustment may have given this directory to the shared group with 0710.
    // Resetting it to 0700 here would shut that group out of the bundles already in use.
    if (unmounted_) {
      HY_TRY(EnsureDirectoryExists(content));
    } else {
      HY_TRY(EnsureDirectory(content, ::getuid(), ::getgid(), 0700));
    }
    const std::string dir = util::JoinPath(content, std::to_string(bundleId));
    HY_TRY(CreateDirectory(dir, ::getuid(), ::getgid(), 0700));
    return dir;
  }

  Status AdjustBundleDirectoryPermissions(int64_t contentId, int64_t bundleId, const Owners& o) override {
    const std::string content = util::JoinPath(roots_.apps, std::to_string(contentId));
    if (unmounted_) HY_TRY(EnsureDirectoryPermissions(content, ::getuid(), G(o.SharedGroup), 0710));
    const std::string dir = util::JoinPath(content, std::to_string(bundleId));
    // The bundle directory must already exist. Unmounted, its own group is the build group, while
    // the entries inside get the shared group.
    HY_TRY(EnsureDirectoryPermissions(dir, U(o.RuntimeUser), unmounted_ ? G(o.BuildGroup) : G(o.SharedGroup), 0750));
    HY_TRY_ASSIGN(auto names, listNames(dir));
    for (const std::string& name : names) {
      const std::string entry = util::JoinPath(dir, name);
      // Exact, top-level names only: "python" goes to the build account, but "Python" and
      // "sub/stowaway" stay with the runtime account.
      const bool build = name == "stowaway" || name == "python" || name == ".here";
      HY_TRY(util::ChownR(entry, build ? U(o.BuildUser) : U(o.RuntimeUser), G(o.SharedGroup)));
      // Owner bits too, not group read alone: the start-up check expects
      // them, and a file of 0400 would be "adjusted" again at every start.
      HY_TRY(util::ChmodTree(entry, util::OpenToOwnerAndGroupReadable));
    }
    return Ok();
  }

  // Uses content 0 and bundle 0 as a fixed place. Both levels are ensured, not created, so
  // repeated calls succeed.
  Result<std::string> EnsureSystemCheckBundleDirectory(const Owners& o) override {
    const std::string zero = util::JoinPath(roots_.apps, "0");
    HY_TRY(parent(zero, o.SharedGroup));
    const std::string dir = util::JoinPath(zero, "0");
    const gid_t group = unmounted_ ? G(o.BuildGroup) : G(o.SharedGroup);
    HY_TRY(EnsureDirectory(dir, U(o.BuildUser), group, 0700));
    HY_TRY(EnsureDirectory(util::JoinPath(dir, "stowaway"), U(o.BuildUser), group, 0700));
    return dir;
  }

  Result<std::string> CreateTemporaryRenderingDirectory(int64_t contentId, int64_t variantId, const std::string& kind,
                                                        const Owners& o) override {
    // mkdir makes one level at a time, so the parents are ensured from the top down. Content 5,
    // variant 3 and kind "html" give "reports/v2/5/3/temp.html.<number>". Unmounted, v2 is open to
    // the shared group, but the levels below only to the item's process group.
    const std::string v2 = util::JoinPath(roots_.reports, "v2");
    HY_TRY(parent(v2, o.SharedGroup));
    const std::string content = util::JoinPath(v2, std::to_string(contentId));
    HY_TRY(parent(content, o.ProcessGroup));
    const std::string variant = util::JoinPath(content, std::to_string(variantId));
    HY_TRY(parent(variant, o.ProcessGroup));
    return CreateTemporaryDirectory(variant, "temp." + kind + ".", U(o.ProcessUser), G(o.ProcessGroup), 0700);
  }

  Status RestrictRenderingDirectory(const std::string& dir) override {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // Clears group and other bits and keeps the rest: 0640 becomes 0600 and 0755 becomes 0700,
    // while 0600 is returned unchanged. Modes are narrowed before the owner changes.
    HY_TRY(util::ChmodTree(dir, [](const std::string&, util::FileMode m) {
      return (m.bits() & 0077) != 0 ? util::FileMode((m.bits() & ~0777u) | (m.bits() & 0700)) : m;
    }));
    return util::ChownR(dir, uid, gid);
  }

 private:
  static Result<std::vector<std::string>> listNames(const std::string& dir) {
    HY_TRY_ASSIGN(int fd, openDir(dir, "open"));
    // On success the stream owns fd, and closedir closes it.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return Unexpected(pathError("open", dir, errno));
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    // readdir gives no fixed order; sorting makes the entries be handled in the same order each
    // time.
    std::sort(names.begin(), names.end());
    return names;
  }

  Roots roots_;
  bool unmounted_;
};

}  // namespace

std::unique_ptr<PermissionsManager> NewPermissionsManager(const config::Configuration& cfg) {
  return std::make_unique<permissionsManager>(cfg, cfg.Applications.UnmountedExecution);
}

}  // namespace halyard::apps::runas
