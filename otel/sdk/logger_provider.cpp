/*
 * Carries log records from the logging threads to an exporter. A logger copies the record, adds
 * scope, span context and resource, and pushes it to the batch queue, which calls the exporter.
 * Provider and loggers share one state, so a logger may outlive its provider; its Emit then
 * returns early.
 */
#include "otel/sdk/logger_provider.h"

#include <atomic>

#include "otel/sdk/internal/batch.h"
#include "otel/sdk/meter_provider.h"

namespace halyard::otel::sdk {

struct LoggerProvider::state {
  state(std::shared_ptr<LogExporter> e, BatchOptions o)
      : exporter(std::move(e)),
        queue(
            [ex = exporter](const Context& ctx, std::vector<std::shared_ptr<const LogData>> logs) {
              return ex->ExportLogs(ctx, std::move(logs));
            },
            o) {}
  std::shared_ptr<const Resource> resource;
  // The resource without ownership, for each record: lines are logged on
  // every thread, and a shared count would be touched by all of them.
  std::shared_ptr<const Resource> resourceView;
  // Must stay declared before queue: members are initialised in this order, and the queue's
  // callback copies this pointer.
  std::shared_ptr<LogExporter> exporter;
  internal::BatchQueue<std::shared_ptr<const LogData>> queue;
  std::atomic<bool> shutdown{false};
};

namespace {

class logger final : public api::Logger {
 public:
  logger(std::shared_ptr<LoggerProvider::state> st, std::string scope) : st_(std::move(st)), scope_(std::move(scope)) {}

  void Emit(const Context& ctx, const api::Record& record) override {
    if (st_->shutdown.load(std::memory_order_relaxed)) return;
    auto d = std::make_shared<LogData>();
    d->Scope = scope_;
    d->Record = record;
    // A default time point means not set; a time the caller gave is kept.
    if (d->Record.ObservedTimestamp() == api::Record::TimePoint{}) {
      d->Record.SetObservedTimestamp(std::chrono::system_clock::now());
    }
    d->Span = api::SpanContextFromContext(ctx);
    // The view does not keep the resource alive, the state does, so Res must not be read once the
    // state is gone.
    d->Res = st_->resourceView;
    (void)st_->queue.Push(std::move(d));
  }

 private:
  std::shared_ptr<LoggerProvider::state> st_;
  std::string scope_;
};

}  // namespace

BatchOptions DefaultLogBatchOptions() {
  BatchOptions o;
  o.ScheduleDelay = std::chrono::seconds(1);
  return o;
}

LoggerProvider::LoggerProvider(Resource resource, std::shared_ptr<LogExporter> exporter, BatchOptions o)
    : state_(std::make_shared<state>(std::move(exporter), o)) {
  state_->resource = std::make_shared<const Resource>(std::move(resource));
  // An empty owner plus a raw pointer gives a shared_ptr without a control block, so copies touch
  // no count. It needs resource to be set first.
  state_->resourceView = std::shared_ptr<const Resource>(std::shared_ptr<const Resource>(), state_->resource.get());
}

LoggerProvider::~LoggerProvider() { (void)Shutdown(Context::Background()); }

std::shared_ptr<api::Logger> LoggerProvider::GetLogger(std::string_view scopeName) {
  return std::make_shared<logger>(state_, std::string(scopeName));
}

Status LoggerProvider::ForceFlush(const Context& ctx) { return state_->queue.ForceFlush(ctx); }

Status LoggerProvider::Shutdown(const Context& ctx) {
  // Only the first call gets past this, so the destructor may follow an explicit Shutdown.
  if (state_->shutdown.exchange(true)) return Ok();
  // The queue goes first because its remaining batches still need a working exporter. The exporter
  // is shut down even when the flush failed.
  Status flushed = state_->queue.Shutdown(ctx);
  return JoinStatus(flushed, state_->exporter->Shutdown(ctx));
}

}  // namespace halyard::otel::sdk
