/*
 * Implements the identifiers and the way a Context carries a span. Hex text is checked and decoded
 * into fixed byte arrays, with all zeros refused. A bare span context is wrapped in a
 * non-recording span, so one context key serves both real spans and extracted parents.
 */
#include "otel/api/trace.h"

#include <algorithm>

#include "util/encoding.h"

namespace halyard::otel::api {

const Error ErrInvalidTraceID = errors::New("invalid trace id");
const Error ErrInvalidSpanID = errors::New("invalid span id");

namespace {

template <size_t N>
bool nonZero(const std::array<uint8_t, N>& b) {
  return std::any_of(b.begin(), b.end(), [](uint8_t x) { return x != 0; });
}

template <size_t N>
std::string hex(const std::array<uint8_t, N>& b) {
  // The explicit length N keeps zero bytes inside the identifier from cutting the text short.
  return util::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), N));
}

template <size_t N>
bool fromHex(std::string_view text, std::array<uint8_t, N>& out) {
  // This check keeps the copy below within out: for N = 8, 16 digits decode to 8 bytes.
  if (text.size() != N * 2) return false;
  auto bytes = util::HexDecode(text);
  if (!bytes) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  // By now out is already written, even for all zeros, so callers must discard it on false.
  return nonZero(out);
}

class nonRecordingSpan final : public Span {
 public:
  explicit nonRecordingSpan(SpanContext sc) : sc_(sc) {}
  SpanContext GetSpanContext() const override { return sc_; }
  bool IsRecording() const override { return false; }
  void End() override {}

 private:
  SpanContext sc_;
};

const ContextKey<std::shared_ptr<Span>> kSpanKey;

}  // namespace

bool TraceID::IsValid() const { return nonZero(bytes); }
std::string TraceID::String() const { return hex(bytes); }
bool SpanID::IsValid() const { return nonZero(bytes); }
std::string SpanID::String() const { return hex(bytes); }

Result<TraceID> TraceIDFromHex(std::string_view text) {
  TraceID id;
  if (!fromHex(text, id.bytes)) return Unexpected(ErrInvalidTraceID);
  return id;
}

Result<SpanID> SpanIDFromHex(std::string_view text) {
  SpanID id;
  if (!fromHex(text, id.bytes)) return Unexpected(ErrInvalidSpanID);
  return id;
}

std::shared_ptr<Span> NewNonRecordingSpan(SpanContext sc) { return std::make_shared<nonRecordingSpan>(sc); }

// The span must not be null, as SpanContextFromContext calls through the stored pointer without
// checking it.
Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span) {
  return WithValue(ctx, kSpanKey, std::move(span));
}

Context ContextWithSpanContext(const Context& ctx, SpanContext sc) {
  return ContextWithSpan(ctx, NewNonRecordingSpan(sc));
}

std::shared_ptr<Span> SpanFromContext(const Context& ctx) {
  // Value gives a null pointer when the key is absent, and the fallback spares callers a null
  // check.
  if (const auto* span = ctx.Value(kSpanKey)) return *span;
  return NewNonRecordingSpan(SpanContext());
}

SpanContext SpanContextFromContext(const Context& ctx) {
  if (const auto* span = ctx.Value(kSpanKey)) return (*span)->GetSpanContext();
  return SpanContext();
}

}  // namespace halyard::otel::api
