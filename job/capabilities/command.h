// How a job is started and with which runtime: its listening addresses, the
// command line behind the in-session helper with its sealed payload, the
// execution environment, the runtime installations and their caches.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cruntime/environment.h"
#include "cruntime/environments.h"
#include "job/capabilities/directories.h"
#include "job/capabilities/environment.h"
#include "job/hostport/hostport.h"
#include "job/session/command.h"
#include "job/session/payload.h"
#include "launcher/job.h"
#include "manifest/manifest.h"
#include "store/null_types.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/ports.h"
#include "versioning/installation.h"
#include "worker/appspec/breadcrumbs.h"

namespace halyard::keysmith::crypt {
class Decrypter;
}

namespace halyard::job::capabilities {

// A listening address, and the ports a pod publishes for it.
class HostPorterHelper : public session::ListenHostPorter {
 public:
  [[nodiscard]] Status Setup(hostport::HostPorterFactory& factory, const std::shared_ptr<util::LocalPortFinder>& finder,
                             const std::string& nodeHost, int nodePort);
  const std::shared_ptr<hostport::HostPorter>& HostPorter() const { return hostPorter_; }
  const std::string& ListenHost() const { return listenHost_; }
  int ListenPort() const { return listenPort_; }
  const std::vector<launcher::ExposedPort>& ExposedPorts() const { return exposedPorts_; }
  Result<std::pair<std::string, int>> ListenHostPort() const override {
    return std::pair<std::string, int>{listenHost_, listenPort_};
  }

 private:
  std::shared_ptr<hostport::HostPorter> hostPorter_;
  std::string listenHost_;
  int listenPort_ = 0;
  std::vector<launcher::ExposedPort> exposedPorts_;
};

// The content's own server: loopback only when the TLS proxy faces the
// network.
class ServerHelper : public HostPorterHelper {
 public:
  [[nodiscard]] Status Setup(hostport::HostPorterFactory& factory, bool proxyEnabled,
                             const std::shared_ptr<util::LocalPortFinder>& finder);
};

class SessionHelper : public HostPorterHelper {
 public:
  [[nodiscard]] Status Setup(hostport::HostPorterFactory& factory, const std::shared_ptr<util::LocalPortFinder>& finder);
  // The helper reports the child's process id on descriptor 3.
  bool WritesPIDs() const { return writesPIDs_; }
  // The helper reads its payload key from standard input: in a cluster no
  // descriptor of ours reaches it.
  bool KeyOnStdin() const { return keyOnStdin_; }

 private:
  bool writesPIDs_ = false;
  bool keyOnStdin_ = false;
};

class ProxyHelper : public HostPorterHelper {
 public:
  [[nodiscard]] Status Setup(hostport::HostPorterFactory& factory, const std::shared_ptr<util::LocalPortFinder>& finder);
};

struct CommandSetupInput {
  const Context* ctx = nullptr;
  CapabilitiesLogger* logger = nullptr;
  worker::appspec::Breadcrumbs breadcrumbs;
  worker::appspec::WarningMessages warnings;
  const session::ListenHostPorter* sessionHostPorter = nullptr;
  bool sessionWritesPIDs = false;
  bool sessionKeyOnStdin = false;
  const session::ProxyConfigurator* proxy = nullptr;
  const session::Encrypter* encrypter = nullptr;
  std::string jobMountedDir;
  std::string runtimeTargetDir;
  // The content's own variables, sealed with the server key.
  std::string environmentJSON;
  std::vector<std::string> prohibitedEnvironment;
  EnvironmentValues initialEnvironment;
  std::string supervisor;
  std::string commandStdin;
  std::vector<std::string> command;
};

// The whole command line (locale wrapper, in-session helper, supervisor,
// program) and the payload that becomes the job's standard input. Only
// sealed values enter the payload; the command line carries none.
class CommandHelper {
 public:
  [[nodiscard]] Status Setup(const CommandSetupInput& in);
  const std::vector<std::string>& Args() const { return args_; }
  const std::string& Encoded() const { return encoded_; }

 private:
  std::vector<std::string> args_;
  std::string encoded_;
};

// The execution environment a job runs in; empty names read as "Local".
class ClusterHelper {
 public:
  [[nodiscard]] Status Setup(CapabilitiesLogger& logger, const cruntime::Environments& environments,
                             std::string launcherCluster, std::string contentCluster, std::string environmentId);
  const cruntime::EnvironmentPtr& Environment() const { return environment_; }

