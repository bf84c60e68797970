// The blocking pool handlers run on: one thread per CPU at first, one more
// whenever every thread is busy (up to a bound), idle extra threads leave
// after a minute. Joined when destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace halyard::http::internal {

class BlockingPool {
 public:
  BlockingPool(int base, int max, std::chrono::milliseconds idle = std::chrono::minutes(1));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues job; a new thread starts when none is free and the bound allows.
  void Run(std::function<void()> job);
  // Threads alive now.
  int Threads() const;

 private:
  void work();

  const int base_;
  const int max_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int threads_ = 0;
  int free_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> all_;
  std::vector<std::thread::id> exited_;
};

}  // namespace halyard::http::internal
