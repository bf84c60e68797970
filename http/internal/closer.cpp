#include "http/internal/closer.h"

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <atomic>
#include <cstdint>

#include "http/internal/context_memo.h"

namespace halyard::http::internal {

namespace {
// Services ended so far in the process.
std::atomic<uint64_t> servicesGone{0};
}  // namespace

Closer::Closer() {
  fds_.reserve(kBatch);
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "halyard-close");
    run();
  });
}

Closer::~Closer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void Closer::Close(int fd) {
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    if (stop_ || fds_.size() >= kMaxHeld) {
      lock.unlock();
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    // The thread sleeps without a deadline until the first one comes, and
    // then waits for the batch to fill or its period to pass.
    wake = (idle_ && fds_.size() == 1) || fds_.size() == kBatch;
  }
  if (wake) cv_.notify_one();
}

void Closer::run() {
  std::vector<int> mine;
  mine.reserve(kBatch);
  std::unique_lock lock(mu_);
  for (;;) {
    idle_ = true;
    cv_.wait(lock, [this] { return stop_ || !fds_.empty(); });
    idle_ = false;
    cv_.wait_for(lock, kPeriod, [this] { return stop_ || fds_.size() >= kBatch; });
    mine.swap(fds_);
    const bool stopping = stop_;
    lock.unlock();
    for (int fd : mine) ::close(fd);
    mine.clear();
    lock.lock();
    if (stopping && fds_.empty()) return;
  }
}

CloserService::~CloserService() { servicesGone.fetch_add(1, std::memory_order_release); }

Closer* CloserOf(const boost::asio::any_io_executor& ex) {
  boost::asio::execution_context& ctx = boost::asio::query(ex, boost::asio::execution::context);
  // An I/O thread asks for its own context's over and over.
  thread_local ContextMemo<Closer> kept;
  const uint64_t gone = servicesGone.load(std::memory_order_acquire);
  if (Closer* found = nullptr; kept.Find(ctx, gone, found)) return found;
  // One look-up: a context outside a runtime gets a service naming none.
  Closer* closer = boost::asio::use_service<CloserService>(ctx).closer();
  kept.Keep(ctx, gone, closer);
  return closer;
}

}  // namespace halyard::http::internal
