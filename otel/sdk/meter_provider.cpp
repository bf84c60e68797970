/*
 * Aggregates measurements into points, one per attribute set, and snapshots them on demand. A
 * provider hands out meters, a meter keeps one aggregator per instrument name, and the handles
 * returned to callers feed that aggregator directly. Counters and histograms are pushed into
 * stored, cumulative points, while gauges are pulled by running their callbacks at collection
 * time. Collection goes from provider to meter to aggregator; the provider and the meters copy
 * their lists under their own mutex and release it before calling down, so a callback can call
 * back into either.
 */
#include "otel/sdk/meter_provider.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "otel/sdk/resource.h"
#include "util/fmt.h"

namespace halyard::otel::sdk {

// Fifteen ascending bounds, which give sixteen buckets: the first takes 0 alone, since negatives
// are refused, and the last takes values above 10000.
const std::vector<double> kDefaultHistogramBounds = {0,   5,   10,   25,   50,   75,   100,  250,
                                                     500, 750, 1000, 2500, 5000, 7500, 10000};

// Wrapped with %w by the lookup in the meter, so callers test for it with errors::Is whatever the
// detail text says.
const Error ErrInstrument = errors::New("invalid instrument");

// Works as an accumulator: start from Ok() and fold each new status in. A success on either side
// returns the other one unchanged, so only two failures produce a two-line message.
Status JoinStatus(const Status& a, const Status& b) {
  if (a && b) return Ok();
  if (a) return b;
  if (b) return a;
  return Unexpected(Errorf("%w\n%w", a.error(), b.error()));
}

// Wall-clock time, so it can step backwards when the system clock is adjusted; use it for
// timestamps, not for measuring durations.
uint64_t NowUnixNano() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

namespace {

// Names as the data model allows them: a letter, then letters, digits and
// "_.-/", at most 255 characters.
bool validName(std::string_view n) {
  // The cast to unsigned char is required: passing a negative char to the <cctype> functions is
  // undefined, and names may hold non-ASCII bytes.
  if (n.empty() || n.size() > 255 || !std::isalpha(static_cast<unsigned char>(n[0]))) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '/';
  });
}

// An attribute set is a set; the encoded form tells sets apart in the
// aggregation maps.
std::vector<api::KeyValue> canonical(std::span<const api::KeyValue> attrs) {
  return CanonicalAttributes(std::vector<api::KeyValue>(attrs.begin(), attrs.end()));
}

// Expects the output of canonical(), because pairs are encoded in the order given and another
// order would make another key. The letter before the value keeps types apart: a="1" becomes a,
// NUL, s1, NUL, while a=1 becomes a, NUL, i1, NUL. An empty set encodes to the empty string, which
// is the key of the point without attributes.
std::string encodeSet(const std::vector<api::KeyValue>& set) {
  std::string k;
  for (const auto& kv : set) {
    k += kv.Key;
    k += '\0';
    switch (kv.Value.kind()) {
      case api::AttrValue::Kind::String:
        k += 's' + kv.Value.AsString();
        break;
      case api::AttrValue::Kind::Int64:
        k += 'i' + std::to_string(kv.Value.AsInt64());
        break;
      case api::AttrValue::Kind::Float64:
        k += 'f' + std::to_string(kv.Value.AsFloat64());
        break;
      case api::AttrValue::Kind::Bool:
        k += kv.Value.AsBool() ? "bt" : "bf";
        break;
    }
    k += '\0';
  }
  return k;
}

enum class instrumentKind { Counter, UpDownCounter, Histogram, Gauge };

// The identity of an instrument as its first creation gave it. It is not changed afterwards, which
// is why desc() can be read without a lock.
struct descriptor {
  std::string name;
  std::string description;
  std::string unit;
  instrumentKind kind;
  bool isInt;
  std::vector<double> bounds;
};

// Base of the per-instrument stores. The derived classes bring their own mutex, because
// measurements arrive through handles without passing the meter's lock.
class aggregator {
 public:
  explicit aggregator(descriptor d) : d_(std::move(d)) {}
  virtual ~aggregator() = default;
  const descriptor& desc() const { return d_; }
  // Returns a snapshot stamped with the given times. Failures are joined into errs instead of
  // ending the collection, so the result is usable either way.
  virtual MetricData collect(const Context& ctx, uint64_t start, uint64_t now, Status& errs) = 0;

 protected:
  // Fills in the descriptive part only; the caller must still set Kind, which otherwise stays at
  // its default, Sum.
  MetricData head() const {
    MetricData m;
    m.Name = d_.name;
    m.Description = d_.description;
    m.Unit = d_.unit;
    return m;
  }
  descriptor d_;
};

