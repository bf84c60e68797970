#include "http/internal/hand_back.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <time.h>

#include "http/internal/blocking_pool.h"

namespace halyard::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Many jobs on the pool at once, and a chain in which each handed-back
// function starts the next hand-off: every function runs once, on the
// context's thread, and once none is expected the context runs out of work
// (run returns rather than waiting on the eventfd for its time limit).
TEST(HandBack, RunsEachOnTheContextsThreadAndLeavesNoWorkBehind) {
  constexpr int kJobs = 2000;
  constexpr int kChain = 300;
  asio::io_context ioc{1};
  auto& back = asio::use_service<internal::HandBack>(ioc);
  internal::BlockingPool pool(4, 4);
  std::thread::id ioThread;
  int ran = 0;
  int chained = 0;
  std::atomic<int> elsewhere{0};
  const auto onIOThread = [&] {
    if (std::this_thread::get_id() != ioThread) elsewhere++;
  };
  std::function<void()> link = [&] {
    onIOThread();
    if (++chained == kChain) return;
    back.Expect();
    pool.Run([&] { back.Post(link); });
  };
  asio::post(ioc, [&] {
    ioThread = std::this_thread::get_id();
    for (int i = 0; i < kJobs; i++) {
      back.Expect();
      pool.Run([&] {
        back.Post([&] {
          onIOThread();
          ran++;
        });
      });
    }
    back.Expect();
    pool.Run([&] { back.Post(link); });
  });
  const auto start = std::chrono::steady_clock::now();
  ioc.run_for(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(ran, kJobs);
  EXPECT_EQ(chained, kChain);
  EXPECT_EQ(elsewhere.load(), 0);
}

// While a slow job runs the I/O thread sleeps: the eventfd a hand-back
// left behind must not keep waking it.
TEST(HandBack, TheContextsThreadSleepsWhileAJobRuns) {
  asio::io_context ioc{1};
  auto& back = asio::use_service<internal::HandBack>(ioc);
  internal::BlockingPool pool(1, 1);
  const auto threadCpu = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  std::chrono::nanoseconds before{}, after{};
  asio::post(ioc, [&] {
    back.Expect();
    pool.Run([&] {
      back.Post([&] {
        before = threadCpu();
        back.Expect();
        pool.Run([&] {
          std::this_thread::sleep_for(300ms);
          back.Post([&] { after = threadCpu(); });
        });
      });
    });
  });
  ioc.run_for(10s);
  ASSERT_GT(after.count(), 0);
  EXPECT_LT(after - before, 100ms);
}

}  // namespace
}  // namespace halyard::http
