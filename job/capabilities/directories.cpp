#include "job/capabilities/directories.h"

#include <cerrno>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "apps/runas/permissions.h"
#include "config/accessors.h"
#include "config/configuration.h"
#include "job/capabilities/internal/current.h"
#include "job/jobutil/jobutil.h"
#include "project/project.h"
#include "util/dirtree.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "worker/appspec/app_spec.h"

namespace halyard::job::capabilities {
namespace {

using apptypes = worker::apptypes::AppMode;

using internal::current;

bool unmounted() { return current()->Applications.UnmountedExecution; }

class localDirectories final : public directories {
 public:
  std::string AppDataDir() const override { return config::DataDir(current()->Applications); }
  std::string AppsDir() const override { return config::AppsDir(current()->Applications); }
  std::string BookmarksDir() const override { return config::BookmarksDir(current()->Applications); }
  std::string JobsDir() const override { return config::JobsDir(current()->Server); }
  std::string OutputDir() const override { return config::OutputDir(current()->Applications); }
  std::string StowawayCacheDir() const override { return config::StowawayCacheDir(current()->Server); }
  std::string PythonEnvironmentCacheDir() const override {
    return config::PythonEnvironmentCacheDir(current()->Server);
  }
  std::string RLibraryDir() const override { return config::RLibraryDir(current()->Server); }
  std::string LockboxCacheDir() const override { return config::LockboxCacheDir(current()->Server); }
};

class mountDirectories final : public directories {
 public:
  std::string AppDataDir() const override { return config::AppDataDir(current()->Mount); }
  std::string AppsDir() const override { return config::AppDir(current()->Mount); }
  std::string BookmarksDir() const override { return config::BookmarksDir(current()->Mount); }
  std::string JobsDir() const override { return config::JobDir(current()->Mount); }
  std::string OutputDir() const override { return config::OutputDir(current()->Mount); }
  std::string StowawayCacheDir() const override { return config::StowawayCacheDir(current()->Mount); }
  std::string PythonEnvironmentCacheDir() const override {
    return config::PythonEnvironmentCacheDir(current()->Mount);
  }
  std::string RLibraryDir() const override { return config::RLibraryDir(current()->Mount); }
  std::string LockboxCacheDir() const override { return config::LockboxCacheDir(current()->Mount); }
};

class kubernetesDirectories final : public directories {
 public:
  explicit kubernetesDirectories(std::shared_ptr<const RunnerDataDirConfig> rc) : rc_(std::move(rc)) {}
  std::string AppDataDir() const override { return under("app-data"); }
  std::string AppsDir() const override { return under("apps"); }
  std::string BookmarksDir() const override { return under("bookmarks"); }
  std::string JobsDir() const override { return under("jobs"); }
  std::string OutputDir() const override { return under("reports"); }
  std::string StowawayCacheDir() const override { return under("stowaway"); }
  std::string PythonEnvironmentCacheDir() const override { return under("python-environments"); }
  std::string RLibraryDir() const override { return under("R"); }
  std::string LockboxCacheDir() const override { return under("lockbox"); }

