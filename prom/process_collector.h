// The standard process_* series of the own process, read from /proc/self
// at each scrape (CPU time, memory, descriptors, start time).
#pragma once

#include <memory>

#include "prom/registry.h"

namespace halyard::prom {

// A collector of process_cpu_seconds_total, process_open_fds,
// process_max_fds, process_virtual_memory_bytes,
// process_virtual_memory_max_bytes, process_resident_memory_bytes and
// process_start_time_seconds. A figure that cannot be read is left out.
std::shared_ptr<Collector> NewProcessCollector();

}  // namespace halyard::prom
