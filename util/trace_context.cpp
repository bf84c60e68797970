/*
 * Keeps a request's span in its Context under a key private to this file, so ContextWithSpan and
 * SpanContextFromContext are the way in and out, and checks or prints its identifiers.
 */
#include "util/trace_context.h"

#include <algorithm>
#include <string_view>

#include "util/encoding.h"

namespace halyard {

namespace {

const ContextKey<SpanContext> kSpanKey;

template <size_t N>
std::string hexOf(const std::array<uint8_t, N>& a) {
  // The view is given its length, so zero bytes inside an identifier are encoded too.
  return util::HexEncode(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}

template <size_t N>
bool nonZero(const std::array<uint8_t, N>& a) {
  return std::any_of(a.begin(), a.end(), [](uint8_t b) { return b != 0; });
}

}  // namespace

bool SpanContext::IsValid() const { return nonZero(trace_id) && nonZero(span_id); }
std::string SpanContext::TraceIDHex() const { return hexOf(trace_id); }
std::string SpanContext::SpanIDHex() const { return hexOf(span_id); }

Context ContextWithSpan(const Context& ctx, SpanContext span) {
  return WithValue(ctx, kSpanKey, span);
}

SpanContext SpanContextFromContext(const Context& ctx) {
  const SpanContext* s = ctx.Value(kSpanKey);
  return s ? *s : SpanContext{};
}

}  // namespace halyard