 private:
  std::string under(std::string_view element) const {
    return util::JoinPath(rc_ != nullptr ? rc_->GetDataDir() : std::string(), element);
  }
  std::shared_ptr<const RunnerDataDirConfig> rc_;
};

std::unique_ptr<apps::runas::PermissionsManager> permissions() {
  return apps::runas::NewPermissionsManager(*current());
}

}  // namespace

Directories KubernetesDirectories(std::shared_ptr<const RunnerDataDirConfig> rc) {
  return {std::make_shared<localDirectories>(), std::make_shared<kubernetesDirectories>(std::move(rc)),
          std::make_shared<mountDirectories>()};
}

Directories LocalDirectories() {
  auto local = std::make_shared<localDirectories>();
  return {local, local, std::make_shared<mountDirectories>()};
}

Directories LocalUnmountedDirectories() {
  auto local = std::make_shared<localDirectories>();
  return {local, local, local};
}

void DirectoriesHelper::Setup(const config::Configuration& cfg, std::shared_ptr<const RunnerDataDirConfig> rc) {
  if (cfg.IsOffHostExecution()) {
    directories_ = KubernetesDirectories(rc);
  } else if (cfg.Applications.UnmountedExecution) {
    directories_ = LocalUnmountedDirectories();
  } else {
    directories_ = LocalDirectories();
  }
  runnerConfig_ = std::move(rc);
}

launcher::MountSource newContentMountSourceFromSetting(const std::string& sourcePath, const RunnerDataDirConfig* rc) {
  std::string claim, nfsHost;
  if (rc != nullptr) {
    claim = rc->GetDataDirPVCName();
    nfsHost = rc->GetDataDirNFSHost();
  }
  if (!claim.empty()) return launcher::NewMountSourcePVC(claim, sourcePath);
  if (!nfsHost.empty()) return launcher::NewMountSourceNFS(nfsHost, sourcePath);
  return launcher::NewMountSourceHost(sourcePath);
}

void DirHelper::Setup(std::string hostDir, std::string containerDir, bool needsMount,
                      std::shared_ptr<const RunnerDataDirConfig> rc) {
  hostDir_ = std::move(hostDir);
  containerDir_ = std::move(containerDir);
  needsMount_ = needsMount;
  runnerConfig_ = std::move(rc);
  if (unmounted()) {
    containerDir_ = hostDir_;
    needsMount_ = false;
  }
}

launcher::Mount DirHelper::Mount() const {
  return launcher::NewMount(newContentMountSourceFromSetting(hostDir_, runnerConfig_.get()), containerDir_,
                            launcher::ManagerType::kApplication);
}

launcher::Mount DirHelper::MountReadOnly() const {
  return launcher::NewMountReadOnly(newContentMountSourceFromSetting(hostDir_, runnerConfig_.get()), containerDir_,
                                    launcher::ManagerType::kApplication);
}

void LocalDirHelper::Setup(std::string localDir, std::string hostDir, std::string containerDir, bool needsMount,
                           std::shared_ptr<const RunnerDataDirConfig> rc) {
  localDir_ = std::move(localDir);
  DirHelper::Setup(std::move(hostDir), std::move(containerDir), needsMount, std::move(rc));
}

Status BundleDirExists(CapabilitiesLogger& logger, const std::string& bundleDir) {
  auto exists = util::FileExists(bundleDir);
  if (!exists) {
    logger.Errorf("Unable to determine if target content directory %s exists: %s", bundleDir,
                  exists.error().Message());
    return Unexpected(errors::New("Cannot access target content directory"));
  }
  if (!*exists) {
    logger.Errorf("Unable to locate target content directory: %s", bundleDir);
    return Unexpected(errors::New("Target content directory does not exist"));
  }
  return Ok();
}

Status ManifestHelper::Setup(const std::string& contentDir) {
  auto m = manifest::ReadManifest(util::JoinPath(contentDir, "manifest.json"));
  if (!m) return Unexpected(m.error());
  manifest_ = std::move(*m);
  return Ok();
}

void WorkingDirHelper::Setup(const std::string& hostDir, const capabilities::Directories& dirs,
                             std::shared_ptr<const RunnerDataDirConfig> rc) {
  DirHelper::Setup(hostDir, dirs.Container->AppsDir(), true, std::move(rc));
}

void ContentWorkingDirHelper::Setup(const worker::appspec::AppSpec& spec, bool kubernetes,
                                    const capabilities::Directories& dirs,
                                    std::shared_ptr<const RunnerDataDirConfig> rc) {
  std::string host = kubernetes ? util::JoinPath(util::JoinPath(dirs.Host->AppsDir(), std::to_string(spec.Id)),
                                                 spec.BundleId.String())
                                : spec.AppDir;
  WorkingDirHelper::Setup(host, dirs, std::move(rc));
}

Status TempDirHelper::Setup(bool kubernetes, const mounts::Owners& owners, util::CloseScope& scope,
                            std::shared_ptr<const RunnerDataDirConfig> rc) {
  if (kubernetes) {
    DirHelper::Setup("/tmp", "/tmp", false, std::move(rc));
    return Ok();
  }
  auto dir = permissions()->CreateWorkspaceDirectory(owners);
  if (!dir) return Unexpected(dir.error());
  scope.AddDirectory(*dir);
  DirHelper::Setup(*dir, config::TempDir(current()->Mount), true, std::move(rc));
  return Ok();
}

Status HomeDirHelper::Setup(bool kubernetes, const mounts::Owners& owners, const TempDirHelper& fallback,
                            std::shared_ptr<const RunnerDataDirConfig> rc) {
  if (!kubernetes) {
    auto home = jobutil::GetUserHomeDir(owners.ProcessUser.Name);
    if (!home) return Unexpected(home.error());
    if (home->Exists && !home->Dir.empty()) {
      if (current()->Applications.HomeMounting) {
        DirHelper::Setup(home->Dir, "/home", true, std::move(rc));
      } else {
        DirHelper::Setup(home->Dir, home->Dir, false, std::move(rc));
      }
      return Ok();
    }
  }
  DirHelper::Setup(fallback.HostDir(), fallback.ContainerDir(), false, std::move(rc));
  return Ok();
}

Status JobDirHelper::Setup(int64_t contentId, const mounts::Owners& owners, const capabilities::Directories& dirs,
                           std::shared_ptr<const RunnerDataDirConfig> rc) {
  key_ = store::storetypes::JobKey(jobutil::CreateJobKey());
  if (project::EngineEdition()) return Ok();
  auto local = permissions()->CreateJobDirectory(contentId, key_.String(), owners);
  if (!local) return Unexpected(local.error());
  LocalDirHelper::Setup(*local, jobutil::GetJobDir(dirs.Host->JobsDir(), contentId, key_.String()),
                        dirs.Container->JobsDir(), true, std::move(rc));
  return Ok();
}

Status BookmarkDirHelper::Setup(const capabilities::Directories& dirs, const mounts::Owners& owners, int64_t contentId,
                                worker::apptypes::AppMode mode, std::shared_ptr<const RunnerDataDirConfig> rc) {
  if (!current()->Applications.BriscaBookmarking) return Ok();
  if (mode != apptypes::Brisca && mode != apptypes::XdmBrisca && mode != apptypes::ScrivelBrisca &&
      mode != apptypes::PythonBrisca) {
    return Ok();
  }
  auto ensured = permissions()->EnsureBookmarksDirectory(contentId, owners);
  if (!ensured) return Unexpected(ensured.error());
  DirHelper::Setup(util::JoinPath(dirs.Host->BookmarksDir(), std::to_string(contentId)),
                   dirs.Container->BookmarksDir(), true, std::move(rc));
  return Ok();
}

Status AppDataDirHelper::Setup(const config::Configuration& cfg, const std::string& contentGUID,
                               const mounts::Owners& owners, const capabilities::Directories& dirs,
                               std::shared_ptr<const RunnerDataDirConfig> rc) {
  if (!cfg.EarlyAccess.PersistentDataDirectories || contentGUID.empty()) return Ok();
  const std::string path = util::JoinPath(dirs.Local->AppDataDir(), contentGUID);
  // Missing parents get the same private mode; existing ones are left.
  for (size_t i = 1; i <= path.size(); i++) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Unexpected(
          Errorf("cannot create persistent data directory: %w", util::NewPathError("mkdir", prefix, errno)));
    }
  }
  int rcode;
  do {
    rcode = ::chown(path.c_str(), static_cast<uid_t>(owners.ProcessUser.Id), static_cast<gid_t>(owners.SharedGroup.Gid));
  } while (rcode != 0 && errno == EINTR);
  if (rcode != 0) {
    return Unexpected(Errorf("cannot set ownership of persistent data directory: %w",
                             util::NewPathError("chown", path, errno)));
  }
  DirHelper::Setup(path, dirs.Container->AppDataDir(), true, std::move(rc));
  return Ok();
}

