// The directory capabilities a job builder composes: the three views of the
// server's data directories (here, on the machine that runs the job, inside
// the job), the per-job directories and how each becomes a mount. Every
// Setup reads the current configuration when it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/jogger/listening_logger.h"
#include "job/mounts/mounts.h"
#include "job/runners/config.h"
#include "launcher/job.h"
#include "manifest/manifest.h"
#include "store/storetypes/ids.h"
#include "util/close_scope.h"
#include "util/errors.h"
#include "worker/apptypes/app_mode.h"

namespace halyard::config {
class Configuration;
}
namespace halyard::worker::appspec {
struct AppSpec;
}

namespace halyard::job::capabilities {

// Helpers log into the job's own log.
using CapabilitiesLogger = jogger::SimpleLogger;
// The data-directory part of the active runner's settings; may be null,
// which means plain host paths.
using RunnerDataDirConfig = runners::Config;

// One view of the data directories.
class directories {
 public:
  virtual ~directories() = default;
  virtual std::string AppDataDir() const = 0;
  virtual std::string AppsDir() const = 0;
  virtual std::string BookmarksDir() const = 0;
  virtual std::string JobsDir() const = 0;
  virtual std::string OutputDir() const = 0;
  virtual std::string StowawayCacheDir() const = 0;
  virtual std::string PythonEnvironmentCacheDir() const = 0;
  virtual std::string RLibraryDir() const = 0;
  virtual std::string LockboxCacheDir() const = 0;
};

struct Directories {
  std::shared_ptr<const directories> Local;
  std::shared_ptr<const directories> Host;
  std::shared_ptr<const directories> Container;
};

// Local, the runner's data directory, mount.
Directories KubernetesDirectories(std::shared_ptr<const RunnerDataDirConfig> rc);
// Local, local, mount.
Directories LocalDirectories();
// Local, local, local.
Directories LocalUnmountedDirectories();

class DirectoriesHelper {
 public:
  // Off-host views, unmounted views or the sandbox's mount views.
  void Setup(const config::Configuration& cfg, std::shared_ptr<const RunnerDataDirConfig> rc);
  const capabilities::Directories& Directories() const { return directories_; }
  const std::shared_ptr<const RunnerDataDirConfig>& RunnerConfig() const { return runnerConfig_; }

 private:
  capabilities::Directories directories_;
  std::shared_ptr<const RunnerDataDirConfig> runnerConfig_;
};

// A claim (with the path as sub-path) before NFS before a host path.
launcher::MountSource newContentMountSourceFromSetting(const std::string& sourcePath, const RunnerDataDirConfig* rc);

// The base of every per-job directory. With unmounted execution the job
// uses the host path itself and nothing is mounted.
class DirHelper {
 public:
  void Setup(std::string hostDir, std::string containerDir, bool needsMount,
             std::shared_ptr<const RunnerDataDirConfig> rc);
  const std::string& HostDir() const { return hostDir_; }
  const std::string& ContainerDir() const { return containerDir_; }
  bool NeedsMount() const { return needsMount_; }
  launcher::Mount Mount() const;
  launcher::Mount MountReadOnly() const;

 private:
  std::string hostDir_;
  std::string containerDir_;
  bool needsMount_ = false;
  std::shared_ptr<const RunnerDataDirConfig> runnerConfig_;
};

class LocalDirHelper : public DirHelper {
 public:
  void Setup(std::string localDir, std::string hostDir, std::string containerDir, bool needsMount,
             std::shared_ptr<const RunnerDataDirConfig> rc);
  const std::string& LocalDir() const { return localDir_; }

 private:
  std::string localDir_;
};

// "Target content directory does not exist" for a missing directory,
// "Cannot access target content directory" when the check fails; both are
// logged first.
[[nodiscard]] Status BundleDirExists(CapabilitiesLogger& logger, const std::string& bundleDir);

class ManifestHelper {
 public:
  // The manifest reader's error unchanged.
  [[nodiscard]] Status Setup(const std::string& contentDir);
  const std::optional<manifest::Manifest>& Manifest() const { return manifest_; }

