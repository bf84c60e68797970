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
// that have not come, once for each shard and the loop.
inline constexpr size_t kReservedRecords = 1024;

// Hits in whole batches: each sender thread fills the batch of its own
// shard (threads are dealt the shards in turn), and a batch it completes
// joins the full ones, which wait for their loop; the loop takes the oldest
// by a swap. With one shared batch the request threads of every core passed
// its lock and its last records' cache lines between them on every hit; now
// they meet only once a batch. The loop neither moves records out one by one
// nor holds a lock while it writes, and the batches' storage goes round
// without new blocks. It holds fullBatches full batches and, in each shard,
// all but one more: the batch that wakes its loop leaves room for the hits
// that come while it is taken and written, so a sender waits only when its
// loop lags that many whole batches behind. More than one covers a loop
// that stalls (a write that waits on the disk), which would otherwise leave
// each sender asleep on the queue. A sender's hits go to one shard, so a
// thread's batchSize hits make one full batch.
template <class R>
class BatchQueue {
 public:
  explicit BatchQueue(int batchSize, int fullBatches = 1, int shards = 1)
      : batchSize_(static_cast<size_t>(std::max(batchSize, 1))),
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
          s.filling.emplace_back(std::move(record));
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
  // when none is full. partial: else a shard's batch being filled, if any.
  bool Take(std::vector<R>& out, bool partial) {
    if (takeFull(out)) return true;
    if (!partial) return false;
    for (size_t i = 0; i < shardCount_; i++) {
      if (TakeShard(out, i)) return true;
    }
    return false;
  }

  // The batch shard i is filling, if it holds any record.
  bool TakeShard(std::vector<R>& out, size_t i) {
    shard& s = shards_[i % shardCount_];
    std::lock_guard lock(s.m);
    if (s.filling.empty()) return false;
    out.swap(s.filling);
    return true;
  }

  size_t Shards() const { return shardCount_; }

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
  // A line of its own: the senders of one shard meet here, not those of
  // the next.
  struct alignas(64) shard {
    std::mutex m;
    std::vector<R> filling;
    bool closed = false;
  };

  shard& mine() {
    static std::atomic<size_t> dealt{0};
    thread_local const size_t index = dealt.fetch_add(1, std::memory_order_relaxed);
    return shards_[index % shardCount_];
  }

  bool takeFull(std::vector<R>& out) {
    std::lock_guard lock(m_);
    if (full_.empty()) return false;
    out.swap(full_.front());
    spare_.push_back(std::move(full_.front()));
    full_.pop_front();
    if (waiting_ > 0) room_.notify_all();
    return true;
  }

  // Under s.m. A record that completes a batch needs room among the full
  // ones; without it nothing changes (counted as waiting when wait says the
  // caller will). The batch joins the full ones, and the shard fills
  // storage a taken batch left.
  template <class From>
  bool pushLocked(shard& s, From& record, bool& completed, bool wait) {
    if (s.filling.size() + 1 < batchSize_) {
      if (s.filling.capacity() < reserved_) s.filling.reserve(reserved_);
      s.filling.emplace_back(std::move(record));
      completed = false;
      return true;
    }
    std::lock_guard lock(m_);
    if (full_.size() >= fullBatches_) {
      if (wait) waiting_++;
      return false;
    }
    s.filling.emplace_back(std::move(record));
    full_.push_back(std::move(s.filling));
    s.filling.clear();
    if (!spare_.empty()) {
      s.filling.swap(spare_.back());
      spare_.pop_back();
    }
    completed = true;
    return true;
  }

  const size_t batchSize_;
  const size_t reserved_;
  const size_t fullBatches_;
  const size_t shardCount_;
  std::unique_ptr<shard[]> shards_;
  std::mutex m_;                     // full_, spare_, waiting_, closed_
  std::condition_variable room_;     // senders waiting for room
  std::condition_variable settled_;  // Close waiting for those senders
  std::deque<std::vector<R>> full_;  // oldest first
  std::vector<std::vector<R>> spare_;  // emptied storage of taken batches
  int waiting_ = 0;
  bool closed_ = false;
};

}  // namespace internal

}  // namespace halyard::instrumentation
