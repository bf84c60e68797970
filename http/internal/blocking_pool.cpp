#include "http/internal/blocking_pool.h"

namespace halyard::http::internal {

BlockingPool::BlockingPool(int base, int max, std::chrono::milliseconds idle)
    : base_(base < 1 ? 1 : base), max_(max < base_ ? base_ : max), idle_(idle) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(all_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void BlockingPool::Run(std::function<void()> job) {
  std::vector<std::thread> left;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (free_ < static_cast<int>(jobs_.size()) && threads_ < max_) {
      threads_++;
      all_.emplace_back([this] { work(); });
    } else {
      wake = true;
    }
    // Threads that left are joined here, outside the lock they release last.
    for (auto id : exited_) {
      for (auto it = all_.begin(); it != all_.end(); ++it) {
        if (it->get_id() == id) {
          left.push_back(std::move(*it));
          all_.erase(it);
          break;
        }
      }
    }
    exited_.clear();
  }
  // Outside the lock: a thread woken while it is still held would only
  // block on it again.
  if (wake) cv_.notify_one();
  for (auto& t : left) t.join();
}

int BlockingPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    free_++;
    bool woke = cv_.wait_for(lock, idle_, [this] { return stopping_ || !jobs_.empty(); });
    free_--;
    if (stopping_ && jobs_.empty()) break;
    if (!woke) {
      // Idle for the whole period: extra threads leave, the base stays.
      if (threads_ > base_) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
  threads_--;
  exited_.push_back(std::this_thread::get_id());
}

}  // namespace halyard::http::internal
