// The queue of one kind of hit between the request threads and its writer
// loop (batcher.cpp); only the batcher and its tests use it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace halyard::instrumentation {
namespace internal {

// Hits in whole batches: senders fill one batch while full ones wait for
// their loop, which takes the oldest by a swap under the lock. The loop then
// neither moves records out one by one nor holds the lock while it does
// (senders waited on it), and the batches' storage goes round without new
// blocks. It holds fullBatches full batches and all but one more: the
// batch that wakes its loop leaves room for the hits that come while it is
// taken and written, so a sender waits only when its loop lags that many
// whole batches behind. More than one covers a loop that stalls (a write
// that waits on the disk), which would otherwise leave each sender asleep
// on the queue.
template <class R>
class BatchQueue {
 public:
  explicit BatchQueue(int batchSize, int fullBatches = 1)
      : batchSize_(static_cast<size_t>(std::max(batchSize, 1))),
        fullBatches_(static_cast<size_t>(std::max(fullBatches, 1))) {
    filling_.reserve(batchSize_);
  }

  // Queues the record if that needs no wait, moving it only then; false
  // when full or closed. completed: the record completed a batch. The
  // queued record is made in place from record, which may be of any type
  // R is made from.
  template <class From>
  bool TryPush(From& record, bool& completed) {
    std::lock_guard lock(m_);
    if (closed_ || !roomLocked()) return false;
    completed = pushLocked(record);
    return true;
  }

  // Waits for room; false when closed, the record dropped. A sender that
  // was waiting when the queue closed still queues its record.
  template <class From>
  bool Push(From& record, bool& completed) {
    std::unique_lock lock(m_);
    if (closed_) return false;
    if (!roomLocked()) {
      waiting_++;
      room_.wait(lock, [this] { return closed_ || roomLocked(); });
      waiting_--;
      if (closed_) {
        filling_.emplace_back(std::move(record));
        if (waiting_ == 0) settled_.notify_all();
        completed = false;
        return true;
      }
    }
    completed = pushLocked(record);
    return true;
  }

  // The full batch into out (empty; its storage goes to the queue); false
  // when none is full. partial: else the batch being filled, if any.
  bool Take(std::vector<R>& out, bool partial) {
    std::lock_guard lock(m_);
    if (!full_.empty()) {
      out.swap(full_.front());
      spare_.push_back(std::move(full_.front()));
      full_.pop_front();
    } else if (partial && !filling_.empty()) {
      out.swap(filling_);
    } else {
      return false;
    }
    if (waiting_ > 0) room_.notify_all();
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
    std::unique_lock lock(m_);
    closed_ = true;
    room_.notify_all();
    settled_.wait(lock, [this] { return waiting_ == 0; });
  }

 private:
  bool roomLocked() const { return full_.size() < fullBatches_ || filling_.size() + 1 < batchSize_; }

  // Only with room: a batch it completes joins the full ones, and the next
  // fills storage a taken batch left.
  template <class From>
  bool pushLocked(From& record) {
    filling_.emplace_back(std::move(record));
    if (filling_.size() < batchSize_) return false;
    full_.push_back(std::move(filling_));
    filling_.clear();
    if (!spare_.empty()) {
      filling_.swap(spare_.back());
      spare_.pop_back();
    }
    if (filling_.capacity() < batchSize_) filling_.reserve(batchSize_);
    return true;
  }

  const size_t batchSize_;
  const size_t fullBatches_;
  std::mutex m_;
  std::condition_variable room_;     // senders waiting for room
  std::condition_variable settled_;  // Close waiting for those senders
  std::vector<R> filling_;
  std::deque<std::vector<R>> full_;  // oldest first
  std::vector<std::vector<R>> spare_;  // emptied storage of taken batches
  int waiting_ = 0;
  bool closed_ = false;
};

}  // namespace internal

}  // namespace halyard::instrumentation
