// The search for the execution environment that best fits what a bundle
// needs, and the texts that describe a miss.
#pragma once

#include <string>
#include <vector>

#include "cruntime/environments.h"
#include "job/jogger/listening_logger.h"

namespace halyard::cruntime {

// "a", "a and b", "a, b, and c".
std::string commaAnd(const std::vector<std::string>& parts);

struct interpreterVersions {
  versioning::Version RVersion, PythonVersion, ScrivelVersion, TensorFlowVersion;
};

// Below zero: a comes first; above zero: b does.
int64_t targetVersionPairCmp(const interpreterVersions& target, const interpreterVersions& a,
                             const interpreterVersions& b);

// Best first against the requirements' versions; ties by full name.
void sortCompatible(const EnvironmentRequirements& req, std::vector<CompatibleEnvironment>& compatible);

std::vector<CompatibleEnvironment> findAllCompatible(const std::vector<EnvironmentPtr>& all,
                                                     const EnvironmentRequirements& req);

// The best fitting environment the owner may use. An owner filter that
// leaves nothing fails with ErrPermissionDeniedContentOwner.
[[nodiscard]] Result<CompatibleEnvironment> FindCompatible(job::jogger::SimpleLogger& log,
                                                           const Environments& environments,
                                                           const store::UserRecord& owner,
                                                           EnvironmentRequirements req);

}  // namespace halyard::cruntime
