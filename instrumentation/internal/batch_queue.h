// The queue of one kind of hit between the request threads and its writer
// loop (batcher.cpp); only the batcher and its tests use it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace halyard::instrumentation {
namespace internal {

// Hits in whole batches: senders fill one batch while a full one waits for
// its loop, which takes it by a swap under the lock. The loop then neither
// moves records out one by one nor holds the lock while it does (senders
// waited on it), and the batches' storage goes round without new blocks.
// It holds a full batch and all but one more: the batch that wakes its
// loop leaves room for the hits that come while it is taken and written,
// so a sender waits only when its loop lags a whole batch behind.
template <class R>
class BatchQueue {
 public:
  explicit BatchQueue(int batchSize) : batchSize_(static_cast<size_t>(std::max(batchSize, 1))) {
    filling_.reserve(batchSize_);
    full_.reserve(batchSize_);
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
      out.swap(full_);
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
  bool roomLocked() const { return full_.empty() || filling_.size() + 1 < batchSize_; }

  // Only with room: a batch it completes becomes the full one.
  template <class From>
  bool pushLocked(From& record) {
    filling_.emplace_back(std::move(record));
    if (filling_.size() < batchSize_) return false;
    full_.swap(filling_);
    return true;
  }

  const size_t batchSize_;
  std::mutex m_;
  std::condition_variable room_;     // senders waiting for room
  std::condition_variable settled_;  // Close waiting for those senders
  std::vector<R> filling_;
  std::vector<R> full_;
  int waiting_ = 0;
  bool closed_ = false;
};

}  // namespace internal

}  // namespace halyard::instrumentation
