/*
 * Gives the process one meter provider that can be used before a real one exists. The meters and
 * instruments it hands out are forwarders: each instrument keeps a function that makes its real
 * counterpart, and installing a provider passes down from provider to meters to instruments, where
 * the counterparts are made anew or, for null, released. Measurements go from a forwarder to its
 * current counterpart or are dropped. Locks are taken in that same downward order, provider,
 * meter, instrument, and new code must keep to it.
 */
#include "otel/api/metric.h"

#include <map>
#include <mutex>

namespace halyard::otel::api {
namespace {

// Instruments that drop everything.
struct noopInt64Counter final : Int64Counter {
  void Add(const Context&, int64_t, std::span<const KeyValue>) override {}
};
struct noopFloat64Counter final : Float64Counter {
  void Add(const Context&, double, std::span<const KeyValue>) override {}
};
struct noopInt64UpDownCounter final : Int64UpDownCounter {
  void Add(const Context&, int64_t, std::span<const KeyValue>) override {}
};
struct noopFloat64Histogram final : Float64Histogram {
  void Record(const Context&, double, std::span<const KeyValue>) override {}
};
struct noopInt64Histogram final : Int64Histogram {
  void Record(const Context&, int64_t, std::span<const KeyValue>) override {}
};
struct noopGauge final : ObservableGauge {};

// Creation succeeds for whatever name and options are given, so callers need no special case when
// telemetry is off.
class noopMeter final : public Meter {
 public:
  Result<std::shared_ptr<Int64Counter>> NewInt64Counter(std::string_view, const InstrumentOptions&) override {
    return std::make_shared<noopInt64Counter>();
  }
  Result<std::shared_ptr<Float64Counter>> NewFloat64Counter(std::string_view, const InstrumentOptions&) override {
    return std::make_shared<noopFloat64Counter>();
  }
  Result<std::shared_ptr<Int64UpDownCounter>> NewInt64UpDownCounter(std::string_view,
                                                                    const InstrumentOptions&) override {
    return std::make_shared<noopInt64UpDownCounter>();
  }
  Result<std::shared_ptr<Float64Histogram>> NewFloat64Histogram(std::string_view, const InstrumentOptions&) override {
    return std::make_shared<noopFloat64Histogram>();
  }
  Result<std::shared_ptr<Int64Histogram>> NewInt64Histogram(std::string_view, const InstrumentOptions&) override {
    return std::make_shared<noopInt64Histogram>();
  }
  // The callback is discarded along with the other arguments, so it never runs.
  Result<std::shared_ptr<ObservableGauge>> NewInt64ObservableGauge(std::string_view, const InstrumentOptions&,
                                                                   Int64Callback) override {
    return std::make_shared<noopGauge>();
  }
  Result<std::shared_ptr<ObservableGauge>> NewFloat64ObservableGauge(std::string_view, const InstrumentOptions&,
                                                                     Float64Callback) override {
    return std::make_shared<noopGauge>();
  }
};

class noopMeterProvider final : public MeterProvider {
 public:
  std::shared_ptr<Meter> GetMeter(std::string_view) override { return std::make_shared<noopMeter>(); }
};

// An instrument of the delegating meter: it forwards to the instrument made
// on the real meter in force, or drops the measurement while there is none.
class activatable {
 public:
  virtual ~activatable() = default;
  // Makes the real instrument on m (none when m is null).
  virtual Status Activate(Meter* m) = 0;
};

// Joins two views of one object: callers see the instrument interface I, while the meter sees
// activatable and can keep instruments of different kinds in one list. The maker is kept for the
// object's whole life because every change of provider runs it again.
template <class I>
class delegated : public I, public activatable {
 public:
  using Maker = std::function<Result<std::shared_ptr<I>>(Meter&)>;
  explicit delegated(Maker make) : make_(std::move(make)) {}

  Status Activate(Meter* m) override {
    std::shared_ptr<I> real;
    Status st = Ok();
    // The maker runs before mu_ is taken, so threads that are recording do not wait while the real
    // meter builds an instrument.
    if (m != nullptr) {
      auto made = make_(*m);
      if (made) {
        real = std::move(*made);
      } else {
        // The pointer stays null on failure, so the store below also releases the former
        // counterpart and the instrument drops measurements until a later activation succeeds.
        st = Unexpected(made.error());
      }
    }
    std::lock_guard lock(mu_);
    real_ = std::move(real);
    return st;
  }

