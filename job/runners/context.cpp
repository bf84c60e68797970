/*
 * Turns the configuration into one filled Context, so that callers need not ask which back end is
 * in use. NewContext first refuses a configuration whose launcher or Kubernetes context was not
 * handed in, then makes two separate choices. The first sets the runner factory, the stopper and
 * the runner settings by who starts the jobs. The second sets the host-porters and service
 * accounts by where the jobs run, which differs when the launcher starts them on a cluster. The
 * small adapters ahead of it fit the launcher's settings and this host's two runners to the common
 * interfaces.
 */
#include "job/runners/context.h"

#include "config/configuration.h"
#include "job/runners/kubernetes.h"
#include "job/runners/launcher.h"
#include "kubernetes/context.h"
#include "job/runners/native.h"

namespace halyard::job::runners {

namespace {

// The runner settings of jobs through the launcher, from its section.
class launcherRunnerConfig final : public Config {
 public:
  explicit launcherRunnerConfig(const config::LauncherConfig& l) : l_(l) {}
  // Follows the section's flag alone: with neither plug-in flag set it still answers "Local".
  std::string Cluster() const override { return l_.Kubernetes ? "Kubernetes" : "Local"; }
  std::string GetDataDir() const override { return l_.DataDir; }
  std::string GetDataDirNFSHost() const override { return l_.DataDirNFSHost; }
  std::string GetDataDirPVCName() const override { return l_.DataDirPVCName; }
  std::map<std::string, std::string> InteractiveContentAnnotations() const override {
    // A map that was not set reads as no annotations, so callers need no case of their own for it.
    return l_.kubernetesInteractiveContentAnnotationsMap.value_or(std::map<std::string, std::string>{});
  }
  std::map<std::string, std::string> RenderedContentAnnotations() const override {
    return l_.kubernetesRenderedContentAnnotationsMap.value_or(std::map<std::string, std::string>{});
  }

 private:
  // A copy, so the settings stay as they were when the context was built, whatever becomes of the
  // configuration afterwards.
  config::LauncherConfig l_;
};

class nativeProcessRunnerFactory final : public ProcessRunnerFactory {
 public:
  std::shared_ptr<ProcessRunner> NewProcessRunner(std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                                  std::shared_ptr<store::Store> store,
                                                  std::shared_ptr<util::crypt::CA> ca,
                                                  std::shared_ptr<auth::passcache::PassGetter> passGetter) override {
    return NewNativeRunner(std::move(store), std::move(ca), std::move(passGetter), std::move(debugLogger));
  }
};

// Differs from the native factory in dropping the pass getter, which NewUnmountedRunner does not
// take.
class unmountedProcessRunnerFactory final : public ProcessRunnerFactory {
 public:
  std::shared_ptr<ProcessRunner> NewProcessRunner(std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                                  std::shared_ptr<store::Store> store,
                                                  std::shared_ptr<util::crypt::CA> ca,
                                                  std::shared_ptr<auth::passcache::PassGetter>) override {
    return NewUnmountedRunner(std::move(store), std::move(ca), std::move(debugLogger));
  }
};

}  // namespace

std::shared_ptr<Config> NewNativeRunnerConfig(std::string dataDir) {
  return std::make_shared<nativeRunnerConfig>(std::move(dataDir));
}

std::shared_ptr<ProcessRunnerFactory> NewNativeProcessRunnerFactory() {
  return std::make_shared<nativeProcessRunnerFactory>();
}

std::shared_ptr<ProcessRunnerFactory> NewUnmountedProcessRunnerFactory() {
  return std::make_shared<unmountedProcessRunnerFactory>();
}

Result<std::shared_ptr<Context>> NewContext(const config::Configuration& cfg,
                                            std::shared_ptr<const launcher::Context> lc,
                                            std::shared_ptr<const kubernetes::Context> k8s) {
  // The client is tested along with the context because the stopper below is built from it.
  if (cfg.Launcher.Enabled && (!lc || !lc->Client)) {
    return Unexpected(errors::New("running jobs through the job launcher needs a launcher context"));
  }
  const bool kubernetes = !cfg.Launcher.Enabled && cfg.Kubernetes.Enabled;
  // Tests the setting and not the flag above, since the second choice below reads k8s whenever
  // Kubernetes.Enabled is set and the launcher's own plug-in was not chosen.
  if (cfg.Kubernetes.Enabled && !k8s) {
    return Unexpected(errors::New("running jobs on Kubernetes needs a started Kubernetes context"));
  }
  auto c = std::make_shared<Context>();
  // The launcher is asked first, so it runs the jobs when both sections are enabled.
  if (cfg.Launcher.Enabled) {
    c->ProcessRunnerFactoryValue = NewLauncherProcessRunnerFactory(*lc);
    c->StopperValue = NewLauncherStopper(lc->Config, lc->Client);
    c->ConfigValue = std::make_shared<launcherRunnerConfig>(cfg.Launcher);
  } else if (kubernetes) {
    c->ProcessRunnerFactoryValue = NewKubernetesProcessRunnerFactory(k8s);
    c->StopperValue = NewKubernetesStopper(k8s);
    c->ConfigValue = NewKubernetesRunnerConfig(cfg.Kubernetes);
  } else {
    c->ProcessRunnerFactoryValue = cfg.Applications.UnmountedExecution ? NewUnmountedProcessRunnerFactory()
                                                                       : NewNativeProcessRunnerFactory();
    c->StopperValue = NewNativeStopper();
    c->ConfigValue = NewNativeRunnerConfig(cfg.Server.DataDir);
  }
  // With Launcher.Enabled but not Launcher.Kubernetes, and Kubernetes off, this falls to the last
  // branch: the launcher starts the jobs, yet their endpoints are local ones.
  if (cfg.Launcher.Enabled && cfg.Launcher.Kubernetes) {
    c->HostPorterFactoryValue = NewLauncherK8sHostPorterFactory(*lc);
    c->ServiceAccountManager = lc->ServiceAccountManager;
  } else if (cfg.Kubernetes.Enabled) {
    c->HostPorterFactoryValue = NewKubernetesHostPorterFactory(k8s);
    c->ServiceAccountManager = k8s->ServiceAccountManager;
  } else {
    // On this host, the local launcher's jobs included, the session helper
    // takes the payload key and reports its child's id on descriptor 3.
    c->HostPorterFactoryValue = hostport::NewLocalHostPorterFactory(cfg.IsOnHostExecution());
    c->ServiceAccountManager = std::make_shared<launcher::StaticServiceAccountManager>("", std::vector<std::string>{},
                                                                                       false, false);
  }
  return c;
}

}  // namespace halyard::job::runners
