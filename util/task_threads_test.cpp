/*
 * Checks when a task reuses a parked thread, when it starts a new one, and when threads end. Tasks
 * report through captured locals, and Wait is what makes the plain ones readable without a lock.
 * Where tasks must overlap they block on a shared future, which has to be released before Wait can
 * return. Polling gives up after 200 sleeps of 5 ms, about a second.
 */
#include "util/task_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace halyard::util {
namespace {

using namespace std::chrono_literals;

TEST(TaskThreads, ATaskAfterAnotherEndedRunsOnTheSameThread) {
  TaskThreads threads;
  std::set<std::thread::id> seen;
  for (int i = 0; i < 5; i++) {
    threads.Run([&] { seen.insert(std::this_thread::get_id()); });
    // The worker ends its task and parks under one hold of the lock, so once Wait returns the next
    // Run finds it waiting.
    threads.Wait();
  }
  EXPECT_EQ(seen.size(), 1u);
}

TEST(TaskThreads, TasksRunningAtOnceEachGetAThreadAndNoneWaitsForAnother) {
  TaskThreads threads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 4; i++) {
    threads.Run([&, released] {
      started++;
      released.wait();
    });
  }
  // All four block until released, so they run side by side.
  for (int i = 0; i < 200 && started < 4; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(started, 4);
  // A task handed over from inside a running one does not wait either.
  std::promise<void> inner;
  // The four blocked tasks and the outer one occupy five threads, so the inner task needs a sixth.
  threads.Run([&] { threads.Run([&] { inner.set_value(); }); });
  EXPECT_EQ(inner.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
  threads.Wait();
}

TEST(TaskThreads, WaitAndTheDestructorLetRunningTasksFinish) {
  std::atomic<int> finished{0};
  {
    TaskThreads threads;
    for (int i = 0; i < 3; i++) {
      threads.Run([&] {
        std::this_thread::sleep_for(20ms);
        finished++;
      });
    }
    threads.Wait();
    EXPECT_EQ(finished, 3);
    // No Wait follows: the destructor at the end of the block must bring the count from 3 to 4.
    threads.Run([&] {
      std::this_thread::sleep_for(20ms);
      finished++;
    });
  }
  EXPECT_EQ(finished, 4);
}

TEST(TaskThreads, NamedThreadsLeaveAfterTheirIdleWhileAndNewOnesStartOnDemand) {
  TaskThreads threads("halyard-tasks", 50ms);
  std::string name;
  threads.Run([&] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
  });
  threads.Wait();
  EXPECT_EQ(name, "halyard-tasks");
  EXPECT_EQ(threads.Threads(), 1u);
  for (int i = 0; i < 200 && threads.Threads() > 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(threads.Threads(), 0u);
  std::promise<void> ran;
  // With no thread parked, Run joins the one that left and starts another.
  threads.Run([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  threads.Wait();
}

TEST(TaskThreads, TheThreadsKeptStayAndServeTheNextTasks) {
  TaskThreads threads("halyard-tasks", 50ms, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::mutex mu;
  std::set<std::thread::id> first;
  for (int i = 0; i < 3; i++) {
    threads.Run([&, released] {
      {
        std::lock_guard lock(mu);
        first.insert(std::this_thread::get_id());
      }
      started++;
      released.wait();
    });
  }
  for (int i = 0; i < 200 && started < 3; i++) std::this_thread::sleep_for(5ms);
  release.set_value();
  threads.Wait();
  EXPECT_EQ(threads.Threads(), 3u);
  for (int i = 0; i < 200 && threads.Threads() > 1; i++) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(150ms);  // several idle whiles: the kept one stays
  // Once two have left, the third sees one alive, no more than the one kept, and parks without a
  // timeout.
  EXPECT_EQ(threads.Threads(), 1u);
  std::thread::id later;
  threads.Run([&] { later = std::this_thread::get_id(); });
  threads.Wait();
  // Any of the three may be the one that stayed, hence the set.
  EXPECT_EQ(first.count(later), 1u);
  EXPECT_EQ(threads.Threads(), 1u);
}

}  // namespace
}  // namespace halyard::util
