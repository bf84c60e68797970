// Builds a bundle into a content image: the buildpack lifecycle's creator
// runs off host as one job in the build image, on top of the chosen
// environment's image, and pushes the result to the content repository.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/runas/owners.h"
#include "builders/builders.h"
#include "job/capabilities/directories.h"
#include "job/runners/context.h"
#include "launcher/job.h"
#include "util/crypt/session_tls.h"
#include "zqlog/logger.h"

namespace halyard::util::crypt {
class CA;
}
namespace halyard::zqlog {
class DebugLogger;
}

namespace halyard::builders::buildpacks {

inline constexpr std::string_view kLifecycleCreator = "/cnb/lifecycle/creator";
inline constexpr std::string_view kPlatformEnvMountPath = "/platform/env";

struct BuilderDeps {
  std::shared_ptr<zqlog::Logger> serviceLgr;
  std::shared_ptr<zqlog::DebugLogger> debugLgr;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<util::crypt::CA> ca;
  std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider;
  std::shared_ptr<apps::runas::OwnersService> ownersService;
  std::shared_ptr<job::runners::Context> runnerCtx;
};

std::shared_ptr<Builder> NewBuilder(BuilderDeps deps);

// The package caches the job mounts: uv's with a Python installation,
// Lockbox's with an R one.
struct CacheHelper {
  void Setup(const job::capabilities::Directories& dirs,
             std::shared_ptr<const job::capabilities::RunnerDataDirConfig> rc,
             const cruntime::CompatibleEnvironment& compatible);
  job::capabilities::DirHelper UV;
  job::capabilities::DirHelper Lockbox;
};

// The registry credentials text, passed on unread; nothing for no path.
class RegistryAuthHelper {
 public:
  [[nodiscard]] Status Setup(const std::string& path);
  const std::string& Credentials() const { return credentials_; }

 private:
  std::string credentials_;
};

// Where the runtime tools are inside the build job: the build image's own,
// or the host's R, python and scripts (and a renamed ext) mounted below
// the target directory.
class RuntimeDirsHelper {
 public:
  [[nodiscard]] Status Setup(const std::string& runtimeRoot, const std::string& extDir, const std::string& targetDir,
                             bool containerProvided);
  const std::vector<launcher::Mount>& Mounts() const { return mounts_; }
  const std::string& RuntimeDir() const { return runtimeDir_; }
  bool UseMountedRuntime() const { return useMountedRuntime_; }

 private:
  std::vector<launcher::Mount> mounts_;
  std::string runtimeDir_;
  bool useMountedRuntime_ = false;
};

// Git credentials as one 0600 file per variable in a directory made for
// this job alone, mounted read-only; nothing without values.
class PlatformEnvHelper : public job::capabilities::DirHelper {
 public:
  // localDir is where this server makes the directory, hostDir where the
  // job's mount finds it. The directory must not exist yet; on a failure
  // it is removed again before the error returns.
  [[nodiscard]] Status Setup(const std::map<std::string, std::string>& values, const std::string& localDir,
                             const std::string& hostDir,
                             std::shared_ptr<const job::capabilities::RunnerDataDirConfig> rc,
                             const job::mounts::Owners& owners);
  // Removes the directory with what it holds, once one was made.
  [[nodiscard]] Status Cleanup();

 private:
  std::string madeDir_;
};

// image with its leading external registry text replaced by the internal
// one; unchanged when the two are equal or the image is elsewhere.
std::string InternalImage(const std::string& image, const std::string& internal, const std::string& external);

}  // namespace halyard::builders::buildpacks