void RuntimeDirsHelper::Setup(const std::string& halyardDir, const std::string& halyardExtDir,
                              const std::string& targetDir, bool containerProvided) {
  auto cfg = current();
  runtimeDir_ = halyardDir;
  pandoc1Dir_ = cfg->Applications.Pandoc1Dir;
  pandoc2Dir_ = cfg->Applications.Pandoc2Dir;
  pandoc211Dir_ = cfg->Applications.Pandoc211Dir;
  mounts_.clear();
  if (containerProvided) return;
  runtimeDir_ = targetDir;
  mounts_.push_back(launcher::NewMountHostReadOnly(halyardDir, targetDir, launcher::ManagerType::kApplication));
  if (halyardExtDir != "ext") {
    mounts_.push_back(launcher::NewMountHostReadOnly(util::JoinPath(halyardDir, halyardExtDir),
                                                     util::JoinPath(targetDir, "ext"),
                                                     launcher::ManagerType::kApplication));
  }
  for (std::string* dir : {&pandoc1Dir_, &pandoc2Dir_, &pandoc211Dir_}) {
    if (!halyardDir.empty() && dir->starts_with(halyardDir)) dir->replace(0, halyardDir.size(), targetDir);
  }
}

void RuntimeMaskingHelper::Setup(bool kubernetes) {
  mounts_.clear();
  auto cfg = current();
  if (kubernetes || cfg->Applications.UnmountedExecution) return;
  mounts_ = jobutil::GetHalyardMounts(*cfg);
}

}  // namespace halyard::job::capabilities
