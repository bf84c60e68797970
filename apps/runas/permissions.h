// Directories content is unpacked, built, run or rendered in, made and
// repaired with fixed owners and modes. Every change goes through a
// descriptor or is made relative to one without following a link, since
// content can write where several of these directories live.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "apps/runas/owners.h"
#include "util/errors.h"

namespace halyard::apps::runas {

[[nodiscard]] Status EnsureDirectory(const std::string& dir, uid_t uid, gid_t gid, mode_t perm);
// The directory must exist; a non-directory (a link too) is "expected a
// directory". An entry already right is not touched.
[[nodiscard]] Status EnsureDirectoryPermissions(const std::string& location, uid_t uid, gid_t gid, mode_t perm);
[[nodiscard]] Status EnsureDirectoryExists(const std::string& dir);
// A new directory; an existing path is an error.
[[nodiscard]] Status CreateDirectory(const std::string& dir, uid_t uid, gid_t gid, mode_t perm);
[[nodiscard]] Result<std::string> CreateTemporaryDirectory(const std::string& parent, const std::string& prefix,
                                                           uid_t uid, gid_t gid, mode_t perm);

class PermissionsManager : public job::mounts::PermissionsManager {
 public:
  [[nodiscard]] virtual Status AdjustBundleDirectoryPermissions(int64_t contentId, int64_t bundleId,
                                                                const Owners& owners) = 0;
  [[nodiscard]] virtual Result<std::string> CreateBundleDirectory(int64_t contentId, int64_t bundleId) = 0;
  [[nodiscard]] virtual Result<std::string> CreateJobDirectory(int64_t contentId, const std::string& jobKey,
                                                               const Owners& owners) = 0;
  [[nodiscard]] virtual Result<std::string> CreateTemporaryRenderingDirectory(int64_t contentId, int64_t variantId,
                                                                              const std::string& kind,
                                                                              const Owners& owners) = 0;
  [[nodiscard]] virtual Result<std::string> EnsureBookmarksDirectory(int64_t contentId, const Owners& owners) = 0;
  [[nodiscard]] virtual Result<std::string> EnsureSystemCheckBundleDirectory(const Owners& owners) = 0;
  [[nodiscard]] virtual Status RestrictRenderingDirectory(const std::string& dir) = 0;
};

// The unmounted manager when Applications.UnmountedExecution is on, the
// native one otherwise.
std::unique_ptr<PermissionsManager> NewPermissionsManager(const config::Configuration& cfg);

}  // namespace halyard::apps::runas
