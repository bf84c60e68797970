// The runners' Config made from the launcher's and Kubernetes' sections of
// the settings: here rather than in the settings package, which sits below
// the jobs.
#pragma once

#include <memory>

#include "config/record_gen.h"
#include "job/runners/config.h"

namespace halyard::job::runners {

// The job runners' view of the off-host back ends' settings (a snapshot of
// the section).
std::shared_ptr<Config> NewRunnersConfig(const config::LauncherConfig& l);
std::shared_ptr<Config> NewRunnersConfig(const config::KubernetesConfig& k);

}  // namespace halyard::job::runners
