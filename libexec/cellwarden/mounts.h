// The job's mount namespace: a private /proc and the bind mounts the server
// asks for (-M), read-only ones keeping the flags their source had.
#pragma once

#include <vector>

#include "libexec/cellwarden/common.h"

namespace cellwarden {

// Enters a new mount namespace and applies mounts in order, or dies.
void applyMounts(const std::vector<Mount>& mounts);

// Where the host has POSIX message queues mounted at /dev/mqueue, mounts
// the job's own (its IPC namespace's) there.
void freshMessageQueues();

}  // namespace cellwarden
