/*
 * Creates recording spans and carries them to the span processors. A tracer's Start makes the
 * identifiers, fills a SpanData and lets each processor see the live span; the first End freezes
 * that data into one immutable object that all processors share. Provider and tracers own a common
 * state, while spans merely point at it. Shutdown turns later starts into spans that record
 * nothing and then shuts down the processors.
 */
#include "otel/sdk/tracer_provider.h"

#include <mutex>
#include <random>
#include <thread>

#include "otel/sdk/internal/batch.h"
#include "otel/sdk/meter_provider.h"

namespace halyard::otel::sdk {

struct TracerProvider::state {
  std::shared_ptr<const Resource> resource;
  // The same resource without ownership, handed to every span: sharing the
  // owner would make every span of every thread touch one reference count.
  std::shared_ptr<const Resource> resourceView;
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  std::atomic<bool> shutdown{false};
};

namespace {

// A generator per thread: identifiers are made on every thread at once.
uint64_t random64() {
  // Seeded once per thread; the thread id is mixed in so that threads differ even if the random
  // device repeats itself.
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ std::hash<std::thread::id>()(std::this_thread::get_id());
  }());
  uint64_t v;
  // An identifier of all zero bytes is invalid in trace context, so a zero draw is thrown away.
  do {
    v = gen();
  } while (v == 0);
  return v;
}

template <size_t N>
void fill(std::array<uint8_t, N>& bytes) {
  // Each draw fills eight bytes, lowest byte first: a 16-byte trace id takes two draws and an
  // 8-byte span id takes one. The inner bound covers a size that is not a multiple of eight.
  for (size_t i = 0; i < N; i += 8) {
    const uint64_t v = random64();
    for (size_t j = 0; j < 8 && i + j < N; ++j) bytes[i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
}

constexpr size_t kMaxAttributes = 128;

class recordingSpan final : public ReadWriteSpan {
 public:
  recordingSpan(const TracerProvider::state* st, SpanData d) : st_(st), context_(d.Context), data_(std::move(d)) {}
  ~recordingSpan() override = default;

  api::SpanContext GetSpanContext() const override { return context_; }
  bool IsRecording() const override {
    std::lock_guard lock(mu_);
    return !ended_;
  }
  const std::string& Name() const override { return data_.Name; }
  void End() override { EndAt(std::chrono::system_clock::now()); }
  void EndAt(TimePoint t) override {
    std::shared_ptr<const SpanData> done;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      data_.End = t;
      // The data is moved out, not copied, so from here on ended_ must keep every setter away from
      // data_.
      done = std::make_shared<const SpanData>(std::move(data_));
    }
    // Processors run outside the lock, so a slow one does not block other threads that use this
    // span. The early return above ensures that they see the span once, even if End is called
    // again.
    for (const auto& p : st_->processors) p->OnEnd(done);
  }
  void SetAttributes(std::span<const api::KeyValue> attrs) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    for (const auto& kv : attrs) set(kv);
  }
  void SetStatus(api::StatusCode code, std::string_view description) override {
    std::lock_guard lock(mu_);
    // Ok is final; Unset never replaces a status that was set.
    if (ended_ || data_.Status == api::StatusCode::Ok || code == api::StatusCode::Unset) return;
    data_.Status = code;
    // Only an error keeps its description: Error "x" followed by Ok leaves Ok with an empty text.
    data_.StatusDescription = code == api::StatusCode::Error ? std::string(description) : "";
  }
  // Adds an event and leaves the status alone; a caller who wants the span marked as failed must
  // also call SetStatus.
  void RecordError(const Error& err) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    data_.Events.push_back({"exception", std::chrono::system_clock::now(),
                            {api::StringAttr("exception.message", err.Message())}});
  }
  void AddEvent(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    data_.Events.push_back({std::string(name), std::chrono::system_clock::now(), {}});
  }

 private:
  // The caller must hold mu_. A known key is overwritten in place, so it keeps its position and
  // can still change when the span is full; only a new key beyond the limit is dropped and
  // counted.
  void set(const api::KeyValue& kv) {
    for (auto& have : data_.Attributes) {
      if (have.Key == kv.Key) {
        have.Value = kv.Value;
        return;
      }
    }
    if (data_.Attributes.size() >= kMaxAttributes) {
      ++data_.DroppedAttributes;
      return;
    }
    data_.Attributes.push_back(kv);
  }

  // Not owned, for the reason of resourceView; tracers keep it alive.
  const TracerProvider::state* const st_;
  // A constant copy, readable without the lock and still valid after End has moved data_ away. It
  // is declared before data_ because the constructor reads d.Context before moving d.
  const api::SpanContext context_;
  mutable std::mutex mu_;
  bool ended_ = false;
  SpanData data_;
};