 private:
  std::optional<manifest::Manifest> manifest_;
};

// The job works in hostDir, seen at the container view's apps directory.
class WorkingDirHelper : public DirHelper {
 public:
  void Setup(const std::string& hostDir, const capabilities::Directories& dirs,
             std::shared_ptr<const RunnerDataDirConfig> rc);
};

class ContentWorkingDirHelper : public WorkingDirHelper {
 public:
  // Off-host the bundle is found under the host view's apps directory.
  void Setup(const worker::appspec::AppSpec& spec, bool kubernetes, const capabilities::Directories& dirs,
             std::shared_ptr<const RunnerDataDirConfig> rc);
};

class TempDirHelper : public DirHelper {
 public:
  // A fresh private workspace, removed when scope closes; "/tmp" unmounted
  // in a pod.
  [[nodiscard]] Status Setup(bool kubernetes, const mounts::Owners& owners, util::CloseScope& scope,
                             std::shared_ptr<const RunnerDataDirConfig> rc);
};

class HomeDirHelper : public DirHelper {
 public:
  // The process user's home (masking all of /home with
  // Applications.HomeMounting), else the temporary directory unmounted.
  [[nodiscard]] Status Setup(bool kubernetes, const mounts::Owners& owners, const TempDirHelper& fallback,
                             std::shared_ptr<const RunnerDataDirConfig> rc);
};

class JobDirHelper : public LocalDirHelper {
 public:
  // Draws the job key; outside the engine edition creates the job's own
  // directory, seen at the container view's jobs directory.
  [[nodiscard]] Status Setup(int64_t contentId, const mounts::Owners& owners, const capabilities::Directories& dirs,
                             std::shared_ptr<const RunnerDataDirConfig> rc);
  const store::storetypes::JobKey& Key() const { return key_; }

 private:
  store::storetypes::JobKey key_;
};

class BookmarkDirHelper : public DirHelper {
 public:
  // Only for the Brisca modes (1, 2, 13, 15) with Applications.BriscaBookmarking.
  [[nodiscard]] Status Setup(const capabilities::Directories& dirs, const mounts::Owners& owners, int64_t contentId,
                             worker::apptypes::AppMode mode, std::shared_ptr<const RunnerDataDirConfig> rc);
};

class AppDataDirHelper : public DirHelper {
 public:
  // Only with EarlyAccess.PersistentDataDirectories and a content GUID: a
  // 0700 directory owned by the process user and the shared group.
  [[nodiscard]] Status Setup(const config::Configuration& cfg, const std::string& contentGUID,
                             const mounts::Owners& owners, const capabilities::Directories& dirs,
                             std::shared_ptr<const RunnerDataDirConfig> rc);
};

// The directory of the system's own runtime tools as the job sees it.
class RuntimeDirsHelper {
 public:
  void Setup(const std::string& halyardDir, const std::string& halyardExtDir, const std::string& targetDir,
             bool containerProvided);
  const std::vector<launcher::Mount>& Mounts() const { return mounts_; }
  const std::string& RuntimeDir() const { return runtimeDir_; }
  const std::string& Pandoc1Dir() const { return pandoc1Dir_; }
  const std::string& Pandoc2Dir() const { return pandoc2Dir_; }
  const std::string& Pandoc211Dir() const { return pandoc211Dir_; }

 private:
  std::vector<launcher::Mount> mounts_;
  std::string runtimeDir_;
  std::string pandoc1Dir_;
  std::string pandoc2Dir_;
  std::string pandoc211Dir_;
};

// Read-only empty mounts over the server's private directories, on this
// host and sandboxed only.
class RuntimeMaskingHelper {
 public:
  void Setup(bool kubernetes);
  const std::vector<launcher::Mount>& Mounts() const { return mounts_; }

 private:
  std::vector<launcher::Mount> mounts_;
};

// The mount path of the runtime tools for content in its own image.
inline constexpr std::string_view kContainerRuntimeDir = "/opt/kelbrook-halyard-runtime";

}  // namespace halyard::job::capabilities
