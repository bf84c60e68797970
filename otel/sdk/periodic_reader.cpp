/*
 * Runs a thread that collects a provider at a fixed interval and hands the result to an export
 * function. Shutdown stops the thread first and then exports once more on the caller's thread, so
 * the two exports do not overlap.
 */
#include "otel/sdk/periodic_reader.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "util/fmt.h"

namespace halyard::otel::sdk {
namespace {

// Accepts a whole positive decimal number only: "1500" gives 1500 ms, while "10s", "0" and "-5"
// give the fallback.
std::chrono::milliseconds envMillis(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long long ms = std::strtoll(v, &end, 10);
  if (*end != '\0' || ms <= 0) return fallback;
  return std::chrono::milliseconds(ms);
}

// What the reader's thread uses; shared with it, so a reader destroyed on
// that very thread (its provider's last owner letting go mid-export) can
// leave the thread to finish with everything still alive.
struct readerState {
  // Weak because the provider owns its readers; a strong pointer would form a cycle.
  std::weak_ptr<MeterProvider> provider;
  MetricExportFunc exportFn;
  PeriodicReaderOptions o;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;

  Status collectAndExport(const Context& parent) {
    ResourceMetrics rm;
    Status callbacks = Ok();
    auto [ctx, cancel] = WithTimeout(parent, o.Timeout);
    {
      auto p = provider.lock();
      if (!p) return Ok();
      rm = p->Collect(ctx, &callbacks);
    }
    // Callback errors are only reported; the data collected is exported regardless.
    if (!callbacks && o.OnError) o.OnError(callbacks.error());
    Status st = exportFn(ctx, rm);
    cancel();
    return st;
  }

  void loop() {
    std::unique_lock lock(mu);
    while (!stopped) {
      if (cv.wait_for(lock, o.Interval, [this] { return stopped; })) break;
      // Released during the export, so stop() can set the flag without waiting for it.
      lock.unlock();
      Status st = collectAndExport(Context::Background());
      if (!st && o.OnError) o.OnError(st.error());
      lock.lock();
    }
  }
};

class periodicReader final : public MetricReader {
 public:
  explicit periodicReader(std::shared_ptr<readerState> s) : s_(std::move(s)) {
    thread_ = std::thread([s = s_] { s->loop(); });
  }

  ~periodicReader() override { stop(); }

  Status Shutdown(const Context& ctx) override {
    // Only the call that stopped the thread does the final export; later calls return Ok.
    if (!stop()) return Ok();
    return s_->collectAndExport(ctx);
  }

 private:
  // Whether this call stopped the thread.
  bool stop() {
    {
      std::lock_guard lock(s_->mu);
      if (s_->stopped) return false;
      s_->stopped = true;
    }
    s_->cv.notify_all();
    if (thread_.joinable()) {
      // A thread cannot join itself, so it is detached here and ends once loop() sees the flag.
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
    return true;
  }

  std::shared_ptr<readerState> s_;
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
  auto state = std::make_shared<readerState>();
  state->provider = provider;
  state->exportFn = std::move(exportFn);
  state->o = std::move(o);
  auto r = std::make_shared<periodicReader>(std::move(state));
  provider->AddReader(r);
  return r;
}

}  // namespace halyard::otel::sdk
