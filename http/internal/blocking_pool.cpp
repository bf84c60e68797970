#include "http/internal/blocking_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "util/thread_name.h"

namespace halyard::http::internal {

BlockingPool::BlockingPool(int base, int max, std::chrono::milliseconds idle, std::chrono::microseconds growAfter)
    : base_(base < 1 ? 1 : base), max_(max < base_ ? base_ : max), idle_(idle), growAfter_(growAfter) {
  if (max_ > base_) {
    grower_ = std::thread([this] {
      util::NameThisThread("halyard-grow");
      grow();
    });
  }
}

void BlockingPool::Waiter::signal() {
  word.store(1, std::memory_order_release);
  ::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void BlockingPool::Waiter::sleep(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  timespec left{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // A signal before the call leaves the word at 1: the call returns at once.
  if (word.load(std::memory_order_acquire) == 0) {
    ::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, &left, nullptr, 0);
  }
}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(all_);
    waiting = waiting_;
  }
  for (auto& w : waiting) w->signal();
  growCv_.notify_all();
  if (grower_.joinable()) grower_.join();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void BlockingPool::startThread() {
  threads_++;
  // Free from now on: jobs queued before it runs are its own.
  free_++;
  all_.emplace_back([this] { work(); });
}

void BlockingPool::Run(std::move_only_function<void()> job) {
  std::vector<std::thread> left;
  std::shared_ptr<Waiter> wake;
  bool wakeGrower = false;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(Job{std::move(job), Clock::now()});
    const bool freeThread = free_ >= static_cast<int>(jobs_.size());
    if (!freeThread && threads_ < base_) {
      startThread();
    } else if (!freeThread) {
      // Every thread is busy: the grower decides whether the wait is long
      // enough for one more.
      wakeGrower = growerWaits_ && threads_ < max_;
    }
    if ((freeThread || free_ > 0) && !waiting_.empty()) {
      wake = std::move(waiting_.back());
      waiting_.pop_back();
      wake->woken = true;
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
  if (wake) wake->signal();
  if (wakeGrower) growCv_.notify_one();
  for (auto& t : left) t.join();
}

int BlockingPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

int BlockingPool::Waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiting_.size());
}

void BlockingPool::grow() {
  std::unique_lock lock(mu_);
  // A job nobody will take (the first free_ ones are promised to threads
  // waking up) and room for a thread.
  auto waiting = [this] { return static_cast<int>(jobs_.size()) > free_ && threads_ < max_; };
  while (!stopping_) {
    if (!waiting()) {
      growerWaits_ = true;
      growCv_.wait(lock);
      growerWaits_ = false;
      continue;
    }
    const uint64_t takenBefore = taken_;
    growCv_.wait_for(lock, growAfter_);
    if (stopping_ || !waiting()) continue;
    // Jobs that move, only slowly, get a thread when the oldest has waited
    // long.
    const Clock::time_point oldest = jobs_[static_cast<size_t>(free_)].queued;
    if (Clock::now() - oldest >= kStarvedFactor * growAfter_) {
      startThread();
      continue;
    }
    if (taken_ != takenBefore) continue;
    // No thread took a job meanwhile. If one of them is runnable (busy, or
    // woken for a job and not yet on a CPU) the pool is short of CPU, not
    // of threads: one more would only take its turns.
    const std::vector<int> tids = tids_;
    lock.unlock();
    const bool runnable = anyRunnable(tids);
    lock.lock();
    if (!runnable && !stopping_ && waiting() && taken_ == takenBefore) startThread();
  }
}

bool BlockingPool::anyRunnable(const std::vector<int>& tids) {
  char path[64];
  char buf[512];
  for (int tid : tids) {
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
    FILE* f = std::fopen(path, "re");
    if (!f) continue;
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // "tid (name) S ...": the name may hold spaces and parentheses.
    const char* close = std::strrchr(buf, ')');
    if (close && close[1] == ' ' && close[2] == 'R') return true;
  }
  return false;
}

void BlockingPool::work() {
  // A thread started from an I/O thread would carry its name.
  ::pthread_setname_np(::pthread_self(), "halyard-pool");
  // Handlers are control-plane work: waking one must not preempt the I/O
  // threads that carry every connection's bytes.
  sched_param none{};
  ::sched_setscheduler(0, SCHED_BATCH, &none);
  auto self = std::make_shared<Waiter>();
  const int tid = static_cast<int>(::gettid());
  std::unique_lock lock(mu_);
  tids_.push_back(tid);
  for (;;) {
    // Counted free here (by startThread the first time round).
    if (jobs_.empty() && !stopping_) {
      self->woken = false;
      waiting_.push_back(self);
      const Clock::time_point until = Clock::now() + idle_;
      bool idle = false;
      while (!self->woken && !stopping_) {
        const Clock::duration left = until - Clock::now();
        if (left <= Clock::duration::zero()) {
          idle = true;
          break;
        }
        // Cleared under mu_: a signal for this wait comes after the waker
        // took self off waiting_, which needs mu_. A late one of an earlier
        // wait only wakes it to look again.
        self->word.store(0, std::memory_order_relaxed);
        lock.unlock();
        self->sleep(left);
        lock.lock();
      }
      if (!self->woken) std::erase(waiting_, self);
      // Idle for the whole period: extra threads leave, the base stays.
      if (idle && jobs_.empty() && threads_ > base_) break;
    }
    if (jobs_.empty()) {
      if (stopping_) break;
      continue;
    }
    free_--;
    auto job = std::move(jobs_.front().run);
    jobs_.pop_front();
    taken_++;
    lock.unlock();
    job();
    lock.lock();
    free_++;
  }
  std::erase(tids_, tid);
  free_--;
  threads_--;
  exited_.push_back(std::this_thread::get_id());
}

}  // namespace halyard::http::internal