class tracer final : public api::Tracer {
 public:
  tracer(std::shared_ptr<TracerProvider::state> st, std::string scope) : st_(std::move(st)), scope_(std::move(scope)) {}

  std::pair<Context, std::shared_ptr<api::Span>> Start(const Context& ctx, std::string_view name,
                                                       const api::SpanStartOptions& o) override {
    const api::SpanContext parent = api::SpanContextFromContext(ctx);
    if (st_->shutdown.load(std::memory_order_relaxed)) {
      // Passes the parent's context on, so that work below this span still belongs to the caller's
      // trace.
      auto span = api::NewNonRecordingSpan(parent);
      return {api::ContextWithSpan(ctx, span), span};
    }
    api::TraceID trace;
    // A child joins its parent's trace; without a valid parent a new trace begins and d.Parent
    // stays invalid.
    if (parent.IsValid()) {
      trace = parent.GetTraceID();
    } else {
      fill(trace.bytes);
    }
    api::SpanID id;
    fill(id.bytes);
    SpanData d;
    d.Scope = scope_;
    d.Name = std::string(name);
    d.Context = api::SpanContext(trace, id, api::FlagsSampled);
    if (parent.IsValid()) d.Parent = parent;
    d.Links = o.links;
    d.Kind = o.kind;
    d.Start = o.startTime.value_or(std::chrono::system_clock::now());
    d.Res = st_->resourceView;
    auto span = std::make_shared<recordingSpan>(st_.get(), std::move(d));
    // Goes through SetAttributes so that starting attributes obey the same rules on repeated keys
    // and the limit.
    if (!o.attributes.empty()) span->SetAttributes(o.attributes);
    for (const auto& p : st_->processors) p->OnStart(ctx, *span);
    return {api::ContextWithSpan(ctx, span), span};
  }

 private:
  std::shared_ptr<TracerProvider::state> st_;
  std::string scope_;
};

class batchSpanProcessor final : public SpanProcessor {
 public:
  batchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions o)
      : exporter_(std::move(exporter)),
        queue_(
            [e = exporter_](const Context& ctx, std::vector<std::shared_ptr<const SpanData>> spans) {
              return e->ExportSpans(ctx, std::move(spans));
            },
            o) {}

  void OnStart(const Context&, ReadWriteSpan&) override {}
  // The result is ignored because a full queue drops the span, and the thread that ends it must
  // not wait or fail.
  void OnEnd(const std::shared_ptr<const SpanData>& span) override { (void)queue_.Push(span); }
  Status ForceFlush(const Context& ctx) override { return JoinStatus(queue_.ForceFlush(ctx), exporter_->ForceFlush(ctx)); }
  Status Shutdown(const Context& ctx) override {
    // The queue finishes before the exporter is shut down, since its remaining spans still have to
    // be exported. A failure here does not keep the exporter from being shut down.
    Status flushed = queue_.Shutdown(ctx);
    return JoinStatus(flushed, exporter_->Shutdown(ctx));
  }

 private:
  // Must be declared before queue_, whose export function copies this pointer while the
  // constructor runs.
  std::shared_ptr<SpanExporter> exporter_;
  internal::BatchQueue<std::shared_ptr<const SpanData>> queue_;
};

}  // namespace

std::shared_ptr<SpanProcessor> NewBatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions o) {
  return std::make_shared<batchSpanProcessor>(std::move(exporter), o);
}

TracerProvider::TracerProvider(Resource resource, std::vector<std::shared_ptr<SpanProcessor>> processors)
    : state_(std::make_shared<state>()) {
  state_->resource = std::make_shared<const Resource>(std::move(resource));
  // Aliasing an empty pointer gives one with no reference count, so copying it into spans touches
  // no shared memory. It is valid only while resource above holds the object.
  state_->resourceView = std::shared_ptr<const Resource>(std::shared_ptr<const Resource>(), state_->resource.get());
  state_->processors = std::move(processors);
}

TracerProvider::~TracerProvider() = default;

std::shared_ptr<api::Tracer> TracerProvider::GetTracer(std::string_view scopeName) {
  return std::make_shared<tracer>(state_, std::string(scopeName));
}

Status TracerProvider::ForceFlush(const Context& ctx) {
  Status all = Ok();
  // A failing processor does not stop the others from being flushed.
  for (const auto& p : state_->processors) all = JoinStatus(all, p->ForceFlush(ctx));
  return all;
}

Status TracerProvider::Shutdown(const Context& ctx) {
  // Only the first call does the work; a later one returns Ok at once, even if the first is still
  // running or failed.
  if (state_->shutdown.exchange(true)) return Ok();
  Status all = Ok();
  for (const auto& p : state_->processors) all = JoinStatus(all, p->Shutdown(ctx));
  return all;
}

}  // namespace halyard::otel::sdk
