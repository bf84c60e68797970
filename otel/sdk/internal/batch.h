// The queue behind the batch span and log processors: items wait in a
// bounded queue (a full queue drops, never blocks) and leave in batches from
// a thread of its own, at the schedule delay or as soon as a batch is full.
// Only the SDK's processors include this.
#pragma once

#include <chrono>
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

template <class T>
class BatchQueue {
 public:
  // Sends one batch; called by one thread at a time.
  using ExportFunc = std::function<Status(const Context&, std::vector<T>)>;

  BatchQueue(ExportFunc exportFn, BatchOptions o) : export_(std::move(exportFn)), o_(o) {
    thread_ = std::thread([this] { run(); });
  }
  ~BatchQueue() { (void)Shutdown(Context::Background()); }
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // Queues item; false (the item dropped) when the queue is full or shut.
  bool Push(T item) {
    std::lock_guard lock(mu_);
    if (stopped_ || queue_.size() >= o_.MaxQueueSize) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(item));
    if (queue_.size() >= o_.MaxExportBatchSize) cv_.notify_one();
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
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  std::vector<T> take() {
    std::lock_guard lock(mu_);
    const size_t n = std::min(queue_.size(), o_.MaxExportBatchSize);
    std::vector<T> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
    queue_.erase(queue_.begin(), queue_.begin() + n);
    return batch;
  }

  void run() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, o_.ScheduleDelay, [this] { return stopped_ || queue_.size() >= o_.MaxExportBatchSize; });
        if (stopped_) return;
        if (queue_.empty()) continue;
      }
      auto [ctx, cancel] = WithTimeout(Context::Background(), o_.ExportTimeout);
      std::lock_guard exporting(exportMu_);
      (void)export_(ctx, take());
      cancel();
    }
  }

  ExportFunc export_;
  const BatchOptions o_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  size_t dropped_ = 0;
  bool stopped_ = false;
  std::mutex exportMu_;
  std::thread thread_;
};

}  // namespace halyard::otel::sdk::internal
