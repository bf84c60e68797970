// The queue of one kind of hit between the request threads and its writer
// loop (batcher.cpp); only the batcher and its tests use it.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace halyard::instrumentation {
namespace internal {

// The records a batch's storage is made for at first; it grows past that
// as it fills. A batch size set very large then takes no memory for hits
// that have not come.
inline constexpr size_t kReservedRecords = 1024;

// Hits in batches that fill from the senders' chunks. Each sender thread
// gathers its hits in the chunk of its own shard (threads are dealt the shards
// in turn) and moves the chunk into the shared filling batch when it is full or
// would complete that batch; a completed batch joins the full ones, which wait
// for their loop, and the loop takes the oldest by a swap. With one shared
// batch the request threads of every core passed its lock and its last records'
// cache lines between them on every hit; now they meet once a chunk. A chunk is
// a small part of a batch, so that a batch holds the hits of a short span of
// time: when each thread filled a whole batch of its own, batches overlapped in
// time, and the visits' index (by time) took their rows among those already
// stored instead of at its end, a seventh more of the store's work a row. The
// loop neither moves records out one by one nor holds a lock while it writes,
// and the batches' storage goes round without new blocks. It holds fullBatches
// full batches, the one filling, and in each chunk all but one more: the batch
// that wakes its loop leaves room for the hits that come while it is taken and
// written, so a sender waits only when its loop lags that many whole batches
// behind. More than one covers a loop that stalls (a write that waits on the
// disk), which would otherwise leave each sender asleep on the queue. A batch
// is full at its batchSize-th hit: one thread's batchSize hits into an empty
// queue make one full batch.
template <class R>
class BatchQueue {
 public:
  explicit BatchQueue(int batchSize, int fullBatches = 1, int shards = 1)
      : batchSize_(static_cast<size_t>(std::max(batchSize, 1))),
        chunk_(std::clamp<size_t>(batchSize_ / 8, 1, kChunkRecords)),
        reserved_(std::min(batchSize_, kReservedRecords)),
        fullBatches_(static_cast<size_t>(std::max(fullBatches, 1))),
        shardCount_(static_cast<size_t>(std::max(shards, 1))),
        shards_(std::make_unique<shard[]>(shardCount_)) {}

  // Queues the record if that needs no wait, moving it only then; false
  // when full or closed. completed: the record completed a batch. The
  // queued record is made in place from record, which may be of any type
  // R is made from.
  template <class From>
  bool TryPush(From& record, bool& completed) {
    shard& s = mine();
    std::lock_guard lock(s.m);
    if (s.closed) return false;
    return pushLocked(s, record, completed, false);
  }

  // Waits for room; false when closed, the record dropped. A sender that
  // was waiting when the queue closed still queues its record.
  template <class From>
  bool Push(From& record, bool& completed) {
    shard& s = mine();
    {
      std::lock_guard lock(s.m);
      if (s.closed) return false;
      if (pushLocked(s, record, completed, true)) return true;
    }
    // Counted among the waiting now, so a Close waits for this record.
    std::unique_lock shared(m_);
    bool pushed = false;
    while (!pushed) {
      room_.wait(shared, [this] { return closed_ || full_.size() < fullBatches_; });
      const bool closed = closed_;
      shared.unlock();
      {
        std::lock_guard lock(s.m);
        if (closed) {
          s.chunk.emplace_back(std::move(record));
          completed = false;
          pushed = true;
        } else {
          pushed = pushLocked(s, record, completed, false);
        }
      }
      shared.lock();
    }
    if (--waiting_ == 0) settled_.notify_all();
    return true;
  }

  // A full batch into out (empty; its storage goes to the queue); false
  // when none is full.
  bool Take(std::vector<R>& out) {
    std::lock_guard lock(m_);
    if (full_.empty()) return false;
    out.swap(full_.front());
    spare_.push_back(std::move(full_.front()));
    full_.pop_front();
    if (waiting_ > 0) room_.notify_all();
    return true;
  }

  // Every shard's chunk into the filling batch; the batches that completes
  // join the full ones whatever their number, and the loop takes them next.
  void Gather() {
    for (size_t i = 0; i < shardCount_; i++) {
      shard& s = shards_[i];
      std::lock_guard lock(s.m);
      if (s.chunk.empty()) continue;
      std::lock_guard shared(m_);
      moveChunkLocked(s);
    }
  }

