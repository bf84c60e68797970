// The trace side of the telemetry API: trace and span identifiers, the span
// context and the span a Context carries. This is the only span context: the
// context forms of the logger read the span put into a Context here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "otel/api/attribute.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::otel::api {

// A 16-byte trace identifier; all zeros is invalid.
struct TraceID {
  std::array<uint8_t, 16> bytes{};
  bool IsValid() const;
  // 32 lower-case hexadecimal digits.
  std::string String() const;
  friend bool operator==(const TraceID&, const TraceID&) = default;
};

// An 8-byte span identifier; all zeros is invalid.
struct SpanID {
  std::array<uint8_t, 8> bytes{};
  bool IsValid() const;
  // 16 lower-case hexadecimal digits.
  std::string String() const;
  friend bool operator==(const SpanID&, const SpanID&) = default;
};

// Exactly 32 hexadecimal digits of either case, not all zero; otherwise
// ErrInvalidTraceID.
[[nodiscard]] Result<TraceID> TraceIDFromHex(std::string_view hex);
// Exactly 16 hexadecimal digits, not all zero; otherwise ErrInvalidSpanID.
[[nodiscard]] Result<SpanID> SpanIDFromHex(std::string_view hex);

extern const Error ErrInvalidTraceID;  // "invalid trace id"
extern const Error ErrInvalidSpanID;   // "invalid span id"

inline constexpr uint8_t FlagsSampled = 0x01;

class SpanContext {
 public:
  SpanContext() = default;
  SpanContext(TraceID trace, SpanID span, uint8_t flags = 0, bool remote = false)
      : trace_(trace), span_(span), flags_(flags), remote_(remote) {}

  const TraceID& GetTraceID() const { return trace_; }
  const SpanID& GetSpanID() const { return span_; }
  uint8_t TraceFlags() const { return flags_; }
  bool IsSampled() const { return (flags_ & FlagsSampled) != 0; }
  bool IsRemote() const { return remote_; }
  // Both identifiers are valid.
  bool IsValid() const { return trace_.IsValid() && span_.IsValid(); }

 private:
  TraceID trace_;
  SpanID span_;
  uint8_t flags_ = 0;
  bool remote_ = false;
};

// The outcome a span reports; Unset until someone says otherwise.
enum class StatusCode { Unset, Error, Ok };

// One unit of traced work. Spans of a tracer that records nothing accept
// every call and keep nothing; recording spans come from a real pipeline.
// Calls after End are ignored by every implementation.
class Span {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  virtual ~Span() = default;
  virtual SpanContext GetSpanContext() const = 0;
  virtual bool IsRecording() const = 0;
  // Ends the span now.
  virtual void End() = 0;
  // Ends the span at the given time (for work timed before the span existed).
  virtual void EndAt(TimePoint) { End(); }
  // Adds attributes; a key already set takes the new value.
  virtual void SetAttributes(std::span<const KeyValue>) {}
  // Sets the status; a description is kept only with StatusCode::Error.
  virtual void SetStatus(StatusCode, std::string_view /*description*/ = {}) {}
  // Records err as an exception event; the status stays as it is.
  virtual void RecordError(const Error&) {}
  // Records a named event at the present time.
  virtual void AddEvent(std::string_view /*name*/) {}
};

// A span that records nothing and only carries its context.
std::shared_ptr<Span> NewNonRecordingSpan(SpanContext sc);

// A child of ctx carrying span (and its context, for the logger).
Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span);
// A child of ctx carrying a non-recording span of sc.
Context ContextWithSpanContext(const Context& ctx, SpanContext sc);
// The span ctx carries; a context without one gives a non-recording span
// with an invalid context.
std::shared_ptr<Span> SpanFromContext(const Context& ctx);
// SpanFromContext(ctx)->GetSpanContext(), without making a span when ctx
// carries none (the logger asks on every context form).
SpanContext SpanContextFromContext(const Context& ctx);

}  // namespace halyard::otel::api
