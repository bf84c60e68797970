/*
 * Implements tracers and meters that keep everything in memory for tests to read. A tracer builds
 * a RecordedSpan at Start, the span updates it, and ending the span copies it to the provider.
 * Counters and histograms pass each value to the meter provider at once, whereas gauges are
 * registered and run only on Collect. The spans, tracers, meters and instruments hold plain
 * pointers to their provider, so the provider must outlive their use. Each provider guards its
 * lists with its own mutex and hands out copies.
 */
#include "otel/api/testing/recording.h"

#include <random>
#include <type_traits>

namespace halyard::otel::api::testing {
namespace {

// The generator and its mutex are static per N, so trace and span identifiers draw from separate
// generators. Setting the low bit makes each byte odd: 0x4e becomes 0x4f and 0x00 becomes 0x01.
template <size_t N>
std::array<uint8_t, N> randomBytes() {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard lock(mu);
  std::array<uint8_t, N> b{};
  for (auto& x : b) x = static_cast<uint8_t>(rng() | 1);  // never all zero
  return b;
}

class span final : public Span {
 public:
  span(RecordingTracerProvider* p, RecordedSpan r) : p_(p), r_(std::move(r)) {}
  SpanContext GetSpanContext() const override { return r_.context; }
  bool IsRecording() const override { return !ended_; }
  void End() override { EndAt(std::chrono::system_clock::now()); }
  void EndAt(TimePoint t) override {
    std::lock_guard lock(mu_);
    // The first end wins: a later End or EndAt neither moves the end time nor records the span
    // twice.
    if (ended_) return;
    ended_ = true;
    r_.end = t;
    // Passes a copy, so r_ still answers GetSpanContext afterwards. This takes the provider's
    // mutex while mu_ is held; Record must therefore not call back into the span.
    p_->Record(r_);
  }
  void SetAttributes(std::span<const KeyValue> attrs) override {
    std::lock_guard lock(mu_);
    for (const KeyValue& kv : attrs) {
      // Removing the old entry first keeps one entry per key and moves it to the end: setting a=1,
      // b=2, then a=3 leaves b=2, a=3.
      std::erase_if(r_.attributes, [&](const KeyValue& o) { return o.Key == kv.Key; });
      r_.attributes.push_back(kv);
    }
  }
  void SetStatus(StatusCode code, std::string_view description) override {
    std::lock_guard lock(mu_);
    r_.status = code;
    // A status other than Error also clears the description an earlier Error left behind.
    r_.statusDescription = code == StatusCode::Error ? std::string(description) : std::string();
  }
  void RecordError(const Error& err) override {
    std::lock_guard lock(mu_);
    r_.errors.push_back(err.Message());
  }
  void AddEvent(std::string_view name) override {
    std::lock_guard lock(mu_);
    r_.events.emplace_back(name);
  }

 private:
  RecordingTracerProvider* p_;
  std::mutex mu_;
  bool ended_ = false;
  RecordedSpan r_;
};

class tracer final : public Tracer {
 public:
  tracer(RecordingTracerProvider* p, std::string scope) : p_(p), scope_(std::move(scope)) {}
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string_view name,
                                                  const SpanStartOptions& o) override {
    RecordedSpan r;
    r.scope = scope_;
    r.name = std::string(name);
    r.parent = SpanContextFromContext(ctx);
    // A valid parent passes on its trace identifier; otherwise a new trace begins, and r.parent
    // stays invalid to mark the root.
    TraceID trace = r.parent.IsValid() ? r.parent.GetTraceID() : TraceID{randomBytes<16>()};
    // The span is sampled whatever the parent's flags say, so tests see children of unsampled
    // parents too.
    r.context = SpanContext(trace, SpanID{randomBytes<8>()}, FlagsSampled);
    r.kind = o.kind;
    r.start = o.startTime.value_or(std::chrono::system_clock::now());
    r.attributes = o.attributes;
    r.links = o.links;
    auto s = std::make_shared<span>(p_, std::move(r));
    // The context carries the same span object that is returned, so a span started from it gets
    // this one as its parent.
    return {ContextWithSpan(ctx, s), s};
  }

