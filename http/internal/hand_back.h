// Work handed back to an I/O context from other threads (the blocking
// pool's finished jobs). A post to the context from another thread wakes
// the I/O thread while the poster still holds the context's lock: the woken
// thread preempts the poster and blocks on that lock at once, two more
// context switches and two futex calls per hand-off. Here the poster takes
// a lock of its own, queues the function and writes an eventfd after
// releasing it; the I/O thread reads the queue when the eventfd shows
// ready. The eventfd is only watched while the I/O thread expects a hand
// back (Expect), so that a context with none in flight still runs out of
// work.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace halyard::http::internal {

class HandBack : public boost::asio::execution_context::service {
 public:
  using key_type = HandBack;
  inline static boost::asio::execution_context::id id;

  // Only I/O contexts have one.
  explicit HandBack(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), ioc_(static_cast<boost::asio::io_context&>(ctx)), wake_(ioc_) {
    boost::system::error_code ec;
    if (fd_ >= 0 && wake_.assign(fd_, ec)) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  ~HandBack() override {
    if (kept_ >= 0) ::close(kept_);
  }

  // On the context's thread, before the work that will Post is started.
  void Expect() {
    if (fd_ < 0) return;
    expected_++;
    if (!armed_) arm();
  }

  // From any thread, once for each Expect: fn runs on the context's thread.
  void Post(std::move_only_function<void()> fn) {
    int signal = -1;
    bool queued = false;
    {
      std::lock_guard lock(mu_);
      if (fd_ >= 0) {
        queue_.push_back(std::move(fn));
        queued = true;
        if (!signalled_) signal = fd_;
        signalled_ = true;
      }
    }
    if (!queued) {
      boost::asio::post(ioc_, std::move(fn));
      return;
    }
    if (signal >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(signal, &one, sizeof one);
    }
  }

 private:
  // A job that ends after this posts to the context as a context without
  // an eventfd does. The eventfd stays open until the service goes, so
  // that a job already past the lock writes to it and not to a descriptor
  // whose number is another's by then.
  void shutdown() override {
    std::vector<std::move_only_function<void()>> left;
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
      boost::system::error_code ec;
      wake_.cancel(ec);
      kept_ = wake_.release();
      fd_ = -1;
    }
    left.swap(queue_);
  }

  // A read rather than a wait: the library registers a wait's interest
  // again each time, which reports a counter left unread at once, while a
  // read takes the counter down as it completes.
  void arm() {
    armed_ = true;
    wake_.async_read_some(boost::asio::buffer(&counter_, sizeof counter_),
                          [this](const boost::system::error_code& ec, size_t) {
                            armed_ = false;
                            if (ec) return;
                            {
                              std::lock_guard lock(mu_);
                              running_.swap(queue_);
                              signalled_ = false;
                            }
                            // Watched again before any function runs: one of
                            // them may Expect.
                            expected_ -= static_cast<int>(running_.size());
                            if (expected_ > 0) arm();
                            for (auto& fn : running_) fn();
                            running_.clear();
                          });
  }

  boost::asio::io_context& ioc_;
  // -1 when no eventfd could be had, or after shutdown: Post then posts to
  // the context.
  int fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The eventfd after shutdown, closed with the service.
  int kept_ = -1;
  boost::asio::posix::stream_descriptor wake_;
  // The context's thread's own.
  int expected_ = 0;
  uint64_t counter_ = 0;
  bool armed_ = false;
  std::vector<std::move_only_function<void()>> running_;
  std::mutex mu_;
  std::vector<std::move_only_function<void()>> queue_;
  bool signalled_ = false;
};

}  // namespace halyard::http::internal
