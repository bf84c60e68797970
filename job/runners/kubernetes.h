// Jobs run directly on Kubernetes: the runner that creates each job's Job and
// Service, feeds the pod its input, follows its log and signals it; its
// factory, the stopper of recorded jobs and the host-porters of job
// endpoints, all over the one started Kubernetes context.
#pragma once

#include <memory>

#include "job/hostport/hostport.h"
#include "job/runners/config.h"
#include "job/runners/runner.h"
#include "job/stopper.h"

namespace halyard::config {
struct KubernetesConfig;
}
namespace halyard::kubernetes {
class Context;
}

namespace halyard::job::runners {

std::shared_ptr<ProcessRunner> NewKubernetesRunner(std::shared_ptr<store::Store> store, std::shared_ptr<util::crypt::CA> ca,
                                                   std::shared_ptr<const kubernetes::Context> k8s);

std::shared_ptr<ProcessRunnerFactory> NewKubernetesProcessRunnerFactory(std::shared_ptr<const kubernetes::Context> k8s);

// Stops a recorded job by deleting its Kubernetes Job (its pod and Service
// go with it): a SIGKILL sent inside the container to its process 1 would
// be ignored. A Job the cluster no longer has counts as stopped; "cannot
// stop kubernetes job without remote id".
std::shared_ptr<Stopper> NewKubernetesStopper(std::shared_ptr<const kubernetes::Context> k8s);

// Endpoints of Kubernetes jobs: the listen address as given, the dial
// address from the job's Service once it has a ready endpoint.
std::shared_ptr<hostport::HostPorterFactory> NewKubernetesHostPorterFactory(std::shared_ptr<const kubernetes::Context> k8s);

// The runner settings of the Kubernetes section: cluster "Kubernetes".
std::shared_ptr<Config> NewKubernetesRunnerConfig(const config::KubernetesConfig& section);

}  // namespace halyard::job::runners
