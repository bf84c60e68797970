// The one object through which the server reaches the back end that runs
// its jobs: runners, host-porters of job endpoints, the stopper of recorded
// jobs, the runner settings and the Kubernetes service accounts. Built once
// at start; its members are not chosen again on reload.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "job/hostport/hostport.h"
#include "job/runners/config.h"
#include "job/runners/runner.h"
#include "job/stopper.h"
#include "launcher/context.h"
#include "launcher/service_accounts.h"
#include "util/errors.h"

namespace halyard::config {
class Configuration;
}
namespace halyard::kubernetes {
class Context;
}

namespace halyard::job::runners {

// The settings of jobs on this host: cluster "Local" and the data directory.
class nativeRunnerConfig final : public Config {
 public:
  explicit nativeRunnerConfig(std::string dataDir) : dataDir_(std::move(dataDir)) {}
  std::string Cluster() const override { return "Local"; }
  std::string GetDataDir() const override { return dataDir_; }
  std::string GetDataDirNFSHost() const override { return ""; }
  std::string GetDataDirPVCName() const override { return ""; }
  std::map<std::string, std::string> InteractiveContentAnnotations() const override { return {}; }
  std::map<std::string, std::string> RenderedContentAnnotations() const override { return {}; }

 private:
  std::string dataDir_;
};

std::shared_ptr<Config> NewNativeRunnerConfig(std::string dataDir);
std::shared_ptr<ProcessRunnerFactory> NewNativeProcessRunnerFactory();
std::shared_ptr<ProcessRunnerFactory> NewUnmountedProcessRunnerFactory();

class Context final : public hostport::HostPorterFactory, public Stopper {
 public:
  std::shared_ptr<ProcessRunnerFactory> ProcessRunnerFactoryValue;
  std::shared_ptr<hostport::HostPorterFactory> HostPorterFactoryValue;
  std::shared_ptr<Stopper> StopperValue;
  std::shared_ptr<runners::Config> ConfigValue;
  std::shared_ptr<launcher::ServiceAccountManager> ServiceAccountManager;

  bool Kubernetes() const override { return HostPorterFactoryValue->Kubernetes(); }
  bool Native() const override { return HostPorterFactoryValue->Native(); }
  std::shared_ptr<hostport::HostPorter> NewHostPorter(std::string_view listenHost, int listenPort,
                                                      const std::shared_ptr<util::LocalPortFinder>& finder) override {
    return HostPorterFactoryValue->NewHostPorter(listenHost, listenPort, finder);
  }
  std::shared_ptr<ProcessRunner> NewProcessRunner(std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                                  std::shared_ptr<store::Store> store,
                                                  std::shared_ptr<util::crypt::CA> ca,
                                                  std::shared_ptr<auth::passcache::PassGetter> passGetter) const {
    return ProcessRunnerFactoryValue->NewProcessRunner(std::move(debugLogger), std::move(store), std::move(ca),
                                                       std::move(passGetter));
  }
  [[nodiscard]] Status Stop(const zqlog::DebugLogger& debugLogger, const store::JobRecord& record) override {
    return StopperValue->Stop(debugLogger, record);
  }
  const runners::Config& Config() const { return *ConfigValue; }
};

// The members for the configured back end: with Launcher.Enabled, those of
// the launcher context lc (which must then be given); else with
// Kubernetes.Enabled, those of the started Kubernetes context k8s (which
// must then be given); else this host's. With Launcher.Kubernetes too,
// the launcher's Kubernetes plug-in runs the jobs, and the host-porters and
// service accounts are those of the launcher's cluster.
[[nodiscard]] Result<std::shared_ptr<Context>> NewContext(const config::Configuration& cfg,
                                                          std::shared_ptr<const launcher::Context> lc = nullptr,
                                                          std::shared_ptr<const kubernetes::Context> k8s = nullptr);

}  // namespace halyard::job::runners