 private:
  RecordingTracerProvider* p_;
  std::string scope_;
};

// The instrument types differ only in interface and value type; they all forward to f, which make
// sets before handing the instrument out. Integers become double, which is exact up to 2^53.
struct i64c final : Int64Counter {
  std::function<void(double, std::span<const KeyValue>)> f;
  void Add(const Context&, int64_t v, std::span<const KeyValue> a) override { f(static_cast<double>(v), a); }
};
struct f64c final : Float64Counter {
  std::function<void(double, std::span<const KeyValue>)> f;
  void Add(const Context&, double v, std::span<const KeyValue> a) override { f(v, a); }
};
struct i64ud final : Int64UpDownCounter {
  std::function<void(double, std::span<const KeyValue>)> f;
  void Add(const Context&, int64_t v, std::span<const KeyValue> a) override { f(static_cast<double>(v), a); }
};
struct f64h final : Float64Histogram {
  std::function<void(double, std::span<const KeyValue>)> f;
  void Record(const Context&, double v, std::span<const KeyValue> a) override { f(v, a); }
};
struct i64h final : Int64Histogram {
  std::function<void(double, std::span<const KeyValue>)> f;
  void Record(const Context&, int64_t v, std::span<const KeyValue> a) override { f(static_cast<double>(v), a); }
};
// Holds the lasting strong reference to the gauge, since the provider keeps a weak one. Dropping
// the handle thus ends the callback without any unregister call.
struct gaugeHandle final : ObservableGauge {
  std::shared_ptr<RecordingMeterProvider::gauge> g;
};

class meter final : public Meter {
 public:
  meter(RecordingMeterProvider* p, std::string name) : p_(p), name_(std::move(name)) {}

  Result<std::shared_ptr<Int64Counter>> NewInt64Counter(std::string_view n, const InstrumentOptions& o) override {
    return make<i64c, Int64Counter>(n, o);
  }
  Result<std::shared_ptr<Float64Counter>> NewFloat64Counter(std::string_view n, const InstrumentOptions& o) override {
    return make<f64c, Float64Counter>(n, o);
  }
  Result<std::shared_ptr<Int64UpDownCounter>> NewInt64UpDownCounter(std::string_view n,
                                                                    const InstrumentOptions& o) override {
    return make<i64ud, Int64UpDownCounter>(n, o);
  }
  Result<std::shared_ptr<Float64Histogram>> NewFloat64Histogram(std::string_view n,
                                                                const InstrumentOptions& o) override {
    return make<f64h, Float64Histogram>(n, o);
  }
  Result<std::shared_ptr<Int64Histogram>> NewInt64Histogram(std::string_view n, const InstrumentOptions& o) override {
    return make<i64h, Int64Histogram>(n, o);
  }
  Result<std::shared_ptr<ObservableGauge>> NewInt64ObservableGauge(std::string_view n, const InstrumentOptions& o,
                                                                   Int64Callback cb) override {
    auto h = std::make_shared<gaugeHandle>();
    // Exactly one of the two callback fields is filled, and Collect tells integer from
    // floating-point gauges by which one is set.
    h->g = std::make_shared<RecordingMeterProvider::gauge>(
        RecordingMeterProvider::gauge{name_, std::string(n), std::move(cb), nullptr});
    p_->Created(std::string(n), o);
    p_->Register(h->g);
    return std::shared_ptr<ObservableGauge>(h);
  }
  Result<std::shared_ptr<ObservableGauge>> NewFloat64ObservableGauge(std::string_view n, const InstrumentOptions& o,
                                                                     Float64Callback cb) override {
    auto h = std::make_shared<gaugeHandle>();
    h->g = std::make_shared<RecordingMeterProvider::gauge>(
        RecordingMeterProvider::gauge{name_, std::string(n), nullptr, std::move(cb)});
    p_->Created(std::string(n), o);
    p_->Register(h->g);
    return std::shared_ptr<ObservableGauge>(h);
  }

 private:
  // Builds an instrument of concrete type C and returns it as interface I, noting its options
  // under the instrument name.
  template <class C, class I>
  Result<std::shared_ptr<I>> make(std::string_view n, const InstrumentOptions& o) {
    auto c = std::make_shared<C>();
    // Captures copies of the names and the provider pointer instead of this, so the instrument
    // keeps working after its meter is gone.
    c->f = [p = p_, m = name_, name = std::string(n)](double v, std::span<const KeyValue> a) {
      // The attributes are copied because the span only views memory of the caller.
      p->Add({m, name, v, std::vector<KeyValue>(a.begin(), a.end())});
    };
    p_->Created(std::string(n), o);
    return std::shared_ptr<I>(c);
  }

