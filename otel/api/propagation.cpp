/*
 * Moves a span context and baggage between a Context and a text carrier. Injection formats what
 * the context holds and writes just the parts that are present. Extraction parses the two fields
 * independently and layers what is valid over the given context, so a malformed field is passed
 * over and the other one still counts.
 */
#include "otel/api/propagation.h"

#include "otel/api/baggage.h"
#include "util/encoding.h"

namespace halyard::otel::api {
namespace {

bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> MapCarrier::Get(std::string_view key) const {
  auto it = m_.find(std::string(key));
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

void MapCarrier::Set(std::string_view key, std::string value) { m_[std::string(key)] = std::move(value); }

std::string FormatTraceParent(const SpanContext& sc) {
  std::string flags = util::HexEncode(std::string(1, static_cast<char>(sc.TraceFlags())));
  return "00-" + sc.GetTraceID().String() + "-" + sc.GetSpanID().String() + "-" + flags;
}

std::optional<SpanContext> ParseTraceParent(std::string_view v) {
  // version(2) - trace(32) - span(16) - flags(2)
  constexpr size_t kLen = 55;
  // The length test comes first so that the fixed indexes are in range. The dashes sit at 2, at 35
  // = 3 + 32 and at 52 = 36 + 16; the two flag digits from 53 end the 55 characters.
  if (v.size() < kLen || v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
  std::string_view version = v.substr(0, 2);
  if (!lowerHex(version) || version == "ff") return std::nullopt;
  if (version == "00" && v.size() != kLen) return std::nullopt;
  if (v.size() > kLen && v[kLen] != '-') return std::nullopt;
  std::string_view trace = v.substr(3, 32), span = v.substr(36, 16), flags = v.substr(53, 2);
  // TraceIDFromHex takes digits of either case, so upper case has to be refused here.
  if (!lowerHex(trace) || !lowerHex(span) || !lowerHex(flags)) return std::nullopt;
  auto t = TraceIDFromHex(trace);
  auto s = SpanIDFromHex(span);
  auto f = util::HexDecode(flags);
  if (!t || !s || !f) return std::nullopt;
  return SpanContext(*t, *s, static_cast<uint8_t>((*f)[0]), true);
}

void InjectTraceContext(const Context& ctx, TextMapCarrier& carrier) {
  SpanContext sc = SpanContextFromContext(ctx);
  // Without a valid span nothing is written, so a traceparent already in the carrier stays.
  if (sc.IsValid()) carrier.Set(kTraceParentField, FormatTraceParent(sc));
  Baggage baggage = BaggageFromContext(ctx);
  if (!baggage.empty()) carrier.Set(kBaggageField, FormatBaggage(baggage));
}

Context ExtractTraceContext(const Context& ctx, const TextMapCarrier& carrier) {
  Context out = ctx;
  if (auto value = carrier.Get(kTraceParentField)) {
    if (auto sc = ParseTraceParent(*value)) out = ContextWithSpanContext(out, *sc);
  }
  if (auto field = carrier.Get(kBaggageField)) {
    auto baggage = ParseBaggage(*field);
    if (baggage && !baggage->empty()) out = ContextWithBaggage(out, std::move(*baggage));
  }
  return out;
}

}  // namespace halyard::otel::api
