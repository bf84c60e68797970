// Background loops (reapers, janitors, pollers, heartbeats) without a thread
// each: a loop's periods are countdowns on the process's timers, and its
// passes run on threads its set shares, started when a pass is due and none
// is free, leaving after an idle while. Each loop ends with its own context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/task_threads.h"
#include "util/value.h"

namespace halyard::util {

class PeriodicLoops {
 public:
  // Threads named name; an idle one leaves after idle (the passes at start
  // run side by side, and their threads are not kept for the rare ones),
  // except the last keep: a set of many loops, whose passes come every few
  // seconds, keeps one rather than start a thread for each.
  explicit PeriodicLoops(std::string name = "halyard-loops",
                         std::chrono::milliseconds idle = std::chrono::seconds(5), size_t keep = 0);
  // Join.
  ~PeriodicLoops();
  PeriodicLoops(const PeriodicLoops&) = delete;
  PeriodicLoops& operator=(const PeriodicLoops&) = delete;

  // Runs pass at once when atStart, and again each time every plus a fresh
  // jitter has passed since the last pass began. A period that ends while
  // its pass still runs starts the next pass as soon as that one ends (one
  // is kept, never more). Once ctx is done no pass starts; one under way
  // finishes (a pass that may wait long waits on ctx).
  void Start(const Context& ctx, Duration every, Duration jitter, bool atStart, std::function<void()> pass);

  // Ends every loop, waits for the passes under way and lets go of the
  // passes' captures; later calls do nothing.
  void Join();
  // Threads alive now.
  size_t Threads() const { return threads_.Threads(); }

 private:
  struct loop;
  // Under the loop's lock: the countdown to its next pass.
  void armLocked(const std::shared_ptr<loop>& l);
  void runPasses(const std::shared_ptr<loop>& l);

  TaskThreads threads_;
  std::mutex mu_;
  std::vector<std::shared_ptr<loop>> loops_;
};

}  // namespace halyard::util
