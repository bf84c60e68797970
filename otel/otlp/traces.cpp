/*
 * Encodes finished spans as a trace export request and posts them. EncodeSpans hands
 * EncodeByResource the field numbers of the trace messages together with the span function, which
 * writes a single span. The exporter class ties this to HTTPExporter: ExportSpans encodes a batch,
 * passes the bytes on and returns the resulting status as it is.
 */
#include "otel/otlp/traces.h"

#include "otel/otlp/internal/common.h"

namespace halyard::otel::otlp {
namespace f = fields;

namespace {

using internal::Attributes;
using internal::UnixNano;

// A view of the ID's raw bytes, not hex and not a copy. It is valid only while id lives; in the
// calls below even a temporary ID lasts until String has appended the bytes.
std::string_view bytesOf(const auto& id) {
  return {reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()};
}

// Span kinds on the wire: unspecified 0, then internal 1 .. consumer 5.
uint64_t kindNumber(api::SpanKind k) { return static_cast<uint64_t>(k) + 1; }

// Status codes on the wire: unset 0, ok 1, error 2.
uint64_t statusNumber(api::StatusCode c) {
  switch (c) {
    case api::StatusCode::Ok:
      return 1;
    case api::StatusCode::Error:
      return 2;
    // Unset leaves the switch and gets the 0 below, as would a value outside the enum.
    case api::StatusCode::Unset:
      break;
  }
  return 0;
}

void span(Writer& w, const sdk::SpanData& s) {
  w.String(f::Span::TraceId, bytesOf(s.Context.GetTraceID()));
  w.String(f::Span::SpanId, bytesOf(s.Context.GetSpanID()));
  // A root span has no parent, and leaving the field out is how OTLP marks one.
  if (s.Parent.IsValid()) w.String(f::Span::ParentSpanId, bytesOf(s.Parent.GetSpanID()));
  // The low byte holds the trace flags; bits 8 and 9 say whether the parent is known and remote.
  uint32_t flags = s.Context.TraceFlags() | 0x100;
  // A sampled span (flags 1) with a remote parent ends up as 0x301, one with a local parent or
  // none as 0x101.
  if (s.Parent.IsValid() && s.Parent.IsRemote()) flags |= 0x200;
  w.Fixed32(f::Span::Flags, flags);
  w.String(f::Span::Name, s.Name);
  w.Varint(f::Span::Kind, kindNumber(s.Kind));
  w.Fixed64(f::Span::StartTimeUnixNano, UnixNano(s.Start));
  w.Fixed64(f::Span::EndTimeUnixNano, UnixNano(s.End));
  Attributes(w, f::Span::Attributes, s.Attributes);
  // An absent count reads as 0 in proto3, so it is written only when something was dropped.
  if (s.DroppedAttributes > 0) w.Varint(f::Span::DroppedAttributesCount, static_cast<uint64_t>(s.DroppedAttributes));
  for (const auto& e : s.Events) {
    w.Message(f::Span::Events, [&](Writer& ew) {
      ew.Fixed64(f::Event::TimeUnixNano, UnixNano(e.Time));
      ew.String(f::Event::Name, e.Name);
      Attributes(ew, f::Event::Attributes, e.Attributes);
    });
  }
  for (const auto& l : s.Links) {
    w.Message(f::Span::Links, [&](Writer& lw) {
      lw.String(f::Link::TraceId, bytesOf(l.GetTraceID()));
      lw.String(f::Link::SpanId, bytesOf(l.GetSpanID()));
      // Here the upper bits describe the linked context itself, not the parent: a sampled remote
      // link gives 0x301.
      lw.Fixed32(f::Link::Flags, l.TraceFlags() | 0x100u | (l.IsRemote() ? 0x200u : 0u));
    });
  }
  w.Message(f::Span::Status, [&](Writer& st) {
    if (!s.StatusDescription.empty()) st.String(f::Status::Message, s.StatusDescription);
    st.Varint(f::Status::Code, statusNumber(s.Status));
  });
}

class spanExporter final : public sdk::SpanExporter {
 public:
  explicit spanExporter(ExporterOptions o) : http_(std::move(o)) {}
  Status ExportSpans(const Context& ctx, std::vector<std::shared_ptr<const sdk::SpanData>> spans) override {
    // An empty batch succeeds without a request being posted.
    if (spans.empty()) return Ok();
    return http_.Export(ctx, EncodeSpans(spans));
  }
  Status Shutdown(const Context&) override { return Ok(); }

 private:
  HTTPExporter http_;
};

}  // namespace

std::string EncodeSpans(const std::vector<std::shared_ptr<const sdk::SpanData>>& spans) {
  // The values are matched by position to the members of SignalFields; the last is the field each
  // span is written under.
  const internal::SignalFields<f::ExportTraceServiceRequest, f::ResourceSpans, f::ScopeSpans> fs{
      f::ExportTraceServiceRequest::ResourceSpans, f::ResourceSpans::Resource, f::ResourceSpans::ScopeSpans, f::ResourceSpans::SchemaUrl, f::ScopeSpans::Scope,
      f::ScopeSpans::Spans};
  return internal::EncodeByResource(spans, fs, span);
}

std::shared_ptr<sdk::SpanExporter> NewSpanExporter(ExporterOptions o) {
  return std::make_shared<spanExporter>(std::move(o));
}

}  // namespace halyard::otel::otlp
