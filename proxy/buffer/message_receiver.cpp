/*
 * Receive notes the id after the latest message and starts ackLater unless one is already waiting;
 * ackLater sleeps for the timeout, then sends whatever id is expected by then. The two share
 * pendingMsgId_ and ackPending_ under mu_.
 */
#include "proxy/buffer/message_receiver.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/buffer/message_utils.h"

namespace halyard::proxy::buffer {

namespace asio = boost::asio;

MessageReceiver::MessageReceiver(asio::any_io_executor ex, Duration ackTimeout, Callback callback)
    : ex_(std::move(ex)), ackTimeout_(ackTimeout), callback_(std::move(callback)) {}

Result<std::string> MessageReceiver::Receive(std::string_view msg) {
  auto tagged = ParseTag(msg);
  if (!tagged) return Unexpected(errors::New("Invalid robust-message, no msg-id found"));
  std::lock_guard lock(mu_);
  pendingMsgId_ = tagged->Id + 1;
  if (!ackPending_) {
    ackPending_ = true;
    // The coroutine's shared_ptr keeps the receiver alive until the acknowledgement is sent. The
    // object must therefore be owned by a shared_ptr, as NewMessageReceiver makes it.
    asio::co_spawn(ex_, ackLater(shared_from_this()), asio::detached);
  }
  return std::move(tagged->Data);
}

std::string MessageReceiver::CONTINUE() const {
  std::lock_guard lock(mu_);
  return "CONTINUE " + FormatId(pendingMsgId_);
}

asio::awaitable<void> MessageReceiver::ackLater(std::shared_ptr<MessageReceiver> self) {
  asio::steady_timer timer(self->ex_, self->ackTimeout_.chrono());
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::string ack;
  {
    // Clearing the flag and reading the id under one lock loses no message: an earlier one is
    // covered by this text, a later one starts a new wait.
    std::lock_guard lock(self->mu_);
    self->ackPending_ = false;
    ack = "ACK " + FormatId(self->pendingMsgId_);
  }
  co_await self->callback_(std::move(ack));
}

std::shared_ptr<MessageReceiver> NewMessageReceiver(asio::any_io_executor ex, Duration ackTimeout,
                                                    MessageReceiver::Callback callback) {
  return std::make_shared<MessageReceiver>(std::move(ex), ackTimeout, std::move(callback));
}

}  // namespace halyard::proxy::buffer
