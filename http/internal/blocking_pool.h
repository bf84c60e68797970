// The blocking pool handlers run on: one thread per CPU at first, one more
// whenever every thread is busy (up to a bound), idle extra threads leave
// after a minute. Joined when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace halyard::http::internal {

class BlockingPool {
 public:
  // Beyond base threads, a new one starts only when jobs wait, no thread
  // took one for growAfter and none of the threads is running or
  // runnable (or the oldest has waited kStarvedFactor times that): threads
  // stuck in slow calls are replaced, while jobs queued behind busy CPUs
  // get no threads that would only compete for them.
  BlockingPool(int base, int max, std::chrono::milliseconds idle = std::chrono::minutes(1),
               std::chrono::microseconds growAfter = std::chrono::milliseconds(2));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues job; a new thread starts when none is free and the bound allows.
  // Move-only: a job may own the handler of the coroutine it resumes.
  void Run(std::move_only_function<void()> job);
  // Threads alive now.
  int Threads() const;
  // Threads parked waiting for a job.
  int Waiting() const;

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr int kStarvedFactor = 25;
  struct Job {
    std::move_only_function<void()> run;
    Clock::time_point queued;
  };
  void work();
  void grow();
  // Under mu_.
  void startThread();
  // Whether any of these threads of this process is running or waits for
  // a CPU (not sleeping in a call).
  static bool anyRunnable(const std::vector<int>& tids);

  const int base_;
  const int max_;
  const std::chrono::milliseconds idle_;
  const std::chrono::microseconds growAfter_;
  // A thread waiting for a job. The one that began to wait last is woken
  // first: a light load then keeps to the few threads (and CPUs) that are
  // still warm instead of waking each idle one in turn. It sleeps on a word
  // of its own outside mu_: woken from a condition variable it would take
  // mu_ back marked contended, and its unlock would cost one more futex
  // call per job.
  struct Waiter {
    // Under mu_: taken off waiting_ for a job.
    bool woken = false;
    // 1 once signalled; the thread sleeps while it is 0.
    std::atomic<uint32_t> word{0};
    void signal();
    // Until signalled or for at most d.
    void sleep(Clock::duration d);
  };
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Waiter>> waiting_;
  std::condition_variable growCv_;
  std::deque<Job> jobs_;
  // Kernel thread ids of the threads started.
  std::vector<int> tids_;
  int threads_ = 0;
  int free_ = 0;
  uint64_t taken_ = 0;
  bool growerWaits_ = false;
  bool stopping_ = false;
  std::vector<std::thread> all_;
  std::vector<std::thread::id> exited_;
  std::thread grower_;
};

}  // namespace halyard::http::internal
