// Descriptors closed on a thread of their own, in batches. Closing a worker
// connection that has given its whole answer is a tenth of a proxied
// request's cost on its I/O thread (the kernel tears down both ends of a
// loopback connection in the closing call), and every request queued behind
// that thread waits for it; handed over, it leaves the thread for the next
// request and costs one system call there. Measured at 32 connections on one
// worker: 3-6% more requests a second unpinned, 3.5-10% on two CPUs shared
// with the worker.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace halyard::http::internal {

class Closer {
 public:
  // A batch is closed once this many wait, or this long after its first.
  static constexpr size_t kBatch = 16;
  static constexpr std::chrono::milliseconds kPeriod{5};
  // Beyond this many waiting, descriptors are closed by the caller: a
  // closer that falls behind never holds an unbounded number open.
  static constexpr size_t kMaxHeld = 4096;

  Closer();
  // Closes what still waits, then joins the thread.
  ~Closer();
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

  // Takes fd, which nothing else may use any more.
  void Close(int fd);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> fds_;
  bool idle_ = false;  // the thread waits for a first descriptor
  bool stop_ = false;
  std::thread thread_;
};

// Names the runtime's closer on each of its I/O contexts, so that data-plane
// code finds it from an executor.
class CloserService : public boost::asio::execution_context::service {
 public:
  using key_type = CloserService;
  inline static boost::asio::execution_context::id id;
  CloserService(boost::asio::execution_context& ctx, Closer* closer)
      : boost::asio::execution_context::service(ctx), closer_(closer) {}
  // What use_service needs; a context without a closer names none.
  explicit CloserService(boost::asio::execution_context& ctx) : CloserService(ctx, nullptr) {}
  // Counted as gone, so that no thread's memo of it is taken for a service
  // of a context made later where this one was.
  ~CloserService() override;
  Closer* closer() const { return closer_; }

 private:
  void shutdown() override {}
  Closer* closer_;
};

// The closer of ex's context; none outside a runtime (the caller then
// closes by itself).
Closer* CloserOf(const boost::asio::any_io_executor& ex);

}  // namespace halyard::http::internal
