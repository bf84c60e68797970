/*
 * Turns one metrics collection into protobuf bytes. EncodeMetrics writes the resource and one
 * message per scope, metric writes an instrument's name and picks the message for its kind, and
 * numberPoint or histogramPoint fills the points. Writer::Message hands its callback a fresh inner
 * Writer and appends the result with its length in front, so a callback must write to the Writer
 * it is given and not to the enclosing one.
 */
#include "otel/otlp/metrics.h"

#include "otel/otlp/internal/common.h"

namespace halyard::otel::otlp {
namespace f = fields;

namespace {

using internal::Attributes;

void numberPoint(Writer& w, const sdk::NumberPoint& p) {
  Attributes(w, f::NumberDataPoint::Attributes, p.Attributes);
  w.Fixed64(f::NumberDataPoint::StartTimeUnixNano, p.StartUnixNano);
  w.Fixed64(f::NumberDataPoint::TimeUnixNano, p.TimeUnixNano);
  if (p.IsInt) {
    // The cast keeps the two's complement bits: -3 goes out as 0xfffffffffffffffd, which a signed
    // as_int reader takes as -3 again.
    w.Fixed64(f::NumberDataPoint::AsInt, static_cast<uint64_t>(p.Int));
  } else {
    w.Double(f::NumberDataPoint::AsDouble, p.Double);
  }
}

void histogramPoint(Writer& w, const sdk::HistogramPoint& p) {
  Attributes(w, f::HistogramDataPoint::Attributes, p.Attributes);
  w.Fixed64(f::HistogramDataPoint::StartTimeUnixNano, p.StartUnixNano);
  w.Fixed64(f::HistogramDataPoint::TimeUnixNano, p.TimeUnixNano);
  w.Fixed64(f::HistogramDataPoint::Count, p.Count);
  w.Double(f::HistogramDataPoint::Sum, p.Sum);
  // OTLP pairs these two arrays by position, with one count more than bounds: bounds 5 and 10 go
  // with three counts, the last for values above 10.
  w.PackedFixed64(f::HistogramDataPoint::BucketCounts, p.BucketCounts);
  w.PackedDouble(f::HistogramDataPoint::ExplicitBounds, p.Bounds);
  w.Double(f::HistogramDataPoint::Min, p.Min);
  w.Double(f::HistogramDataPoint::Max, p.Max);
}

void metric(Writer& w, const sdk::MetricData& m) {
  w.String(f::Metric::Name, m.Name);
  w.String(f::Metric::Description, m.Description);
  w.String(f::Metric::Unit, m.Unit);
  switch (m.Kind) {
    case sdk::MetricKind::Gauge:
      w.Message(f::Metric::Gauge, [&](Writer& g) {
        for (const auto& p : m.Numbers) g.Message(f::Gauge::DataPoints, [&](Writer& d) { numberPoint(d, p); });
      });
      break;
    case sdk::MetricKind::Sum:
      w.Message(f::Metric::Sum, [&](Writer& s) {
        for (const auto& p : m.Numbers) s.Message(f::Sum::DataPoints, [&](Writer& d) { numberPoint(d, p); });
        // The temporality belongs to the Sum message, not to a point, so it is written once, after
        // the points.
        s.Varint(f::Sum::AggregationTemporality, f::kCumulative);
        s.Bool(f::Sum::IsMonotonic, m.Monotonic);
      });
      break;
    case sdk::MetricKind::Histogram:
      w.Message(f::Metric::Histogram, [&](Writer& h) {
        for (const auto& p : m.Histograms) {
          h.Message(f::Histogram::DataPoints, [&](Writer& d) { histogramPoint(d, p); });
        }
        h.Varint(f::Histogram::AggregationTemporality, f::kCumulative);
      });
      break;
  }
}

}  // namespace

std::string EncodeMetrics(const sdk::ResourceMetrics& rm) {
  Writer w;
  w.Message(f::ExportMetricsServiceRequest::ResourceMetrics, [&](Writer& r) {
    r.Message(f::ResourceMetrics::Resource, [&](Writer& res) { internal::ResourceMessage(res, rm.Res); });
    for (const auto& s : rm.Scopes) {
      r.Message(f::ResourceMetrics::ScopeMetrics, [&](Writer& sm) {
        sm.Message(f::ScopeMetrics::Scope, [&](Writer& sc) { internal::ScopeMessage(sc, s.Name, s.Version); });
        for (const auto& m : s.Metrics) sm.Message(f::ScopeMetrics::Metrics, [&](Writer& mw) { metric(mw, m); });
      });
    }
    // The schema URL is a field beside the resource, not inside it, hence r and not the resource's
    // own Writer.
    r.String(f::ResourceMetrics::SchemaUrl, rm.Res.SchemaURL);
  });
  return w.Bytes();
}

}  // namespace halyard::otel::otlp
