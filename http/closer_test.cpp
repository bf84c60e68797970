#include "http/internal/closer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace halyard::http::internal {
namespace {

using namespace std::chrono_literals;

bool open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of n pipes.
std::vector<int> pipes(int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; i++) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    fds.push_back(p[0]);
    fds.push_back(p[1]);
  }
  return fds;
}

bool allClosedWithin(const std::vector<int>& fds, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    bool any = false;
    for (int fd : fds) any = any || open(fd);
    if (!any) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// A lone descriptor waits at most a period for company; a full batch goes
// at once; what is still waiting when the closer ends is closed too.
TEST(CloserTest, ClosesEveryDescriptorItIsGivenAloneInBatchesOrAtItsEnd) {
  const auto lone = pipes(1);
  const auto batch = pipes(Closer::kBatch / 2);
  std::vector<int> left;
  {
    Closer closer;
    for (int fd : lone) closer.Close(fd);
    EXPECT_TRUE(allClosedWithin(lone, 2000ms));
    for (int fd : batch) closer.Close(fd);
    EXPECT_TRUE(allClosedWithin(batch, 2000ms));
    // Again after the thread went back to sleep with nothing to close.
    std::this_thread::sleep_for(3 * Closer::kPeriod);
    left = pipes(1);
    for (int fd : left) closer.Close(fd);
  }
  for (int fd : left) EXPECT_FALSE(open(fd)) << fd;
}

// A context's closer is found from its executor, and a context made later
// in the same place, after the first ended, names its own (here none).
TEST(CloserTest, OfAContextIsItsOwnEvenWhereAnEndedOneWas) {
  Closer closer;
  alignas(boost::asio::io_context) unsigned char room[sizeof(boost::asio::io_context)];
  auto* first = new (room) boost::asio::io_context();
  boost::asio::make_service<CloserService>(*first, &closer);
  EXPECT_EQ(CloserOf(first->get_executor()), &closer);
  EXPECT_EQ(CloserOf(first->get_executor()), &closer);
  first->~io_context();
  auto* second = new (room) boost::asio::io_context();
  EXPECT_EQ(CloserOf(second->get_executor()), nullptr);
  boost::asio::io_context other;
  Closer its;
  boost::asio::make_service<CloserService>(other, &its);
  EXPECT_EQ(CloserOf(other.get_executor()), &its);
  EXPECT_EQ(CloserOf(second->get_executor()), nullptr);
  second->~io_context();
}

}  // namespace
}  // namespace halyard::http::internal
