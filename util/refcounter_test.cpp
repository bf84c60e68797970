#include "util/refcounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "util/io_adaptors.h"

namespace halyard::util {
namespace {

using namespace std::chrono_literals;

TEST(RefCounter, LastReleaseRunsCallbackOnce) {
  int calls = 0;
  auto rc = NewRefCounter([&] { ++calls; });
  rc->Release();
  EXPECT_EQ(calls, 1);

  calls = 0;
  auto again = NewRefCounter([&] { ++calls; });
  again->Acquire();
  again->Release();
  EXPECT_EQ(calls, 0);
  again->Release();
  EXPECT_EQ(calls, 1);
}

TEST(RefCounter, ConcurrentUsersReleaseExactlyOnce) {
  std::atomic<int> calls = 0;
  auto rc = NewRefCounter([&] { ++calls; });
  std::vector<std::thread> users;
  for (int i = 0; i < 8; ++i) {
    rc->Acquire();
    users.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        rc->Acquire();
        rc->Release();
      }
      rc->Release();
    });
  }
  for (auto& t : users) t.join();
  EXPECT_EQ(calls, 0);
  rc->Release();
  EXPECT_EQ(calls, 1);
}

// Captures the process-wide warnings for the life of the test.
class WarningCapture {
 public:
  WarningCapture() {
    SetWarningSink([this](const std::string& line) {
      std::lock_guard lock(m_);
      lines_.push_back(line);
    });
  }
  ~WarningCapture() { SetWarningSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST(DelayRefCounter, ReacquireWithinDelayKeepsTheResource) {
  std::atomic<int> calls = 0;
  auto rc = NewDelayRefCounter(400ms, [&] { ++calls; });
  EXPECT_EQ(rc->Acquire(), 1);
  EXPECT_EQ(rc->Release(), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rc->Acquire(), 1);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(calls, 0);

  EXPECT_EQ(rc->Release(), 0);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(calls, 1);
}

TEST(DelayRefCounter, OverReleaseWarnsAndRestartsTheDelay) {
  WarningCapture warnings;
  std::atomic<int> calls = 0;
  auto rc = NewDelayRefCounter(600ms, [&] { ++calls; });
  rc->Acquire();
  rc->Release();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rc->Release(), 0);  // below zero: reset, delay starts again
  EXPECT_EQ(warnings.Lines(),
            (std::vector<std::string>{"Warning: RefCounter over-released, refCount < 0. Resetting."}));
  std::this_thread::sleep_for(400ms);  // past the first delay, not the second
  EXPECT_EQ(calls, 0);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rc->Acquire(), 1);
}

}  // namespace
}  // namespace halyard::util
