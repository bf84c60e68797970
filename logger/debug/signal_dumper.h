// The stack dumper: on user signal 1 it writes the stacks of all threads to
// a logger. At most one runs (the package's default dumper); while none
// runs the signal is ignored.
#pragma once

#include <memory>

#include "zqlog/logger.h"

namespace halyard::logger::debug {

// Stops a running dumper, then starts a new one for logger; dumps are written
// on the signal thread.
void StartSignalDumper(std::shared_ptr<zqlog::Logger> logger);

// Unsubscribes the running dumper and waits for a dump under way; nothing
// when none runs.
void StopSignalDumper();

}  // namespace halyard::logger::debug
