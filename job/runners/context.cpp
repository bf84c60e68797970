#include "job/runners/context.h"

#include "config/configuration.h"
#include "job/runners/native.h"

namespace halyard::job::runners {

namespace {

class nativeProcessRunnerFactory final : public ProcessRunnerFactory {
 public:
  std::shared_ptr<ProcessRunner> NewProcessRunner(std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                                  std::shared_ptr<store::Store> store,
                                                  std::shared_ptr<util::crypt::CA> ca,
                                                  std::shared_ptr<auth::passcache::PassGetter> passGetter) override {
    return NewNativeRunner(std::move(store), std::move(ca), std::move(passGetter), std::move(debugLogger));
  }
};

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

Result<std::shared_ptr<Context>> NewContext(const config::Configuration& cfg) {
  if (cfg.Launcher.Enabled) {
    return Unexpected(errors::New("running jobs through the job launcher is not available in this build"));
  }
  if (cfg.Kubernetes.Enabled) {
    return Unexpected(errors::New("running jobs on Kubernetes is not available in this build"));
  }
  auto c = std::make_shared<Context>();
  c->ProcessRunnerFactoryValue = cfg.Applications.UnmountedExecution ? NewUnmountedProcessRunnerFactory()
                                                                     : NewNativeProcessRunnerFactory();
  c->StopperValue = NewNativeStopper();
  c->ConfigValue = NewNativeRunnerConfig(cfg.Server.DataDir);
  // No launcher context: endpoints are native processes of this server.
  c->HostPorterFactoryValue = hostport::NewLocalHostPorterFactory(true);
  c->ServiceAccountManager = std::make_shared<launcher::StaticServiceAccountManager>("", std::vector<std::string>{},
                                                                                     false, false);
  return c;
}

}  // namespace halyard::job::runners
