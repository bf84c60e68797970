#include "util/task_threads.h"

#include <pthread.h>

namespace halyard::util {

TaskThreads::TaskThreads(std::string name, std::chrono::milliseconds idle, size_t keep)
    : name_(std::move(name)), idle_(idle), keep_(keep) {}

TaskThreads::~TaskThreads() {
  Wait();
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void TaskThreads::Run(std::function<void()> task) {
  std::vector<std::thread> left;
  std::unique_lock lock(m_);
  running_++;
  handed_.push_back(std::move(task));
  // Threads that left are joined here, outside the lock they released last.
  for (std::thread::id id : left_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == id) {
        left.push_back(std::move(*it));
        threads_.erase(it);
        break;
      }
    }
  }
  left_.clear();
  // A parked thread not yet claimed by an earlier hand-over takes it.
  if (waiting_ >= handed_.size()) {
    lock.unlock();
    work_.notify_one();
  } else {
    threads_.emplace_back([this] { loop(); });
    lock.unlock();
  }
  for (std::thread& t : left) t.join();
}

void TaskThreads::Wait() {
  std::unique_lock lock(m_);
  idle_cv_.wait(lock, [this] { return running_ == 0; });
}

size_t TaskThreads::Threads() const {
  std::lock_guard lock(m_);
  return alive();
}

void TaskThreads::loop() {
  // A thread started from a named one would carry that name.
  if (!name_.empty()) ::pthread_setname_np(::pthread_self(), name_.c_str());
  std::unique_lock lock(m_);
  while (true) {
    waiting_++;
    const auto ready = [this] { return stopping_ || !handed_.empty(); };
    bool woken = true;
    if (idle_ && alive() > keep_) {
      woken = work_.wait_for(lock, *idle_, ready);
    } else {
      work_.wait(lock, ready);
    }
    waiting_--;
    if (!woken) {
      // Told again under the lock: of two threads idle at once, only one
      // may be beyond those kept.
      if (alive() <= keep_) continue;
      left_.push_back(std::this_thread::get_id());
      return;
    }
    if (handed_.empty()) return;  // stopping with nothing left
    std::function<void()> task = std::move(handed_.front());
    handed_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    running_--;
    if (running_ == 0) idle_cv_.notify_all();
  }
}

}  // namespace halyard::util
