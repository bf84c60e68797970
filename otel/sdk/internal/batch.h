// The queue behind the batch span and log processors: items wait in a
// bounded queue (a full queue drops, never blocks) and leave in batches from
// a thread of its own, at the schedule delay or as soon as a batch is full.
// The queue is split into shards, each with its own lock, under one bound,
// so that threads recording at once do not queue on one lock.
// Only the SDK's processors include this.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <iterator>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "otel/sdk/batch_options.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::otel::sdk::internal {

// The shard of the calling thread: threads are spread over the shards once,
// so that threads making spans at once rarely share a lock.
size_t ThreadShard(size_t shards);

template <class T>
class BatchQueue {
 public:
  // Sends one batch; called by one thread at a time.
  using ExportFunc = std::function<Status(const Context&, std::vector<T>)>;

  BatchQueue(ExportFunc exportFn, BatchOptions o)
      : export_(std::move(exportFn)), o_(o) {
    thread_ = std::thread([this] { run(); });
  }
  ~BatchQueue() { (void)Shutdown(Context::Background()); }
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // Queues item; false (the item dropped) when the queue is full or shut.
  bool Push(T item) {
    // A full queue is seen without a write, so dropping costs the threads
    // nothing they share.
    shard& s = shards_[ThreadShard(kShards)];
    if (size_.load(std::memory_order_relaxed) >= o_.MaxQueueSize) {
      s.dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    const size_t before = size_.fetch_add(1, std::memory_order_relaxed);
    if (before >= o_.MaxQueueSize || stopped_.load(std::memory_order_relaxed)) {
      size_.fetch_sub(1, std::memory_order_relaxed);
      s.dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    {
      std::lock_guard lock(s.mu);
      s.items.push_back(std::move(item));
    }
    if (before + 1 == o_.MaxExportBatchSize) cv_.notify_one();
    return true;
  }

  // Sends everything queued now, on the caller's thread; the first export
  // error is returned.
  [[nodiscard]] Status ForceFlush(const Context& ctx) {
    std::lock_guard exporting(exportMu_);
    Status first = Ok();
    for (;;) {
      std::vector<T> batch = take();
      if (batch.empty()) return first;
      Status st = export_(ctx, std::move(batch));
      if (!st && first) first = st;
      if (ctx.Err()) return first;
    }
  }

  // Ends the thread and sends what is left; later pushes drop.
  [[nodiscard]] Status Shutdown(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return Ok();
      stopped_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return ForceFlush(ctx);
  }

  // Items dropped because the queue was full.
  size_t Dropped() const {
    size_t n = 0;
    for (const shard& s : shards_) n += s.dropped.load();
    return n;
  }

 private:
  static constexpr size_t kShards = 8;
  struct alignas(64) shard {
    std::mutex mu;
    std::deque<T> items;
    std::atomic<size_t> dropped{0};
  };

  // Up to a batch, taken from the shards in turn.
  std::vector<T> take() {
    std::vector<T> batch;
    for (shard& s : shards_) {
      std::lock_guard lock(s.mu);
      const size_t n = std::min(s.items.size(), o_.MaxExportBatchSize - batch.size());
      std::move(s.items.begin(), s.items.begin() + static_cast<std::ptrdiff_t>(n), std::back_inserter(batch));
      s.items.erase(s.items.begin(), s.items.begin() + static_cast<std::ptrdiff_t>(n));
      if (batch.size() == o_.MaxExportBatchSize) break;
    }
    size_.fetch_sub(batch.size(), std::memory_order_relaxed);
    return batch;
  }

  void run() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, o_.ScheduleDelay, [this] { return stopped_ || size_.load() >= o_.MaxExportBatchSize; });
        if (stopped_) return;
      }
      std::lock_guard exporting(exportMu_);
      std::vector<T> batch = take();
      if (batch.empty()) continue;
      auto [ctx, cancel] = WithTimeout(Context::Background(), o_.ExportTimeout);
      (void)export_(ctx, std::move(batch));
      cancel();
    }
  }

  ExportFunc export_;
  const BatchOptions o_;
  std::array<shard, kShards> shards_;
  // Items queued over all shards; the one count every push touches.
  std::atomic<size_t> size_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopped_{false};
  std::mutex exportMu_;
  std::thread thread_;
};

}  // namespace halyard::otel::sdk::internal
