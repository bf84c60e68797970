// Threads that outlive their task: a steady stream of short tasks runs on
// threads that are already warm (scheduled, caches filled) instead of
// starting one each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <deque>
#include <vector>

namespace halyard::util {

class TaskThreads {
 public:
  // Threads stay until the destructor.
  TaskThreads() = default;
  // Threads named name (at most 15 characters) that leave once parked for
  // idle with nothing to do, so that a set used now and then keeps none;
  // the last keep of them stay, so that tasks that come every few idle
  // whiles do not start a thread each.
  TaskThreads(std::string name, std::chrono::milliseconds idle, size_t keep = 0);
  // Waits for the running tasks, then ends the threads.
  ~TaskThreads();
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // Runs task on an idle thread, or on a new one when none is idle; never
  // waits for another task.
  void Run(std::function<void()> task);
  // Blocks until no task is running.
  void Wait();
  // Threads alive now.
  size_t Threads() const;

 private:
  void loop();
  // Under m_.
  size_t alive() const { return threads_.size() - left_.size(); }

  const std::string name_;
  const std::optional<std::chrono::milliseconds> idle_;
  const size_t keep_ = 0;
  mutable std::mutex m_;
  std::condition_variable work_;  // a task was handed over, or stopping
  std::condition_variable idle_cv_;  // a task ended
  std::deque<std::function<void()>> handed_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> left_;  // threads that left, joined by the next Run
  size_t waiting_ = 0;  // threads parked for a task
  size_t running_ = 0;  // tasks handed over and not yet finished
  bool stopping_ = false;
};

}  // namespace halyard::util
