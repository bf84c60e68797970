// The tracer service: the process-wide tracer provider exporting to the
// local collector, the W3C propagators, and the trace-context operations
// every subsystem uses (spans around work, trace context carried in the
// text maps of queued work). The operations work, recording nothing, while
// no provider is installed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "otel/api/tracer.h"
#include "otel/userenrich/enricher.h"
#include "util/context.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::otel::tracer {

class Service {
 public:
  virtual ~Service() = default;
  // Passed to the user-enriching exporter; ignored without one.
  virtual void SetContentOwnerLookup(userenrich::ContentOwnerLookupFunc f) = 0;
  virtual void SetUserLookup(userenrich::UserLookupFunc f) = 0;
  // Flushes and shuts the provider down.
  [[nodiscard]] virtual Status Shutdown(const Context& ctx) = 0;
};

struct Options {
  // The local collector's receiver, "http://HOST:PORT".
  std::string CollectorEndpoint;
  std::string NodeName;
  bool PublicTracesOnly = true;
  bool UserEnrichment = false;
};

// Builds the provider (always sampled, a batch processor over the OTLP span
// exporter, the public-span marker when asked) and installs it with the
// propagators process-wide. Errors: the resource merge.
[[nodiscard]] Result<std::unique_ptr<Service>> New(const Context& ctx, std::shared_ptr<zqlog::Logger> logger,
                                                   const Options& o);

// Every operation does nothing and succeeds.
std::unique_ptr<Service> NewNoopService();

// Runs f in a new span of tracer; an error f returns is recorded on the
// span, which then has the error status with its message. Returns f's
// result unchanged.
[[nodiscard]] Status WithSpanFromTracer(const Context& ctx, api::Tracer& tracer, std::string_view name,
                                        const std::function<Status(const Context&, api::Span&)>& f,
                                        const api::SpanStartOptions& options = {});

// Writes "traceparent" (and "baggage" when there is some) of ctx into m.
void InjectTraceContextIntoMap(const Context& ctx, std::map<std::string, std::string>& m);

// A background context carrying the trace context and baggage m holds.
Context ExtractTraceContextFromMap(const std::map<std::string, std::string>& m);

}  // namespace halyard::otel::tracer