class sumAggregator final : public aggregator {
 public:
  using aggregator::aggregator;
  // Adds to both the integer and the floating-point total; the IsInt flag set at collection tells
  // which one to read. The set is sorted out and encoded before the lock is taken, to keep the
  // critical section short.
  void add(std::span<const api::KeyValue> attrs, int64_t i, double d) {
    auto set = canonical(attrs);
    std::string key = encodeSet(set);
    std::lock_guard lock(mu_);
    auto& p = points_[key];
    // The key was built before this move, so the set can be given away. Later measurements find
    // the attributes in place and leave them alone.
    if (p.Attributes.empty()) p.Attributes = std::move(set);
    p.Int += i;
    p.Double += d;
  }
  MetricData collect(const Context&, uint64_t start, uint64_t now, Status&) override {
    MetricData m = head();
    m.Kind = MetricKind::Sum;
    m.Monotonic = d_.kind == instrumentKind::Counter;
    std::lock_guard lock(mu_);
    for (const auto& [k, p] : points_) {
      // Copied, not moved: the stored totals must survive the collection for the next one to be
      // cumulative.
      NumberPoint out = p;
      out.IsInt = d_.isInt;
      out.StartUnixNano = start;
      out.TimeUnixNano = now;
      m.Numbers.push_back(std::move(out));
    }
    return m;
  }

 private:
  std::mutex mu_;
  std::map<std::string, NumberPoint> points_;
};

// Keeps one explicit-bucket histogram per attribute set. The bounds live in the descriptor and
// must be ascending, since the bucket is found by binary search.
class histogramAggregator final : public aggregator {
 public:
  using aggregator::aggregator;
  // The bucket is the index of the first bound not less than the value. With bounds 1, 60, 300 a
  // value of 60 goes to bucket 1, 61 to bucket 2, and 301 to bucket 3, one past the last bound.
  void record(std::span<const api::KeyValue> attrs, double v) {
    if (std::isnan(v) || v < 0) return;  // histograms take non-negative values only
    auto set = canonical(attrs);
    std::string key = encodeSet(set);
    // Bucket i holds (bounds[i-1], bounds[i]]; the last one is the overflow.
    const size_t bucket =
        static_cast<size_t>(std::lower_bound(d_.bounds.begin(), d_.bounds.end(), v) - d_.bounds.begin());
    std::lock_guard lock(mu_);
    auto& p = points_[key];
    // Empty counts mark a point that was just created, as a used one has at least the overflow
    // bucket. Min and Max start from the first value; left at zero, Min could never rise to the
    // smallest value recorded.
    if (p.BucketCounts.empty()) {
      p.Attributes = std::move(set);
      p.BucketCounts.assign(d_.bounds.size() + 1, 0);
      p.Min = v;
      p.Max = v;
    }
    ++p.BucketCounts[bucket];
    ++p.Count;
    p.Sum += v;
    p.Min = std::min(p.Min, v);
    p.Max = std::max(p.Max, v);
  }
  MetricData collect(const Context&, uint64_t start, uint64_t now, Status&) override {
    MetricData m = head();
    m.Kind = MetricKind::Histogram;
    std::lock_guard lock(mu_);
    for (const auto& [k, p] : points_) {
      HistogramPoint out = p;
      // Stored points carry no bounds; they are attached here so that the exported point can be
      // read on its own.
      out.Bounds = d_.bounds;
      out.StartUnixNano = start;
      out.TimeUnixNano = now;
      m.Histograms.push_back(std::move(out));
    }
    return m;
  }

 private:
  std::mutex mu_;
  std::map<std::string, HistogramPoint> points_;
};

// Exactly one of the two is meant to be set, matching the number type of the gauge; collect()
// tries i64 first and otherwise calls f64.
struct callbackHolder {
  api::Int64Callback i64;
  api::Float64Callback f64;
};

// Receives what callbacks report during one collection. It writes through a reference to a map
// local to collect(), so a callback must not keep the observer after returning.
class gaugeObserver final : public api::Int64Observer, public api::Float64Observer {
 public:
  gaugeObserver(std::map<std::string, NumberPoint>& out, bool isInt) : out_(out), isInt_(isInt) {}
  void Observe(int64_t v, std::span<const api::KeyValue> attrs) override { put(attrs, v, static_cast<double>(v)); }
  void Observe(double v, std::span<const api::KeyValue> attrs) override {
    put(attrs, static_cast<int64_t>(v), v);
  }

