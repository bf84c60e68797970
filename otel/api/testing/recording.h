// Recording tracer and meter providers for tests: install one, run the code
// under test, then read what it recorded. Not for production use.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "otel/api/metric.h"
#include "otel/api/tracer.h"

namespace halyard::otel::api::testing {

struct RecordedSpan {
  std::string scope;
  std::string name;
  SpanContext context;
  SpanContext parent;  // invalid for a root span
  std::vector<SpanContext> links;
  SpanKind kind = SpanKind::Internal;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::vector<KeyValue> attributes;
  StatusCode status = StatusCode::Unset;
  std::string statusDescription;
  std::vector<std::string> errors;  // messages of RecordError
  std::vector<std::string> events;  // names given to AddEvent
};

// Spans are recorded when they end, in the order they end.
class RecordingTracerProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view scopeName) override;
  std::vector<RecordedSpan> Ended() const;
  void Record(RecordedSpan span);

 private:
  mutable std::mutex mu_;
  std::vector<RecordedSpan> ended_;
};

// One recording tracer provider installed for the whole test process, on
// first use; tests of one binary that each installed their own would take
// the spans from one another.
const std::shared_ptr<RecordingTracerProvider>& InstalledRecordingTracerProvider();

// One measurement as the instrument received it.
struct Measurement {
  std::string meter;
  std::string instrument;
  double value = 0;
  std::vector<KeyValue> attributes;
};

class RecordingMeterProvider final : public MeterProvider {
 public:
  std::shared_ptr<Meter> GetMeter(std::string_view name) override;

  // Every Add and Record so far, in order.
  std::vector<Measurement> Measurements() const;
  // The sum of the measurements of one instrument with exactly attrs.
  double Sum(std::string_view instrument, const std::vector<KeyValue>& attrs = {}) const;
  // The options an instrument was created with, when it was.
  std::optional<InstrumentOptions> Options(std::string_view instrument) const;
  // Runs every registered gauge callback once; its observations.
  std::vector<Measurement> Collect() const;

  struct gauge {
    std::string meter;
    std::string name;
    Int64Callback i64;
    Float64Callback f64;
  };
  void Add(Measurement m);
  void Created(std::string name, InstrumentOptions o);
  void Register(const std::shared_ptr<gauge>& g);

 private:
  mutable std::mutex mu_;
  std::vector<Measurement> measurements_;
  std::map<std::string, InstrumentOptions> options_;
  std::vector<std::weak_ptr<gauge>> gauges_;
};

}  // namespace halyard::otel::api::testing
