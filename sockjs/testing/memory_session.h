// A SockJS session held in memory, for the tests of the layers over one:
// the test plays the browser through Deliver, Hangup, Sent and Closes. A
// second Close is recorded too and answers ErrNotOpen.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sockjs/session.h"
#include "util/io.h"

namespace halyard::sockjs::testing {

class MemorySession final : public SockJSSession {
 public:
  MemorySession(boost::asio::any_io_executor ex, std::string id)
      : id_(std::move(id)), inbox_(ex, 1024), closedSignal_(ex, 0) {}

  // From now on Send waits until the session is closed, as for a browser
  // that takes nothing.
  void StallSends() {
    std::lock_guard lock(mu_);
    stall_ = true;
  }

  // Queues a message from the browser.
  void Deliver(std::string msg) { inbox_.try_send(boost::system::error_code{}, std::move(msg)); }
  // The browser goes away: a pending or later Recv ends with io::ErrEOF.
  void Hangup() {
    std::lock_guard lock(mu_);
    gone_ = true;
    inbox_.close();
  }
  std::vector<std::string> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::pair<uint32_t, std::string>> Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }

  boost::asio::awaitable<Status> Close(uint32_t status, std::string reason) override {
    std::lock_guard lock(mu_);
    closes_.emplace_back(status, std::move(reason));
    bool was = closed_;
    closed_ = true;
    inbox_.close();
    closedSignal_.close();
    if (was) co_return Unexpected(ErrNotOpen);
    co_return Ok();
  }
  std::string ID() const override { return id_; }
  boost::asio::awaitable<Result<std::string>> Recv() override {
    auto [ec, msg] = co_await inbox_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) co_return msg;
    std::lock_guard lock(mu_);
    if (closed_ || !gone_) co_return Unexpected(ErrNotOpen);
    co_return Unexpected(io::ErrEOF);
  }
  boost::asio::awaitable<Status> Send(std::string text) override {
    bool stall;
    {
      std::lock_guard lock(mu_);
      if (closed_ || gone_) co_return Unexpected(ErrNotOpen);
      stall = stall_;
      if (!stall) sent_.push_back(std::move(text));
    }
    if (!stall) co_return Ok();
    (void)co_await closedSignal_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return Unexpected(ErrNotOpen);
  }

 private:
  std::string id_;
  mutable std::mutex mu_;
  bool closed_ = false;
  bool gone_ = false;
  bool stall_ = false;
  std::vector<std::string> sent_;
  std::vector<std::pair<uint32_t, std::string>> closes_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> inbox_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> closedSignal_;
};

}  // namespace halyard::sockjs::testing
