// The engine runner's build manager: the engine serves a directory as it
// is and never restores packages, so every build is refused.
#pragma once

#include <memory>

#include "builders/builders.h"

namespace halyard::builders {

extern const Error ErrRebuildingNotSupported;  // "rebuilding not supported"

// Every operation fails with ErrRebuildingNotSupported except Buildable,
// which answers false, so shared code never attempts a build.
std::shared_ptr<BuildManager> NewErringBuildManager();

}  // namespace halyard::builders
