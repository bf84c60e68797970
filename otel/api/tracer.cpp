#include "otel/api/tracer.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace halyard::otel::api {
namespace {

class noopTracer final : public Tracer {
 public:
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string_view,
                                                  const SpanStartOptions&) override {
    // The child carries the parent's context so that propagation still works.
    auto span = NewNonRecordingSpan(SpanContextFromContext(ctx));
    return {ContextWithSpan(ctx, span), span};
  }
};

class noopProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view) override { return std::make_shared<noopTracer>(); }
};

// A tracer handed out before (or without) a real provider: it asks the
// provider installed at the time of each Start. Every span of every thread
// reads the delegate, so it is one atomic pointer rather than a lock; each
// tracer it ever pointed at is kept, as a thread may still be using it.
class delegatingTracer final : public Tracer {
 public:
  explicit delegatingTracer(std::string scope) : scope_(std::move(scope)) {}

  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string_view name,
                                                  const SpanStartOptions& options) override {
    if (Tracer* real = delegate_.load(std::memory_order_acquire)) return real->Start(ctx, name, options);
    return noop_.Start(ctx, name, options);
  }

  void SetDelegate(const std::shared_ptr<TracerProvider>& provider) {
    std::shared_ptr<Tracer> real = provider ? provider->GetTracer(scope_) : nullptr;
    std::lock_guard lock(m_);
    delegate_.store(real.get(), std::memory_order_release);
    if (real) kept_.push_back(std::move(real));
  }

 private:
  const std::string scope_;
  noopTracer noop_;
  std::atomic<Tracer*> delegate_{nullptr};
  std::mutex m_;
  std::vector<std::shared_ptr<Tracer>> kept_;
};

class delegatingProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view scopeName) override {
    std::lock_guard lock(m_);
    auto& t = tracers_[std::string(scopeName)];
    if (!t) {
      t = std::make_shared<delegatingTracer>(std::string(scopeName));
      t->SetDelegate(real_);
    }
    return t;
  }

  void Install(std::shared_ptr<TracerProvider> real) {
    std::lock_guard lock(m_);
    real_ = std::move(real);
    for (auto& [scope, t] : tracers_) t->SetDelegate(real_);
  }

 private:
  std::mutex m_;
  std::shared_ptr<TracerProvider> real_;
  // One tracer per scope, kept for the life of the process.
  std::map<std::string, std::shared_ptr<delegatingTracer>> tracers_;
};

// Never destroyed: tracers may be used by threads that outlive main.
const std::shared_ptr<delegatingProvider>& globalShared() {
  static auto* p = new std::shared_ptr<delegatingProvider>(std::make_shared<delegatingProvider>());
  return *p;
}

delegatingProvider& global() { return *globalShared(); }

}  // namespace

std::shared_ptr<TracerProvider> GetTracerProvider() {
  // The delegating provider stays the process-wide one: tracers taken from
  // it follow whatever is installed.
  return globalShared();
}

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) { global().Install(std::move(provider)); }

std::shared_ptr<Tracer> GetTracer(std::string_view scopeName) { return global().GetTracer(scopeName); }

std::shared_ptr<TracerProvider> NewNoopTracerProvider() { return std::make_shared<noopProvider>(); }

}  // namespace halyard::otel::api
