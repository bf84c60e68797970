// The engine's mount list: its processes run on the host's own paths, so
// there is nothing to mount and every path resolves to itself.
#pragma once

#include <memory>

#include "job/mounts/mounts.h"

namespace halyard::engine {

// Add answers its second path and records nothing; MountSupported is false.
std::unique_ptr<job::mounts::MountManager> NewNullMounts();

}  // namespace halyard::engine