  RecordingMeterProvider* p_;
  std::string name_;
};

// Serves both value types by choosing its base from V. Both pointers must be set before Observe is
// called; they refer to data held by Collect, so an observer is good only during the callback.
template <class V>
struct observer final : std::conditional_t<std::is_same_v<V, int64_t>, Int64Observer, Float64Observer> {
  std::vector<Measurement>* out;
  const RecordingMeterProvider::gauge* g;
  void Observe(V v, std::span<const KeyValue> a) override {
    out->push_back({g->meter, g->name, static_cast<double>(v), std::vector<KeyValue>(a.begin(), a.end())});
  }
};

}  // namespace

std::shared_ptr<Tracer> RecordingTracerProvider::GetTracer(std::string_view scopeName) {
  return std::make_shared<tracer>(this, std::string(scopeName));
}

// The static initializer runs once, even with concurrent first calls, so later calls return the
// same provider without installing it again.
const std::shared_ptr<RecordingTracerProvider>& InstalledRecordingTracerProvider() {
  // Never destroyed: spans may end on threads that outlive main.
  static const auto* p = new std::shared_ptr<RecordingTracerProvider>([] {
    auto t = std::make_shared<RecordingTracerProvider>();
    SetTracerProvider(t);
    return t;
  }());
  return *p;
}

std::vector<RecordedSpan> RecordingTracerProvider::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void RecordingTracerProvider::Record(RecordedSpan s) {
  std::lock_guard lock(mu_);
  ended_.push_back(std::move(s));
}

std::shared_ptr<Meter> RecordingMeterProvider::GetMeter(std::string_view name) {
  return std::make_shared<meter>(this, std::string(name));
}

std::vector<Measurement> RecordingMeterProvider::Measurements() const {
  std::lock_guard lock(mu_);
  return measurements_;
}

double RecordingMeterProvider::Sum(std::string_view instrument, const std::vector<KeyValue>& attrs) const {
  std::lock_guard lock(mu_);
  double sum = 0;
  for (const Measurement& m : measurements_) {
    // Attributes must be equal in content and order, and the meter name is not compared. With the
    // default empty attrs, a measurement tagged t=1 adds nothing.
    if (m.instrument == instrument && m.attributes == attrs) sum += m.value;
  }
  return sum;
}

std::optional<InstrumentOptions> RecordingMeterProvider::Options(std::string_view instrument) const {
  std::lock_guard lock(mu_);
  auto it = options_.find(std::string(instrument));
  if (it == options_.end()) return std::nullopt;
  return it->second;
}

std::vector<Measurement> RecordingMeterProvider::Collect() const {
  // Callbacks run after the mutex is released, because one that adds to a counter of this provider
  // would lock mu_ again and std::mutex is not recursive. The strong references in live keep each
  // gauge alive until its callback returns.
  std::vector<std::shared_ptr<gauge>> live;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : gauges_) {
      if (auto g = w.lock()) live.push_back(g);
    }
  }
  std::vector<Measurement> out;
  for (const auto& g : live) {
    // The callback's result is ignored, so values observed before it failed remain in out.
    if (g->i64) {
      observer<int64_t> o;
      o.out = &out;
      o.g = g.get();
      (void)g->i64(Context::Background(), o);
    } else if (g->f64) {
      observer<double> o;
      o.out = &out;
      o.g = g.get();
      (void)g->f64(Context::Background(), o);
    }
  }
  return out;
}

void RecordingMeterProvider::Add(Measurement m) {
  std::lock_guard lock(mu_);
  measurements_.push_back(std::move(m));
}

void RecordingMeterProvider::Created(std::string name, InstrumentOptions o) {
  std::lock_guard lock(mu_);
  // Options are keyed by instrument name alone, so creating the same name again, even on another
  // meter, replaces them.
  options_[std::move(name)] = std::move(o);
}

void RecordingMeterProvider::Register(const std::shared_ptr<gauge>& g) {
  std::lock_guard lock(mu_);
  gauges_.push_back(g);
}

}  // namespace halyard::otel::api::testing
