#include "util/task_threads.h"

namespace halyard::util {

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
  std::unique_lock lock(m_);
  running_++;
  handed_.push_back(std::move(task));
  // A parked thread not yet claimed by an earlier hand-over takes it.
  if (waiting_ >= handed_.size()) {
    lock.unlock();
    work_.notify_one();
    return;
  }
  threads_.emplace_back([this] { loop(); });
}

void TaskThreads::Wait() {
  std::unique_lock lock(m_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

void TaskThreads::loop() {
  std::unique_lock lock(m_);
  while (true) {
    waiting_++;
    work_.wait(lock, [this] { return stopping_ || !handed_.empty(); });
    waiting_--;
    if (handed_.empty()) return;  // stopping with nothing left
    std::function<void()> task = std::move(handed_.front());
    handed_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    running_--;
    if (running_ == 0) idle_.notify_all();
  }
}

}  // namespace halyard::util
