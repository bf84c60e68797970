#include "otel/sdk/periodic_reader.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "util/fmt.h"

namespace halyard::otel::sdk {
namespace {

std::chrono::milliseconds envMillis(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long long ms = std::strtoll(v, &end, 10);
  if (*end != '\0' || ms <= 0) return fallback;
  return std::chrono::milliseconds(ms);
}

class periodicReader final : public MetricReader {
 public:
  periodicReader(std::weak_ptr<MeterProvider> p, MetricExportFunc fn, PeriodicReaderOptions o)
      : provider_(std::move(p)), export_(std::move(fn)), o_(std::move(o)) {}

  void Start() {
    thread_ = std::thread([this] { loop(); });
  }

  ~periodicReader() override {
    stop();
  }

  Status Shutdown(const Context& ctx) override {
    if (!stop()) return Ok();
    return collectAndExport(ctx);
  }

 private:
  // Whether this call stopped the thread.
  bool stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return true;
  }

  void loop() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (cv_.wait_for(lock, o_.Interval, [this] { return stopped_; })) break;
      lock.unlock();
      Status st = collectAndExport(Context::Background());
      if (!st && o_.OnError) o_.OnError(st.error());
      lock.lock();
    }
  }

  Status collectAndExport(const Context& parent) {
    auto p = provider_.lock();
    if (!p) return Ok();
    auto [ctx, cancel] = WithTimeout(parent, o_.Timeout);
    Status callbacks = Ok();
    const ResourceMetrics rm = p->Collect(ctx, &callbacks);
    if (!callbacks && o_.OnError) o_.OnError(callbacks.error());
    Status st = export_(ctx, rm);
    cancel();
    return st;
  }

  std::weak_ptr<MeterProvider> provider_;
  MetricExportFunc export_;
  PeriodicReaderOptions o_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

PeriodicReaderOptions PeriodicReaderOptionsFromEnv() {
  PeriodicReaderOptions o;
  o.Interval = envMillis("OTEL_METRIC_EXPORT_INTERVAL", o.Interval);
  o.Timeout = envMillis("OTEL_METRIC_EXPORT_TIMEOUT", o.Timeout);
  return o;
}

std::shared_ptr<MetricReader> NewPeriodicReader(const std::shared_ptr<MeterProvider>& provider,
                                                MetricExportFunc exportFn, PeriodicReaderOptions o) {
  auto r = std::make_shared<periodicReader>(provider, std::move(exportFn), std::move(o));
  r->Start();
  provider->AddReader(r);
  return r;
}

}  // namespace halyard::otel::sdk