 private:
  cruntime::EnvironmentPtr environment_;
};

class InstallationHelper {
 public:
  const versioning::InstallationPtr& Installation() const { return installation_; }
  std::optional<versioning::Version> Version() const {
    if (installation_ == nullptr) return std::nullopt;
    return installation_->Version();
  }

 protected:
  versioning::InstallationPtr installation_;
};

class RHelper : public InstallationHelper {
 public:
  [[nodiscard]] Status Setup(CapabilitiesLogger& logger, const cruntime::Environment& env,
                             const manifest::Manifest* manifest, const std::string& requestedVersion,
                             const capabilities::Directories& dirs, const store::NullBool& managed,
                             std::shared_ptr<const RunnerDataDirConfig> rc);
  DirHelper Cache;
  DirHelper Library;
  const EnvironmentValues& Values() const { return values_; }

 private:
  EnvironmentValues values_;
};
using ConditionalRHelper = RHelper;

class PythonHelper : public InstallationHelper {
 public:
  [[nodiscard]] Status Setup(CapabilitiesLogger& logger, const cruntime::Environment& env,
                             const manifest::Manifest& manifest, const std::string& requestedVersion,
                             const capabilities::Directories& dirs, const store::NullBool& managed,
                             std::shared_ptr<const RunnerDataDirConfig> rc);
  const std::string& EntryPoint() const { return entryPoint_; }
  DirHelper Cache;

 private:
  std::string entryPoint_;
};

// Python where a document may use it: nothing without a requested version.
class ConditionalPythonHelper : public InstallationHelper {
 public:
  [[nodiscard]] Status Setup(CapabilitiesLogger& logger, const cruntime::Environment& env,
                             const manifest::Manifest& manifest, const std::string& requestedVersion,
                             const capabilities::Directories& dirs, const store::NullBool& managed,
                             std::shared_ptr<const RunnerDataDirConfig> rc);
  DirHelper Cache;
};

class ScrivelHelper : public InstallationHelper {
 public:
  [[nodiscard]] Status Setup(CapabilitiesLogger& logger, const cruntime::Environment& env,
                             const manifest::Manifest* manifest, const std::string& requestedVersion,
                             const capabilities::Directories& dirs);
  const EnvironmentValues& Values() const { return values_; }

 private:
  EnvironmentValues values_;
};

class TensorFlowHelper : public InstallationHelper {
 public:
  [[nodiscard]] Status Setup(CapabilitiesLogger& logger, const cruntime::Environment& env);
};

// The package manager names handed to restore and run scripts; an unknown
// management setting asks for a rebuild.
class EnvironmentManagerRHelper {
 public:
  [[nodiscard]] Status Setup(const store::NullBool& managed);
  const std::string& Manager() const { return manager_; }

 private:
  std::string manager_;
};

class EnvironmentManagerPythonHelper {
 public:
  [[nodiscard]] Status Setup(const store::NullBool& managed);
  const std::string& Manager() const { return manager_; }

 private:
  std::string manager_;
};

// Content in its own image names its runtimes itself.
class DirectRHelper : public InstallationHelper {
 public:
  [[nodiscard]] Status Setup(const std::string& version, const std::string& executable);
  const EnvironmentValues& Values() const { return values_; }

 private:
  EnvironmentValues values_;
};

class DirectPythonHelper : public InstallationHelper {
 public:
  [[nodiscard]] Status Setup(const std::string& version, const std::string& executable);
};

class DirectClusterHelper {
 public:
  [[nodiscard]] Status Setup(const std::string& cluster, const std::string& image);
  const std::string& Cluster() const { return cluster_; }
  const std::string& Image() const { return image_; }
  const std::string& Cache() const { return cache_; }

 private:
  std::string cluster_, image_, cache_;
};

// The browser transports the content's client must not use, as JSON.
class ProtocolHelper {
 public:
  [[nodiscard]] Status Setup();
  const std::string& DisabledJSON() const { return disabledJSON_; }

 private:
  std::string disabledJSON_;
};

struct StandardInputDCFHelper {
  std::string encoded;
};
struct StandardInputJSONHelper {
  std::string encoded;
};
struct TargetBundleHelper {};

}  // namespace halyard::job::capabilities
