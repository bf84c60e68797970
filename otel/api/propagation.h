// W3C Trace Context and Baggage propagation: the "traceparent" field that
// carries a span context, and the "baggage" field, across processes and
// queued work. Work started from an extracted context continues the trace
// of whoever injected it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "otel/api/trace.h"
#include "util/context.h"

namespace halyard::otel::api {

inline constexpr std::string_view kTraceParentField = "traceparent";

// Where propagated fields are read and written (request headers, the text
// map of a work item).
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  virtual std::optional<std::string> Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string value) = 0;
};

// A carrier over a map of text; keys as given, case and all.
class MapCarrier final : public TextMapCarrier {
 public:
  explicit MapCarrier(std::map<std::string, std::string>& m) : m_(m) {}
  std::optional<std::string> Get(std::string_view key) const override;
  void Set(std::string_view key, std::string value) override;

 private:
  std::map<std::string, std::string>& m_;
};

// "00-<trace id>-<span id>-<flags>" in lower-case hexadecimal.
std::string FormatTraceParent(const SpanContext& sc);
// The remote span context of a traceparent value. Refuses (nullopt) the
// version "ff", upper-case digits, all-zero identifiers, a version-00 value
// that is not exactly 55 characters and a later version whose 56th character
// is not "-".
std::optional<SpanContext> ParseTraceParent(std::string_view value);

// Writes the span context ctx carries (when valid) and its baggage (when
// not empty) into carrier.
void InjectTraceContext(const Context& ctx, TextMapCarrier& carrier);
// ctx with the span context found in carrier as its remote parent and the
// baggage found there; an absent or invalid field leaves that part of ctx.
Context ExtractTraceContext(const Context& ctx, const TextMapCarrier& carrier);

}  // namespace halyard::otel::api