 protected:
  // Hands out a shared copy, so a counterpart replaced in the middle of a measurement lives until
  // that call returns, and the lock is not held while the real instrument works.
  std::shared_ptr<I> real() const {
    std::lock_guard lock(mu_);
    return real_;
  }

 private:
  Maker make_;
  // Mutable so that the const reader can lock it.
  mutable std::mutex mu_;
  std::shared_ptr<I> real_;
};

// This and the forwarders below fetch the counterpart once per call and test and use that same
// copy. Asking real() twice could find it present and then gone.
struct dInt64Counter final : delegated<Int64Counter> {
  using delegated::delegated;
  void Add(const Context& ctx, int64_t v, std::span<const KeyValue> a) override {
    if (auto r = real()) r->Add(ctx, v, a);
  }
};
struct dFloat64Counter final : delegated<Float64Counter> {
  using delegated::delegated;
  void Add(const Context& ctx, double v, std::span<const KeyValue> a) override {
    if (auto r = real()) r->Add(ctx, v, a);
  }
};
struct dInt64UpDownCounter final : delegated<Int64UpDownCounter> {
  using delegated::delegated;
  void Add(const Context& ctx, int64_t v, std::span<const KeyValue> a) override {
    if (auto r = real()) r->Add(ctx, v, a);
  }
};
struct dFloat64Histogram final : delegated<Float64Histogram> {
  using delegated::delegated;
  void Record(const Context& ctx, double v, std::span<const KeyValue> a) override {
    if (auto r = real()) r->Record(ctx, v, a);
  }
};
struct dInt64Histogram final : delegated<Int64Histogram> {
  using delegated::delegated;
  void Record(const Context& ctx, int64_t v, std::span<const KeyValue> a) override {
    if (auto r = real()) r->Record(ctx, v, a);
  }
};
// The gauge's callback is registered with the real meter on activation.
struct dGauge final : delegated<ObservableGauge> {
  using delegated::delegated;
};

class delegatingMeter final : public Meter {
 public:
  explicit delegatingMeter(std::string name) : name_(std::move(name)) {}

  // Storing the meter and activating the list happen under the lock that add also takes. An
  // instrument created at the same moment is thus either already listed and activated here, or
  // made afterwards on the new meter; it cannot fall between the two.
  void SetReal(std::shared_ptr<Meter> real) {
    std::lock_guard lock(mu_);
    real_ = std::move(real);
    // This is the only place where entries of dropped instruments are removed.
    std::erase_if(instruments_, [](const std::weak_ptr<activatable>& w) { return w.expired(); });
    for (const auto& w : instruments_) {
      // A real meter that refuses an instrument leaves it dropping.
      if (auto i = w.lock()) (void)i->Activate(real_.get());
    }
  }

  Result<std::shared_ptr<Int64Counter>> NewInt64Counter(std::string_view name, const InstrumentOptions& o) override {
    // The name is copied into the maker because the view may be dead by the time a provider is
    // installed and the maker runs.
    return add<dInt64Counter, Int64Counter>([n = std::string(name), o](Meter& m) { return m.NewInt64Counter(n, o); });
  }
  Result<std::shared_ptr<Float64Counter>> NewFloat64Counter(std::string_view name,
                                                            const InstrumentOptions& o) override {
    return add<dFloat64Counter, Float64Counter>(
        [n = std::string(name), o](Meter& m) { return m.NewFloat64Counter(n, o); });
  }
  Result<std::shared_ptr<Int64UpDownCounter>> NewInt64UpDownCounter(std::string_view name,
                                                                    const InstrumentOptions& o) override {
    return add<dInt64UpDownCounter, Int64UpDownCounter>(
        [n = std::string(name), o](Meter& m) { return m.NewInt64UpDownCounter(n, o); });
  }
  Result<std::shared_ptr<Float64Histogram>> NewFloat64Histogram(std::string_view name,
                                                                const InstrumentOptions& o) override {
    return add<dFloat64Histogram, Float64Histogram>(
        [n = std::string(name), o](Meter& m) { return m.NewFloat64Histogram(n, o); });
  }
  Result<std::shared_ptr<Int64Histogram>> NewInt64Histogram(std::string_view name,
                                                            const InstrumentOptions& o) override {
    return add<dInt64Histogram, Int64Histogram>(
        [n = std::string(name), o](Meter& m) { return m.NewInt64Histogram(n, o); });
  }
  Result<std::shared_ptr<ObservableGauge>> NewInt64ObservableGauge(std::string_view name, const InstrumentOptions& o,
                                                                   Int64Callback cb) override {
    // The callback lives in the maker and is copied out on each activation, so it can be
    // registered again with every later meter. What it captures must therefore stay valid as long
    // as the gauge handle does.
    return add<dGauge, ObservableGauge>([n = std::string(name), o, cb = std::move(cb)](Meter& m) {
      return m.NewInt64ObservableGauge(n, o, cb);
    });
  }
  Result<std::shared_ptr<ObservableGauge>> NewFloat64ObservableGauge(std::string_view name,
                                                                     const InstrumentOptions& o,
                                                                     Float64Callback cb) override {
    return add<dGauge, ObservableGauge>([n = std::string(name), o, cb = std::move(cb)](Meter& m) {
      return m.NewFloat64ObservableGauge(n, o, cb);
    });
  }

