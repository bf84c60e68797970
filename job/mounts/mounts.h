// The bind-mount list of one locally sandboxed process: the named mounts,
// the masks over the server's own directories, the temporary and home
// directories, and host paths mapped to the paths the process sees.
// A list is used by one task; once finalized it is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::config {
class Configuration;
}

namespace halyard::job::mounts {

struct mount {
  std::string From;
  std::string To;
  bool Writable = false;
  friend bool operator==(const mount&, const mount&) = default;
};

class MountManager {
 public:
  virtual ~MountManager() = default;
  // Returns to. Fails once locked, and for an empty or relative path, in
  // that order of checks.
  [[nodiscard]] virtual Result<std::string> Add(std::string_view from, std::string_view to, bool writable) = 0;
  virtual const std::vector<mount>& Get() const = 0;
  virtual void Lock() = 0;
  virtual bool MountSupported() const = 0;
  // path with every mount applied in the order added.
  virtual std::string Resolve(std::string_view path) const = 0;
};

std::unique_ptr<MountManager> NewDefaultMounts();

// The identities a process runs with, as the run-as services work them out.
struct User {
  std::string Name;
  int64_t Id = 0;
};
struct Group {
  std::string Name;
  int64_t Gid = 0;
};
struct Owners {
  Group SharedGroup;
  User BuildUser;
  Group BuildGroup;
  User RuntimeUser;
  Group RuntimeGroup;
  User ProcessUser;
  Group ProcessGroup;
};

class OwnersService {
 public:
  virtual ~OwnersService() = default;
  [[nodiscard]] virtual Result<Owners> NewOwnersForRuntime(int64_t appId, std::string_view runAsUser,
                                                           std::string_view runAsGroup) = 0;
};

class PermissionsManager {
 public:
  virtual ~PermissionsManager() = default;
  // A new private directory under the workspaces directory, owned by the
  // process's account; its path.
  [[nodiscard]] virtual Result<std::string> CreateWorkspaceDirectory(const Owners& owners) = 0;
};

// The mount list handed to a named mount, the services that finalize it
// and the configuration that names the mount points.
struct Finalizer {
  OwnersService& owners;
  // The one the configuration calls for (native or unmounted).
  PermissionsManager& permissions;
  const config::Configuration& config;
};

struct FinalDirs {
  std::string SandboxTemp;
  std::string HostTemp;
  std::string SandboxHome;
  friend bool operator==(const FinalDirs&, const FinalDirs&) = default;
};

[[nodiscard]] Status MountApplication(const config::Configuration& c, std::string_view appDir, MountManager& m);
[[nodiscard]] Status MountBookmarks(const config::Configuration& c, std::string_view bookmarksDir, MountManager& m);
[[nodiscard]] Status MountOutput(const config::Configuration& c, std::string_view outputDir, MountManager& m);
[[nodiscard]] Status MountJobLogs(std::string_view jobDir, std::string_view sandboxJobDir, MountManager& m);
[[nodiscard]] Status MountStowawayCache(const config::Configuration& c, std::string_view stowawayCacheDir,
                                        MountManager& m);
[[nodiscard]] Status MountRLibrary(const config::Configuration& c, std::string_view rDir, MountManager& m);
[[nodiscard]] Status MountPythonEnvironmentCacheDir(const config::Configuration& c,
                                                    std::string_view pyEnvironmentCacheDir, MountManager& m);
[[nodiscard]] Status MountGitCacheDir(const config::Configuration& c, std::string_view dir, MountManager& m);

// Masks the database, data and configuration directories, mounts a new
// workspace directory as the temporary directory, masks the workspaces
// directory, and picks (and with home mounting mounts) the home directory;
// then locks the list. A failure after the workspace directory was made
// removes it again.
[[nodiscard]] Result<FinalDirs> FinalizeMounts(const Finalizer& f, MountManager& m, int64_t appId,
                                               std::string_view runAs);
// No bind mounts: the workspace directory is both temporary directories.
[[nodiscard]] Result<FinalDirs> FinalizeNoMounts(const Finalizer& f, MountManager& m, int64_t appId,
                                                 std::string_view runAs);

}  // namespace halyard::job::mounts