 private:
  // Assigns where the sum aggregator adds: observing 3 and then 5 for the same attributes leaves
  // 5. This also holds across several callbacks of one gauge, where the one registered later wins.
  void put(std::span<const api::KeyValue> attrs, int64_t i, double d) {
    auto set = canonical(attrs);
    auto& p = out_[encodeSet(set)];
    p.Attributes = std::move(set);
    p.IsInt = isInt_;
    p.Int = i;
    p.Double = d;
  }
  std::map<std::string, NumberPoint>& out_;
  bool isInt_;
};

// Stores callbacks, not points. Each collection starts from an empty map, so an attribute set that
// is no longer observed disappears from the output.
class gaugeAggregator final : public aggregator {
 public:
  using aggregator::aggregator;
  void add(const std::shared_ptr<callbackHolder>& cb) {
    std::lock_guard lock(mu_);
    // Dropped gauges leave expired entries behind; clearing them here stops the list from growing
    // when gauges are made and dropped repeatedly.
    std::erase_if(callbacks_, [](const auto& w) { return w.expired(); });
    callbacks_.push_back(cb);
  }
  MetricData collect(const Context& ctx, uint64_t, uint64_t now, Status& errs) override {
    // The strong references keep each callback alive until this collection ends, even if its
    // handle is dropped on another thread meanwhile.
    std::vector<std::shared_ptr<callbackHolder>> live;
    {
      std::lock_guard lock(mu_);
      for (const auto& w : callbacks_) {
        if (auto cb = w.lock()) live.push_back(std::move(cb));
      }
    }
    // Callbacks run outside the lock: they query the store and may be slow.
    std::map<std::string, NumberPoint> points;
    gaugeObserver obs(points, d_.isInt);
    for (const auto& cb : live) {
      // A failure does not stop the loop, and points observed before the failure are kept.
      Status st = cb->i64 ? cb->i64(ctx, obs) : cb->f64(ctx, obs);
      if (!st) {
        Error e = Errorf("gauge \"%s\": %w", d_.name, st.error());
        errs = JoinStatus(errs, Unexpected(e));
      }
    }
    MetricData m = head();
    m.Kind = MetricKind::Gauge;
    for (auto& [k, p] : points) {
      p.TimeUnixNano = now;
      m.Numbers.push_back(std::move(p));
    }
    return m;
  }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<callbackHolder>> callbacks_;
};

// One class serves the three counter interfaces. Both overloads pass the value in both forms: Add
// of 2.7 gives 2 and 2.7, and the instrument's number type decides which total counts. The shared
// pointer keeps the aggregator usable even after the meter is gone.
template <class A>
struct counterHandle final : api::Int64Counter, api::Float64Counter, api::Int64UpDownCounter {
  explicit counterHandle(std::shared_ptr<A> a) : a_(std::move(a)) {}
  void Add(const Context&, int64_t v, std::span<const api::KeyValue> attrs) override {
    a_->add(attrs, v, static_cast<double>(v));
  }
  void Add(const Context&, double v, std::span<const api::KeyValue> attrs) override {
    a_->add(attrs, static_cast<int64_t>(v), v);
  }
  std::shared_ptr<A> a_;
};

struct histogramHandle final : api::Float64Histogram, api::Int64Histogram {
  explicit histogramHandle(std::shared_ptr<histogramAggregator> a) : a_(std::move(a)) {}
  void Record(const Context&, double v, std::span<const api::KeyValue> attrs) override { a_->record(attrs, v); }
  void Record(const Context&, int64_t v, std::span<const api::KeyValue> attrs) override {
    a_->record(attrs, static_cast<double>(v));
  }
  std::shared_ptr<histogramAggregator> a_;
};

// The only lasting owner of the callback, as the aggregator holds a weak pointer. Letting go of
// the last reference to the handle therefore unregisters the gauge.
struct gaugeHandle final : api::ObservableGauge {
  std::shared_ptr<callbackHolder> cb;
};

}  // namespace

