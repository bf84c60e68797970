// The job's own /tmp, /var/tmp and /dev/shm, and the notice that they are
// full. Used by the namespace's init before the account change.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "libexec/cellwarden/common.h"

namespace cellwarden {

// Gives the job fresh /tmp, /var/tmp and /dev/shm holding at most size bytes
// together, with what the program needs of the host's ones carried over.
// Must run in the job's own mount namespace.
void privateTemporaryFolders(const std::vector<Mount>& mounts, const std::map<std::string, std::string>& env,
                             const std::string& workDir, const std::string& program, uint64_t size);

// Whether privateTemporaryFolders made a space to watch.
bool TempWatched();
// Says once, on standard error (the job's log), that the space is full.
void noticeFullTemp();

}  // namespace cellwarden
