// Metrics in the Prometheus text exposition format: gauges, counters,
// collectors that produce samples when scraped, and a registry of one's own
// (never a process-wide one) that gathers them in name order.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/errors.h"

namespace halyard::prom {

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Sample {
  Labels labels;
  double value = 0;
  // Appended to the family name: "_bucket", "_sum" and "_count" of a
  // histogram, empty otherwise.
  std::string suffix = {};
};

enum class MetricType { kGauge, kCounter, kUntyped, kHistogram };

// One metric family as scraped.
struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<Sample> samples;
};

// Produces families when the registry is gathered; called concurrently.
class Collector {
 public:
  virtual ~Collector() = default;
  // The names of the families this collector produces, for duplicate checks.
  virtual std::vector<std::string> Names() const = 0;
  virtual void Collect(std::vector<Family>& out) const = 0;
};

// Namespace, subsystem and name joined by "_" (empty parts left out).
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

struct Opts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
  Labels ConstLabels;
};

// A single value that goes up and down.
class Gauge : public Collector {
 public:
  explicit Gauge(Opts opts);
  void Set(double v) { bits_.store(v); }
  void Add(double v);
  double Value() const { return bits_.load(); }
  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<Family>& out) const override;

 protected:
  MetricType type_ = MetricType::kGauge;

 private:
  std::string name_;
  std::string help_;
  Labels labels_;
  std::atomic<double> bits_{0};
};

// A value that only goes up.
class Counter : public Gauge {
 public:
  explicit Counter(Opts opts) : Gauge(std::move(opts)) { type_ = MetricType::kCounter; }
  void Inc() { Add(1); }
};

// A family of values told apart by the values of fixed label names; the
// labels are written in the order of their names here. Series are never
// removed.
class ValueVec : public Collector {
 public:
  ValueVec(Opts opts, std::vector<std::string> labelNames, MetricType type);
  // Adds v to the series of these label values (one per label name).
  void Add(const std::vector<std::string>& values, double v);
  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<Family>& out) const override;

 protected:
  void set(const std::vector<std::string>& values, double v);

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> labelNames_;
  MetricType type_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, double> values_;
};

class CounterVec : public ValueVec {
 public:
  CounterVec(Opts opts, std::vector<std::string> labelNames)
      : ValueVec(std::move(opts), std::move(labelNames), MetricType::kCounter) {}
};

class GaugeVec : public ValueVec {
 public:
  GaugeVec(Opts opts, std::vector<std::string> labelNames)
      : ValueVec(std::move(opts), std::move(labelNames), MetricType::kGauge) {}
  void Set(const std::vector<std::string>& values, double v) { set(values, v); }
};

// Histograms told apart by fixed label names: cumulative buckets with
// upper bounds (ascending; +Inf is added), a sum and a count per series.
class HistogramVec : public Collector {
 public:
  HistogramVec(Opts opts, std::vector<double> buckets, std::vector<std::string> labelNames);
  void Observe(const std::vector<std::string>& values, double v);
  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<Family>& out) const override;

 private:
  struct series {
    std::vector<uint64_t> counts;  // per bucket, not cumulative; the last is +Inf
    double sum = 0;
    uint64_t count = 0;
  };
  std::string name_;
  std::string help_;
  std::vector<double> buckets_;
  std::vector<std::string> labelNames_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, series> series_;
};

// count bounds start, start*factor, ... (for size buckets).
std::vector<double> ExponentialBuckets(double start, double factor, int count);

// "duplicate metrics collector registration attempted"
extern const Error ErrAlreadyRegistered;
// Invalid metric or label name: "\"NAME\" is not a valid metric name".
extern const Error ErrInvalidName;

class Registry {
 public:
  // Fails with ErrAlreadyRegistered when a family name is taken, or with
  // ErrInvalidName for a bad metric or constant label name.
  [[nodiscard]] Status Register(std::shared_ptr<const Collector> c);
  // Whether c was registered (and is now removed).
  bool Unregister(const std::shared_ptr<const Collector>& c);
  // Every family, sorted by name, samples sorted by their labels (a
  // histogram's keep their collector's order).
  std::vector<Family> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
};

// Whether name is a valid metric name ([a-zA-Z_:][a-zA-Z0-9_:]*).
bool ValidMetricName(std::string_view name);
// Whether name is a valid label name ([a-zA-Z_][a-zA-Z0-9_]*, no "__" prefix).
bool ValidLabelName(std::string_view name);

// The text exposition format (version 0.0.4) of the families.
std::string TextFormat(const std::vector<Family>& families);
// The content type of TextFormat.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// data compressed as a gzip stream.
[[nodiscard]] Result<std::string> Gzip(std::string_view data);

}  // namespace halyard::prom
