// Jobs through the job launcher: the runner that submits each job, waits
// for it while the launcher streams its output and stops it with the
// launcher's control operations; its factory, the stopper of recorded
// launcher jobs and the host-porter of its Kubernetes plug-in.
#pragma once

#include <memory>

#include "job/hostport/hostport.h"
#include "job/runners/runner.h"
#include "job/stopper.h"
#include "launcher/client.h"
#include "launcher/context.h"

namespace halyard::job::runners {

std::shared_ptr<ProcessRunner> NewLauncherRunner(std::shared_ptr<store::Store> store,
                                                 std::shared_ptr<util::crypt::CA> ca, launcher::Config launcherConfig,
                                                 std::shared_ptr<launcher::Client> launcherClient);

std::shared_ptr<ProcessRunnerFactory> NewLauncherProcessRunnerFactory(const launcher::Context& lc);

// Stops a recorded job by its launcher id (Cancel, then Kill); a job the
// launcher does not know counts as stopped.
std::shared_ptr<Stopper> NewLauncherStopper(launcher::Config cfg, std::shared_ptr<launcher::Client> client);

// Endpoints of jobs the launcher runs on its Kubernetes plug-in: the fixed
// in-pod address to listen on, the published service to dial.
std::shared_ptr<hostport::HostPorterFactory> NewLauncherK8sHostPorterFactory(const launcher::Context& lc);

}  // namespace halyard::job::runners
