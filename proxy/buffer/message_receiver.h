// The receiver's side of a reconnecting SockJS session: reads the id of each
// numbered message and acknowledges what arrived at most once per ackTimeout.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/errors.h"
#include "util/value.h"

namespace halyard::proxy::buffer {

class MessageReceiver : public std::enable_shared_from_this<MessageReceiver> {
 public:
  // Sends an acknowledgement text; runs on the receiver's executor with no
  // lock held.
  using Callback = std::function<boost::asio::awaitable<void>(std::string ack)>;

  MessageReceiver(boost::asio::any_io_executor ex, Duration ackTimeout, Callback callback);

  // The body of "ID#body"; notes ID as received and, unless one is pending,
  // arms the acknowledgement timer. Fails with "Invalid robust-message, no
  // msg-id found" for any other form.
  [[nodiscard]] Result<std::string> Receive(std::string_view msg);

  // "CONTINUE " and the id expected next.
  std::string CONTINUE() const;

 private:
  static boost::asio::awaitable<void> ackLater(std::shared_ptr<MessageReceiver> self);

  boost::asio::any_io_executor ex_;
  const Duration ackTimeout_;
  const Callback callback_;
  mutable std::mutex mu_;
  uint64_t pendingMsgId_ = 0;
  bool ackPending_ = false;
};

std::shared_ptr<MessageReceiver> NewMessageReceiver(boost::asio::any_io_executor ex, Duration ackTimeout,
                                                    MessageReceiver::Callback callback);

}  // namespace halyard::proxy::buffer