// The instruments of one scope. It holds no reference to its provider, so a caller may keep a
// meter longer than the provider that made it.
class MeterProvider::meter final : public api::Meter {
 public:
  explicit meter(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  Result<std::shared_ptr<api::Int64Counter>> NewInt64Counter(std::string_view n,
                                                            const api::InstrumentOptions& o) override {
    HY_TRY_ASSIGN(auto a, find<sumAggregator>(n, o, instrumentKind::Counter, true));
    return std::shared_ptr<api::Int64Counter>(std::make_shared<counterHandle<sumAggregator>>(a));
  }
  Result<std::shared_ptr<api::Float64Counter>> NewFloat64Counter(std::string_view n,
                                                                const api::InstrumentOptions& o) override {
    HY_TRY_ASSIGN(auto a, find<sumAggregator>(n, o, instrumentKind::Counter, false));
    return std::shared_ptr<api::Float64Counter>(std::make_shared<counterHandle<sumAggregator>>(a));
  }
  Result<std::shared_ptr<api::Int64UpDownCounter>> NewInt64UpDownCounter(std::string_view n,
                                                                        const api::InstrumentOptions& o) override {
    HY_TRY_ASSIGN(auto a, find<sumAggregator>(n, o, instrumentKind::UpDownCounter, true));
    return std::shared_ptr<api::Int64UpDownCounter>(std::make_shared<counterHandle<sumAggregator>>(a));
  }
  Result<std::shared_ptr<api::Float64Histogram>> NewFloat64Histogram(std::string_view n,
                                                                    const api::InstrumentOptions& o) override {
    HY_TRY_ASSIGN(auto a, find<histogramAggregator>(n, o, instrumentKind::Histogram, false));
    return std::shared_ptr<api::Float64Histogram>(std::make_shared<histogramHandle>(a));
  }
  Result<std::shared_ptr<api::Int64Histogram>> NewInt64Histogram(std::string_view n,
                                                                const api::InstrumentOptions& o) override {
    HY_TRY_ASSIGN(auto a, find<histogramAggregator>(n, o, instrumentKind::Histogram, true));
    return std::shared_ptr<api::Int64Histogram>(std::make_shared<histogramHandle>(a));
  }
  Result<std::shared_ptr<api::ObservableGauge>> NewInt64ObservableGauge(std::string_view n,
                                                                        const api::InstrumentOptions& o,
                                                                        api::Int64Callback cb) override {
    return gauge(n, o, true, callbackHolder{std::move(cb), nullptr});
  }
  Result<std::shared_ptr<api::ObservableGauge>> NewFloat64ObservableGauge(std::string_view n,
                                                                          const api::InstrumentOptions& o,
                                                                          api::Float64Callback cb) override {
    return gauge(n, o, false, callbackHolder{nullptr, std::move(cb)});
  }

  // Reads descriptors only, so it neither runs callbacks nor touches points, and it lists
  // instruments that have recorded nothing.
  std::vector<MetricData> describe() {
    std::lock_guard lock(mu_);
    std::vector<MetricData> out;
    for (const auto& [k, a] : instruments_) {
      const descriptor& d = a->desc();
      MetricData m{d.name, d.description, d.unit, MetricKind::Sum, d.kind == instrumentKind::Counter, {}, {}};
      if (d.kind == instrumentKind::Histogram) m.Kind = MetricKind::Histogram;
      if (d.kind == instrumentKind::Gauge) m.Kind = MetricKind::Gauge;
      out.push_back(std::move(m));
    }
    return out;
  }

  ScopeMetrics collect(const Context& ctx, uint64_t start, uint64_t now, Status& errs) {
    // The list is copied so that callbacks run without mu_; one that creates an instrument in this
    // meter would otherwise deadlock.
    std::vector<std::shared_ptr<aggregator>> all;
    {
      std::lock_guard lock(mu_);
      for (const auto& [k, a] : instruments_) all.push_back(a);
    }
    ScopeMetrics s{name_, "", {}};
    for (const auto& a : all) {
      MetricData m = a->collect(ctx, start, now, errs);
      // An instrument without points is left out, such as a counter never added to or a gauge
      // whose handles are gone.
      if (!m.Numbers.empty() || !m.Histograms.empty()) s.Metrics.push_back(std::move(m));
    }
    return s;
  }

 private:
  // Creating the same gauge again adds a second callback to the shared aggregator, and each
  // returned handle controls just its own callback.
  Result<std::shared_ptr<api::ObservableGauge>> gauge(std::string_view n, const api::InstrumentOptions& o,
                                                      bool isInt, callbackHolder cb) {
    HY_TRY_ASSIGN(auto a, find<gaugeAggregator>(n, o, instrumentKind::Gauge, isInt));
    auto h = std::make_shared<gaugeHandle>();
    h->cb = std::make_shared<callbackHolder>(std::move(cb));
    a->add(h->cb);
    return std::shared_ptr<api::ObservableGauge>(h);
  }

  // The aggregator of an instrument: made on first creation and shared by a
  // second creation of the same instrument; another kind, number type or
  // unit under the same name is refused.
  template <class A>
  Result<std::shared_ptr<A>> find(std::string_view n, const api::InstrumentOptions& o, instrumentKind kind,
                                  bool isInt) {
    if (!validName(n)) return Unexpected(Errorf("instrument \"%s\": %w: not a valid name", n, ErrInstrument));
    std::string key(n);
    // Names are matched without regard to case, so "Process.Count" finds "process.count". The
    // descriptor keeps the spelling of the first creation, which is the one exported.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    // Held from lookup to insertion, so two threads creating the same instrument end up with one
    // aggregator.
    std::lock_guard lock(mu_);
    if (auto it = instruments_.find(key); it != instruments_.end()) {
      const descriptor& d = it->second->desc();
      auto same = std::dynamic_pointer_cast<A>(it->second);
      // The cast alone is not enough: Counter and UpDownCounter share sumAggregator, so the kind
      // is compared too. Description and buckets are not compared; those of the first creation
      // stay in force.
      if (!same || d.kind != kind || d.isInt != isInt || d.unit != o.unit) {
        return Unexpected(
            Errorf("instrument \"%s\": %w: conflicts with an instrument of another kind or unit", n, ErrInstrument));
      }
      return same;
    }
    // Bounds are filled in for each kind, though only histograms read them.
    descriptor d{std::string(n), o.description, o.unit, kind, isInt,
                 o.buckets.empty() ? kDefaultHistogramBounds : o.buckets};
    auto a = std::make_shared<A>(std::move(d));
    instruments_.emplace(std::move(key), a);
    return a;
  }

  const std::string name_;
  std::mutex mu_;
  // Keyed by lower-case name. Entries are not removed, so an instrument keeps its points for the
  // life of the meter.
  std::map<std::string, std::shared_ptr<aggregator>> instruments_;
};

MeterProvider::MeterProvider(Resource resource) : resource_(std::move(resource)) {}
MeterProvider::~MeterProvider() = default;

// Returns the same meter for the same name, which lets separate parts of a program share
// instruments.
std::shared_ptr<api::Meter> MeterProvider::GetMeter(std::string_view name) {
  std::lock_guard lock(mu_);
  auto& m = meters_[std::string(name)];
  if (!m) m = std::make_shared<meter>(std::string(name));
  return m;
}

ResourceMetrics MeterProvider::Collect(const Context& ctx, Status* callbackErrors) const {
  static const uint64_t start = NowUnixNano();
  std::vector<std::shared_ptr<meter>> all;
  {
    std::lock_guard lock(mu_);
    // After shutdown the list stays empty, so the result has the resource but no scopes and no
    // callback runs.
    if (!shutdown_) {
      for (const auto& [k, m] : meters_) all.push_back(m);
    }
  }
  ResourceMetrics rm{resource_, {}};
  Status errs = Ok();
  const uint64_t now = NowUnixNano();
  for (const auto& m : all) {
    ScopeMetrics s = m->collect(ctx, start, now, errs);
    if (!s.Metrics.empty()) rm.Scopes.push_back(std::move(s));
  }
  // Written on success too, so an old error in the caller's variable does not survive.
  if (callbackErrors != nullptr) *callbackErrors = errs;
  return rm;
}

// Does not look at shutdown_, so the listing still works after Shutdown.
std::vector<MetricData> MeterProvider::Instruments() const {
  std::vector<std::shared_ptr<meter>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [k, m] : meters_) all.push_back(m);
  }
  std::vector<MetricData> out;
  for (const auto& m : all) {
    auto d = m->describe();
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

void MeterProvider::AddReader(std::shared_ptr<MetricReader> reader) {
  std::lock_guard lock(mu_);
  readers_.push_back(std::move(reader));
}

Status MeterProvider::Shutdown(const Context& ctx) {
  std::vector<std::shared_ptr<MetricReader>> readers;
  {
    std::lock_guard lock(mu_);
    // Taking the list out under the lock means a second call finds no readers and does not shut
    // them down twice. The readers must run without mu_, because a final export calls Collect,
    // which locks it.
    readers.swap(readers_);
  }
  Status errs = Ok();
  for (const auto& r : readers) {
    Status st = r->Shutdown(ctx);
    errs = JoinStatus(errs, st);
  }
  std::lock_guard lock(mu_);
  // Set only after the readers are done; set earlier, their final export would collect nothing.
  shutdown_ = true;
  return errs;
}

}  // namespace halyard::otel::sdk
