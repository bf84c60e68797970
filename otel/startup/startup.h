// The start-up phases of the server, timed by the entry point and written
// as trace spans once start-up is over.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "util/context.h"
#include "util/value.h"

namespace halyard::otel::startup {

struct PhaseRecord {
  std::chrono::system_clock::time_point Start;
  halyard::Duration Duration;
};

// Phase name to its record; "total" spans the whole start-up.
using PhaseRecords = std::map<std::string, PhaseRecord>;

// Writes the phases through the tracer "halyard/startup": a span "startup"
// over "total" as the parent of one span "startup.<phase>" (attribute
// "startup.phase") per other record, each at its recorded times. Without a
// "total" the phase spans are children of ctx. Records nothing while no
// tracer provider is installed.
void RecordStartupSpans(const Context& ctx, const PhaseRecords& phases);

}  // namespace halyard::otel::startup
