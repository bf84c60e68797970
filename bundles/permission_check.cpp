/*
 * Compares the owners and modes of an unpacked bundle directory with the expected ones and returns
 * the entries that differ, changing nothing on disk. The directory itself is checked first, then
 * its content in one walk that leaves out environment trees, then the two top-level environment
 * trees in walks of their own with a different owner. One checker collects the differences of all
 * these passes; a difference is a result, while an entry that cannot be examined is an error that
 * ends the check.
 */
#include "bundles/permission_check.h"

#include <cerrno>

#include "util/dirtree.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/ownership.h"
#include "util/tree_modes.h"

namespace halyard::bundles {
namespace {

// Matches the bare name, so the content walk applies it at any depth.
bool isEnvironmentDir(const std::string& name) { return name == "stowaway" || name == "python"; }

class fileChecker {
 public:
  Status Check(const std::string& path, const util::FileInfo& info, int uid, int gid, const util::PermissionFunc& fn) {
    auto owner = util::GetInfoOwnership(info);
    if (!owner) return Unexpected(Errorf("Could not extract ownership for %s: %s", path, owner.error()));
    const util::FileMode actual = info.mode;
    // The expected mode is computed from the actual one, so an entry differs only where fn would
    // change its mode; extra bits that fn keeps are accepted.
    const util::FileMode expected = fn(path, actual);
    if (static_cast<int>(owner->uid) != uid || static_cast<int>(owner->gid) != gid || actual != expected) {
      permissions.push_back(PermissionInfo{path, {uid, gid, expected},
                                           {static_cast<int>(owner->uid), static_cast<int>(owner->gid), actual}});
    }
    return Ok();
  }

  // Walks root, handing each readable entry to check; an entry whose status
  // cannot be read, or a directory that cannot be listed, ends the walk.
  template <class F>
  Status CheckTree(const std::string& root, const F& check) {
    return util::Walk(root, [&](const std::string& path, const util::FileInfo* info, const Error* err) -> Status {
      // Without info there must be an error to report, and err is dereferenced on that
      // understanding. Info together with an error is the directory that could not be listed.
      if (info == nullptr) return Unexpected(Errorf("Could not extract file info for %s: %s", path, *err));
      if (err != nullptr) return Unexpected(*err);
      return check(path, *info);
    });
  }

  std::vector<PermissionInfo> permissions;
};

int U(const apps::runas::User& u) { return static_cast<int>(u.Id); }
int G(const apps::runas::Group& g) { return static_cast<int>(g.Gid); }

}  // namespace

std::string PermissionInfoDetails::String() const {
  return Sprintf("ownership %d:%d and permissions %v", Uid, Gid, Mode.String());
}

std::string PermissionInfo::String() const {
  return Sprintf("file %s had expected %s with actual %s", Path, Expected.String(), Actual.String());
}

Result<std::vector<PermissionInfo>> CheckBundlePermissions(const std::string& dir, const apps::runas::Owners& o) {
  // Used for dir itself and for the environment trees. Group read access is expected only when
  // builds and content run as different users.
  const util::PermissionFunc& dirFn =
      o.BuildUser.Id == o.RuntimeUser.Id ? util::OpenToOwner : util::OpenToOwnerAndGroupReadable;
  auto top = util::Lstat(dir);
  if (!top) {
    if (util::IsNotExist(top.error())) return std::vector<PermissionInfo>{};
    return Unexpected(Errorf("Could not analyze application directory %s: %s", dir, top.error()));
  }
  fileChecker checker;
  HY_TRY(checker.Check(dir, *top, U(o.RuntimeUser), G(o.BuildGroup), dirFn));
  auto content = [&](const std::string& path, const util::FileInfo& info) -> Status {
    // Already checked above against BuildGroup; comparing it here with SharedGroup would report it
    // wrongly.
    if (path == dir) return Ok();
    // Environment trees are not compared wherever they lie; the top-level
    // ones are checked against the build account below.
    if (isEnvironmentDir(info.name)) return info.IsDir() ? Status(Unexpected(util::ErrSkipDir)) : Ok();
    if (info.name == ".here") {
      return checker.Check(path, info, U(o.BuildUser), G(o.SharedGroup), util::OpenToOwnerAndGroupReadable);
    }
    return checker.Check(path, info, U(o.RuntimeUser), G(o.SharedGroup), util::OpenToOwner);
  };
  HY_TRY(checker.CheckTree(dir, content));
  for (const char* name : {"stowaway", "python"}) {
    const std::string sub = util::JoinPath(dir, name);
    auto st = util::Lstat(sub);
    if (!st) {
      if (util::IsNotExist(st.error())) continue;
      return Unexpected(Errorf("Could not analyze application sub directory %s: %s", sub, st.error()));
    }
    // No names are left out here, so a "python" directory inside "stowaway" is compared too.
    auto build = [&](const std::string& path, const util::FileInfo& info) -> Status {
      return checker.Check(path, info, U(o.BuildUser), G(o.SharedGroup), dirFn);
    };
    HY_TRY(checker.CheckTree(sub, build));
  }
  // A member is not moved implicitly on return; without the move the list would be copied.
  return std::move(checker.permissions);
}

}  // namespace halyard::bundles
