// The trace span a request runs in, carried by its Context so that log lines
// can name the trace and span they belong to.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "util/context.h"

namespace halyard {

struct SpanContext {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  bool sampled = false;

  // Both identifiers are non-zero.
  bool IsValid() const;
  // 32 lower-case hexadecimal digits.
  std::string TraceIDHex() const;
  // 16 lower-case hexadecimal digits.
  std::string SpanIDHex() const;
};

// A child of ctx carrying span.
Context ContextWithSpan(const Context& ctx, SpanContext span);
// The span ctx carries, or an invalid (all-zero) one.
SpanContext SpanContextFromContext(const Context& ctx);

}  // namespace halyard