  // The batch being filled, if it holds any record.
  bool TakeFilling(std::vector<R>& out) {
    std::lock_guard lock(m_);
    if (filling_.empty()) return false;
    out.swap(filling_);
    refillLocked();
    return true;
  }

  // Senders waiting for room now.
  int Waiting() {
    std::lock_guard lock(m_);
    return waiting_;
  }

  // No record goes in from now on, but those of the senders waiting for
  // room, which have gone in when this returns.
  void Close() {
    for (size_t i = 0; i < shardCount_; i++) {
      std::lock_guard lock(shards_[i].m);
      shards_[i].closed = true;
    }
    std::unique_lock lock(m_);
    closed_ = true;
    room_.notify_all();
    settled_.wait(lock, [this] { return waiting_ == 0; });
  }

 private:
  // The most records a chunk holds: a small part of a batch, and few
  // enough that a sender moving one keeps the shared lock briefly.
  static constexpr size_t kChunkRecords = 32;

  // A line of its own: the senders of one shard meet here, not those of
  // the next.
  struct alignas(64) shard {
    std::mutex m;
    std::vector<R> chunk;
    bool closed = false;
  };

  shard& mine() {
    static std::atomic<size_t> dealt{0};
    thread_local const size_t index = dealt.fetch_add(1, std::memory_order_relaxed);
    return shards_[index % shardCount_];
  }

  // Under m_: the filling batch takes storage a taken batch left.
  void refillLocked() {
    filling_.clear();
    if (!spare_.empty()) {
      filling_.swap(spare_.back());
      spare_.pop_back();
    }
    filled_.store(0, std::memory_order_relaxed);
  }

  // Under s.m and m_: the chunk's records join the filling batch in their
  // order; each batch they complete joins the full ones. True when one did.
  bool moveChunkLocked(shard& s) {
    bool completed = false;
    for (R& r : s.chunk) {
      if (filling_.capacity() < reserved_) filling_.reserve(reserved_);
      filling_.emplace_back(std::move(r));
      if (filling_.size() == batchSize_) {
        full_.push_back(std::move(filling_));
        refillLocked();
        completed = true;
      }
    }
    s.chunk.clear();
    filled_.store(filling_.size(), std::memory_order_relaxed);
    return completed;
  }

  // Under s.m. The record stays in the chunk unless that fills it or, by
  // the count the filling batch last had, completes the batch; then the
  // chunk and the record join the batch under the shared lock. Completing
  // a batch needs room among the full ones; without it nothing changes
  // (counted as waiting when wait says the caller will).
  template <class From>
  bool pushLocked(shard& s, From& record, bool& completed, bool wait) {
    const size_t held = s.chunk.size() + 1;
    if (held < chunk_ && filled_.load(std::memory_order_relaxed) + held < batchSize_) {
      if (s.chunk.capacity() < chunk_) s.chunk.reserve(chunk_);
      s.chunk.emplace_back(std::move(record));
      completed = false;
      return true;
    }
    std::lock_guard lock(m_);
    if (filling_.size() + held >= batchSize_ && full_.size() >= fullBatches_) {
      if (wait) waiting_++;
      return false;
    }
    s.chunk.emplace_back(std::move(record));
    completed = moveChunkLocked(s);
    return true;
  }

  const size_t batchSize_;
  const size_t chunk_;
  const size_t reserved_;
  const size_t fullBatches_;
  const size_t shardCount_;
  std::unique_ptr<shard[]> shards_;
  std::mutex m_;                     // filling_, full_, spare_, waiting_, closed_
  std::condition_variable room_;     // senders waiting for room
  std::condition_variable settled_;  // Close waiting for those senders
  std::vector<R> filling_;
  std::deque<std::vector<R>> full_;    // oldest first
  std::vector<std::vector<R>> spare_;  // emptied storage of taken batches
  int waiting_ = 0;
  bool closed_ = false;
  // filling_'s size, read without the lock by every sender on every hit
  // (whether to take the lock), on a line of its own: it changes once a chunk.
  alignas(64) std::atomic<size_t> filled_{0};
};

}  // namespace internal

}  // namespace halyard::instrumentation
