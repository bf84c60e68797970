/*
 * Gives a span the is_public attribute at its start when its name is in a fixed set, and leaves
 * other spans untouched.
 */
#include "otel/visibility/visibility.h"

#include <vector>

namespace halyard::otel::visibility {

// Built on the first call and shared by later ones, so the returned reference stays valid while
// the program runs.
const std::set<std::string, std::less<>>& PublicSpans() {
  static const std::set<std::string, std::less<>> names = {
      "startup",
      "startup.configuration",
      "startup.otel.init",
      "startup.database",
      "startup.launcher",
      "startup.application.services",
      "schedule.render",
      "queue.item.enqueue",
      "queue.item.process",
      "worker.provision",
      "worker.process.startup",
      "worker.lifecycle",
      "worker.connection.await",
      "report.execute",
      "report.setup",
      "report.process.start",
      "launcher.job.start",
      "deploy.content.launch",
      "api.service.request.handle",
      "api.variant.render",
      "email.send",
  };
  return names;
}

// The match is exact and case-sensitive, and the name is looked at only here, at the start.
void PublicSpanProcessor::OnStart(const Context&, sdk::ReadWriteSpan& span) {
  if (!PublicSpans().contains(span.Name())) return;
  static const std::vector<api::KeyValue> mark = {api::BoolAttr("is_public", true)};
  span.SetAttributes(mark);
}

}  // namespace halyard::otel::visibility
