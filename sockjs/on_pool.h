// Awaiting a blocking step from a session's coroutine: the step runs on
// the blocking pool and the coroutine resumes on the I/O executor with its
// result, no thread waiting in between.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halyard::sockjs {

// Runs work off the I/O threads, then then on the I/O executor.
using RunBlocking = std::function<void(std::function<void()> work, std::function<void()> then)>;

// Runs fn through run (inline when run is empty) and resumes with its result.
template <class T>
boost::asio::awaitable<T> OnPool(const RunBlocking& run, std::function<T()> fn) {
  if (!run) co_return fn();
  auto result = std::make_shared<std::optional<T>>();
  auto init = [&run, result, fn](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    run([result, fn] { result->emplace(fn()); }, [h] { std::move(*h)(); });
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(init,
                                                                                     boost::asio::use_awaitable);
  co_return std::move(**result);
}

}  // namespace halyard::sockjs