 private:
  template <class D, class I>
  Result<std::shared_ptr<I>> add(typename delegated<I>::Maker make) {
    auto d = std::make_shared<D>(std::move(make));
    std::lock_guard lock(mu_);
    // With no real meter yet this succeeds and leaves the instrument dropping. With one in force,
    // its refusal goes back to the caller and the instrument is not listed.
    HY_TRY(d->Activate(real_.get()));
    instruments_.push_back(d);
    return std::shared_ptr<I>(d);
  }

  const std::string name_;
  // Guards real_ and instruments_.
  std::mutex mu_;
  std::shared_ptr<Meter> real_;
  // Weak: an instrument its owner dropped (a gauge handle) is forgotten.
  std::vector<std::weak_ptr<activatable>> instruments_;
};

class delegatingMeterProvider final : public MeterProvider {
 public:
  std::shared_ptr<Meter> GetMeter(std::string_view name) override {
    std::lock_guard lock(mu_);
    // Indexing inserts an empty pointer for a new name, which the test below takes as the sign to
    // create the meter. Later requests for the name get the same meter.
    auto& m = meters_[std::string(name)];
    if (!m) {
      m = std::make_shared<delegatingMeter>(std::string(name));
      // A meter first requested after installation starts out live. The lock is still held, so an
      // Install cannot slip in between and miss it.
      if (real_) m->SetReal(real_->GetMeter(name));
    }
    return m;
  }

  void Install(std::shared_ptr<MeterProvider> real) {
    std::lock_guard lock(mu_);
    real_ = std::move(real);
    // Each forwarder gets the real meter of its own name. The real provider is called with the
    // lock held, so its GetMeter and its instrument creation must not call back into the
    // process-wide provider.
    for (auto& [name, m] : meters_) m->SetReal(real_ ? real_->GetMeter(name) : nullptr);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<MeterProvider> real_;
  // Holds the meters strongly, so they outlast their callers and later installations still reach
  // their instruments.
  std::map<std::string, std::shared_ptr<delegatingMeter>> meters_;
};

// Never destroyed: instruments may be used by threads that outlive main.
const std::shared_ptr<delegatingMeterProvider>& global() {
  // The static is created on first use, which lets initialisers of other globals ask for meters
  // before main starts.
  static auto* p = new std::shared_ptr<delegatingMeterProvider>(std::make_shared<delegatingMeterProvider>());
  return *p;
}

}  // namespace

std::shared_ptr<MeterProvider> GetMeterProvider() { return global(); }

// The argument must not be the provider GetMeterProvider returns: Install would call GetMeter on
// itself while holding the lock that GetMeter takes.
void SetMeterProvider(std::shared_ptr<MeterProvider> provider) { global()->Install(std::move(provider)); }

std::shared_ptr<Meter> GetMeter(std::string_view name) { return global()->GetMeter(name); }

// A separate provider, not the process-wide one, and making it installs nothing.
std::shared_ptr<MeterProvider> NewNoopMeterProvider() { return std::make_shared<noopMeterProvider>(); }

}  // namespace halyard::otel::api
