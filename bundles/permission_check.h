// The expected owners and modes of an unpacked bundle directory, and the
// check that lists every entry that differs. The start-up fixer
// (permission_fixer.h) repairs the directories it reports.
#pragma once

#include <string>
#include <vector>

#include "apps/runas/owners.h"
#include "util/errors.h"
#include "util/file_info.h"

namespace halyard::bundles {

struct PermissionInfoDetails {
  int Uid = 0;
  int Gid = 0;
  util::FileMode Mode;
  // "ownership %d:%d and permissions %v", the mode as "drwxr-x---".
  std::string String() const;
  friend bool operator==(const PermissionInfoDetails&, const PermissionInfoDetails&) = default;
};

// One entry that differs from what is expected.
struct PermissionInfo {
  std::string Path;
  PermissionInfoDetails Expected;
  PermissionInfoDetails Actual;
  // "file %s had expected %s with actual %s".
  std::string String() const;
};

// Compares the bundle directory dir with the owners: the directory itself
// and every entry below it belong to RuntimeUser (".here" at any depth to
// BuildUser), and the top-level "stowaway" and "python" trees to
// BuildUser; groups are SharedGroup except BuildGroup on dir itself. Modes
// only need the bits their function adds. Walks in name order without
// following links. A missing dir gives an empty list; the first failure
// ends the check.
[[nodiscard]] Result<std::vector<PermissionInfo>> CheckBundlePermissions(const std::string& dir,
                                                                         const apps::runas::Owners& owners);

}  // namespace halyard::bundles
