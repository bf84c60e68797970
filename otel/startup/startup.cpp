/*
 * Replays finished phases as spans: the span over "total" is started first so that its context can
 * parent the others, and is ended last, with the start and end times taken from the records
 * instead of the clock.
 */
#include "otel/startup/startup.h"

#include "otel/api/tracer.h"

namespace halyard::otel::startup {

void RecordStartupSpans(const Context& ctx, const PhaseRecords& phases) {
  auto tracer = api::GetTracer("halyard/startup");
  Context parent = ctx;
  std::shared_ptr<api::Span> total;
  std::chrono::system_clock::time_point totalEnd;
  if (auto it = phases.find("total"); it != phases.end()) {
    api::SpanStartOptions o;
    o.startTime = it->second.Start;
    auto [c, s] = tracer->Start(ctx, "startup", o);
    parent = c;
    total = s;
    // The duration is cast to the system clock's own tick; t0 with 3 s gives t0 + 3 s.
    totalEnd = it->second.Start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       it->second.Duration.chrono());
  }
  for (const auto& [name, rec] : phases) {
    if (name == "total") continue;
    api::SpanStartOptions o;
    o.startTime = rec.Start;
    o.attributes.push_back(api::StringAttr("startup.phase", name));
    auto [c, s] = tracer->Start(parent, "startup." + name, o);
    s->EndAt(rec.Start + std::chrono::duration_cast<std::chrono::system_clock::duration>(rec.Duration.chrono()));
  }
  if (total) total->EndAt(totalEnd);
}

}  // namespace halyard::otel::startup
