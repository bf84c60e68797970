// The sender's side of a reconnecting SockJS session: numbers each message
// and retains it until the browser acknowledges it, for resending after a
// reconnection. Safe for concurrent senders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::proxy::buffer {

// Write would keep more unacknowledged text than the buffer's limit.
extern const Error ErrBufferLimit;

// The most unacknowledged text a session keeps: a browser that never
// acknowledges must not grow the server without bound.
inline constexpr std::size_t kDefaultLimit = std::size_t{16} << 20;

class MessageBuffer {
 public:
  explicit MessageBuffer(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // Tags msg with the next id ("ID#msg"), retains it and returns it. Fails
  // with ErrBufferLimit, taking no id and dropping nothing retained, when
  // the retained texts would pass the limit.
  [[nodiscard]] Result<std::string> Write(std::string_view msg);

  struct Ack {
    uint64_t count = 0;  // messages dropped
    bool ok = false;     // msg was an acknowledgement
  };
  // For "ACK ID": drops every retained message below ID. Fails with
  // "Discard position id too small" / "Discard position id too big" for an
  // ID before the first retained one / past the next id. Anything else is
  // no acknowledgement (ok false) and no error.
  [[nodiscard]] Result<Ack> HandleACK(std::string_view msg);

  // The retained messages from startId on, oldest first. Fails with
  // "Message buffer underrun detected" / "Message id larger than expected"
  // for an id before the first retained one / past the next id.
  [[nodiscard]] Result<std::vector<std::string>> GetMessagesFrom(uint64_t startId) const;

  // The id of the oldest retained message.
  uint64_t StartIndex() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::deque<std::string> messages_;
  std::size_t bytes_ = 0;
  uint64_t startIndex_ = 0;
  uint64_t messageId_ = 0;
};

}  // namespace halyard::proxy::buffer
