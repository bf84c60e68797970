// Meters, instruments and the process-wide meter provider. Until the
// telemetry service installs a real provider, every measurement is dropped.
// Meters and instruments taken before the installation record through the
// real provider once it is installed (observable gauges register their
// callbacks with it then), so instruments made at start-up become live.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "otel/api/attribute.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::otel::api {

struct InstrumentOptions {
  std::string description;
  std::string unit;  // UCUM style: "s", "ms", "{request}"
  // Explicit bucket boundaries of a histogram; empty takes the pipeline's
  // defaults. Ignored by other instruments.
  std::vector<double> buckets;
};

// Instruments are safe for concurrent use and never fail their caller.
class Int64Counter {
 public:
  virtual ~Int64Counter() = default;
  // Adds a non-negative increment.
  virtual void Add(const Context& ctx, int64_t increment, std::span<const KeyValue> attrs = {}) = 0;
};

class Float64Counter {
 public:
  virtual ~Float64Counter() = default;
  virtual void Add(const Context& ctx, double increment, std::span<const KeyValue> attrs = {}) = 0;
};

class Int64UpDownCounter {
 public:
  virtual ~Int64UpDownCounter() = default;
  // Adds delta, which may be negative.
  virtual void Add(const Context& ctx, int64_t delta, std::span<const KeyValue> attrs = {}) = 0;
};

class Float64Histogram {
 public:
  virtual ~Float64Histogram() = default;
  virtual void Record(const Context& ctx, double value, std::span<const KeyValue> attrs = {}) = 0;
};

class Int64Histogram {
 public:
  virtual ~Int64Histogram() = default;
  virtual void Record(const Context& ctx, int64_t value, std::span<const KeyValue> attrs = {}) = 0;
};

// What a gauge callback reports its observations to, during one collection.
class Int64Observer {
 public:
  virtual ~Int64Observer() = default;
  virtual void Observe(int64_t value, std::span<const KeyValue> attrs = {}) = 0;
};

class Float64Observer {
 public:
  virtual ~Float64Observer() = default;
  virtual void Observe(double value, std::span<const KeyValue> attrs = {}) = 0;
};

// Called on every collection (possibly two at once, from different
// threads); an error is the pipeline's to report and drops nothing else.
using Int64Callback = std::function<Status(const Context&, Int64Observer&)>;
using Float64Callback = std::function<Status(const Context&, Float64Observer&)>;

// The handle of a registered observable instrument; its callback stays
// registered while the handle lives.
class ObservableGauge {
 public:
  virtual ~ObservableGauge() = default;
};

// The instruments of one instrumentation scope. Creation fails only in a
// real pipeline (an invalid name, a conflicting registration).
class Meter {
 public:
  virtual ~Meter() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<Int64Counter>> NewInt64Counter(std::string_view name,
                                                                              const InstrumentOptions& o = {}) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<Float64Counter>> NewFloat64Counter(std::string_view name,
                                                                                  const InstrumentOptions& o = {}) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<Int64UpDownCounter>> NewInt64UpDownCounter(
      std::string_view name, const InstrumentOptions& o = {}) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<Float64Histogram>> NewFloat64Histogram(
      std::string_view name, const InstrumentOptions& o = {}) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<Int64Histogram>> NewInt64Histogram(std::string_view name,
                                                                                  const InstrumentOptions& o = {}) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<ObservableGauge>> NewInt64ObservableGauge(
      std::string_view name, const InstrumentOptions& o, Int64Callback callback) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<ObservableGauge>> NewFloat64ObservableGauge(
      std::string_view name, const InstrumentOptions& o, Float64Callback callback) = 0;
};

class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  // The meter of one instrumentation scope ("halyard/otel/metrics/job").
  virtual std::shared_ptr<Meter> GetMeter(std::string_view name) = 0;
};

// The process-wide provider: the delegating one, whatever is installed.
std::shared_ptr<MeterProvider> GetMeterProvider();
// Installs provider process-wide; every meter and instrument handed out so
// far records through it from now on. Null goes back to dropping everything.
void SetMeterProvider(std::shared_ptr<MeterProvider> provider);
// GetMeterProvider()->GetMeter(name).
std::shared_ptr<Meter> GetMeter(std::string_view name);

// A provider whose instruments drop every measurement and never call back.
std::shared_ptr<MeterProvider> NewNoopMeterProvider();

}  // namespace halyard::otel::api
