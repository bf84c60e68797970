/*
 * Encodes log records as one OTLP logs request and posts it. EncodeLogs hands the log field
 * numbers and the record writer to the shared encoder, which does the grouping by resource and
 * scope; retries and errors come from HTTPExporter.
 */
#include "otel/otlp/logs.h"

#include <algorithm>

#include "otel/otlp/internal/common.h"

namespace halyard::otel::otlp {
namespace f = fields;

namespace {

using internal::UnixNano;

void record(Writer& w, const sdk::LogData& d) {
  const api::Record& r = d.Record;
  // A default time point means the record has no time of its own, so the field is left out; the
  // observed time is written regardless.
  if (r.Timestamp() != api::Record::TimePoint{}) w.Fixed64(f::LogRecord::TimeUnixNano, UnixNano(r.Timestamp()));
  w.Fixed64(f::LogRecord::ObservedTimeUnixNano, UnixNano(r.ObservedTimestamp()));
  w.Varint(f::LogRecord::SeverityNumber, static_cast<uint64_t>(r.GetSeverity()));
  if (!r.SeverityText().empty()) w.String(f::LogRecord::SeverityText, r.SeverityText());
  w.Message(f::LogRecord::Body, [&](Writer& b) { internal::AnyValue(b, r.Body()); });
  internal::Attributes(w, f::LogRecord::Attributes, r.Attributes());
  if (d.Span.IsValid()) {
    w.Fixed32(f::LogRecord::Flags, d.Span.TraceFlags());
    const auto& t = d.Span.GetTraceID().bytes;
    const auto& s = d.Span.GetSpanID().bytes;
    // The ids go out as raw bytes, not hex; protobuf gives strings and bytes the same
    // length-prefixed form.
    w.String(f::LogRecord::TraceId, std::string_view(reinterpret_cast<const char*>(t.data()), t.size()));
    w.String(f::LogRecord::SpanId, std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
  }
  if (!r.EventName().empty()) w.String(f::LogRecord::EventName, r.EventName());
}

class logExporter final : public sdk::LogExporter {
 public:
  explicit logExporter(ExporterOptions o) : http_(std::move(o)) {}
  Status ExportLogs(const Context& ctx, std::vector<std::shared_ptr<const sdk::LogData>> logs) override {
    if (logs.empty()) return Ok();
    return http_.Export(ctx, EncodeLogs(logs));
  }
  // Nothing is buffered here: ExportLogs returns only when its post has ended.
  Status Shutdown(const Context&) override { return Ok(); }

 private:
  HTTPExporter http_;
};

}  // namespace

std::string EncodeLogs(const std::vector<std::shared_ptr<const sdk::LogData>>& logs) {
  // Follows the member order of SignalFields. Several members share a type, so the compiler would
  // not notice two swapped.
  const internal::SignalFields<f::ExportLogsServiceRequest, f::ResourceLogs, f::ScopeLogs> fs{
      f::ExportLogsServiceRequest::ResourceLogs, f::ResourceLogs::Resource, f::ResourceLogs::ScopeLogs, f::ResourceLogs::SchemaUrl, f::ScopeLogs::Scope,
      f::ScopeLogs::LogRecords};
  return internal::EncodeByResource(logs, fs, record);
}

std::shared_ptr<sdk::LogExporter> NewLogExporter(ExporterOptions o) { return std::make_shared<logExporter>(std::move(o)); }

}  // namespace halyard::otel::otlp
