// Signalling local job processes by their identifiers. Identifiers read from
// job rows may outlive their processes (the server restarted, the pid was
// reused), so the stoppers signal only processes that descend from this
// server.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "util/channel.h"
#include "util/errors.h"

namespace halyard::job {

// Sends sig to pid; the failure of kill(2) is returned ("os: process already
// finished" when there is no such process).
[[nodiscard]] Status SignalPid(int64_t pid, int sig);

// Whether pid is a live process whose chain of parents reaches ancestor.
bool descendsFrom(int64_t pid, int64_t ancestor);

// Reads the 8-byte big-endian process id from source and sends it on pidc,
// or the read error on errc; both have room for one value.
void CommunicatePID(int source, util::Channel<int64_t>& pidc, util::Channel<Error>& errc);

}  // namespace halyard::job
