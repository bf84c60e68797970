// Streams to a worker made by moving from a blank one that each I/O thread
// keeps for its context. Making a stream looks up the services of its
// socket and its three timers, each under the context's registry lock;
// moving one takes them from the stream moved from, which stays blank and
// usable for the next.
#pragma once

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "http/internal/context_memo.h"

namespace halyard::proxy::internal {

// Owns the blanks of one context, one per thread and executor, and lets
// them go when the context shuts down, while the services they use are
// still there (it is made after them).
class BlankStreams : public boost::asio::execution_context::service {
 public:
  using key_type = BlankStreams;
  inline static boost::asio::execution_context::id id;
  explicit BlankStreams(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}
  ~BlankStreams() override { gone_.fetch_add(1, std::memory_order_release); }

  // A new stream on ex, closed and with no deadline, as one made from ex
  // would be: moved from this thread's blank, which then has no deadline
  // again (the moved timers took its own and left theirs unset).
  static boost::beast::tcp_stream Take(const boost::asio::any_io_executor& ex) {
    boost::beast::tcp_stream& blank = For(ex);
    boost::beast::tcp_stream made(std::move(blank));
    blank.expires_never();
    return made;
  }

  // This thread's blank for ex.
  static boost::beast::tcp_stream& For(const boost::asio::any_io_executor& ex) { return blankFor(ex); }

 private:
  struct Blank {
    std::thread::id thread;
    boost::beast::tcp_stream stream;
  };

  static boost::beast::tcp_stream& blankFor(const boost::asio::any_io_executor& ex) {
    boost::asio::execution_context& ctx = boost::asio::query(ex, boost::asio::execution::context);
    thread_local http::internal::ContextMemo<boost::beast::tcp_stream> kept;
    const uint64_t gone = gone_.load(std::memory_order_acquire);
    if (boost::beast::tcp_stream* found = nullptr; kept.Find(ctx, gone, found) && found->get_executor() == ex) {
      return *found;
    }
    // Made before the service, so that the socket's and the timers'
    // services exist first and shut down after it.
    std::optional<boost::beast::tcp_stream> made(std::in_place, ex);
    BlankStreams& self = boost::asio::use_service<BlankStreams>(ctx);
    boost::beast::tcp_stream* blank = nullptr;
    {
      std::lock_guard lock(self.mu_);
      const std::thread::id me = std::this_thread::get_id();
      for (Blank& b : self.blanks_) {
        if (b.thread == me && b.stream.get_executor() == ex) blank = &b.stream;
      }
      if (blank == nullptr) blank = &self.blanks_.emplace_back(Blank{me, std::move(*made)}).stream;
    }
    kept.Keep(ctx, gone, blank);
    return *blank;
  }

  void shutdown() override {
    gone_.fetch_add(1, std::memory_order_release);
    std::lock_guard lock(mu_);
    blanks_.clear();
  }

  inline static std::atomic<uint64_t> gone_{0};
  std::mutex mu_;
  std::list<Blank> blanks_;
};

}  // namespace halyard::proxy::internal
