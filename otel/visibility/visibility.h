// The marker of public spans: spans whose names customers may see get the
// attribute "is_public" true when they start, and the local collector lets
// only those leave for outside endpoints.
#pragma once

#include <set>
#include <string>

#include "otel/sdk/tracer_provider.h"

namespace halyard::otel::visibility {

// The names of the public spans.
const std::set<std::string, std::less<>>& PublicSpans();

// Holds no state; every operation but OnStart does nothing and succeeds.
class PublicSpanProcessor final : public sdk::SpanProcessor {
 public:
  void OnStart(const Context& parent, sdk::ReadWriteSpan& span) override;
  void OnEnd(const std::shared_ptr<const sdk::SpanData>&) override {}
  Status ForceFlush(const Context&) override { return Ok(); }
  Status Shutdown(const Context&) override { return Ok(); }
};

}  // namespace halyard::otel::visibility
