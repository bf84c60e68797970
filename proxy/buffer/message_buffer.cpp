/*
 * Keeps the retained messages as one unbroken run of ids: the front of messages_ has id
 * startIndex_, and messageId_ is startIndex_ plus the number held. Write extends the run at the
 * back, HandleACK cuts it at the front and GetMessagesFrom copies its tail, with mu_ held while
 * they do so.
 */
#include "proxy/buffer/message_buffer.h"

#include "proxy/buffer/message_utils.h"

namespace halyard::proxy::buffer {

const Error ErrBufferLimit = errors::New("Message buffer limit exceeded");

Result<std::string> MessageBuffer::Write(std::string_view msg) {
  std::lock_guard lock(mu_);
  std::string tagged = FormatId(messageId_) + "#";
  tagged.append(msg);
  // Tested before any member changes, so a refusal leaves the buffer as it was. The "ID#" prefix
  // counts towards the limit.
  if (bytes_ + tagged.size() > limit_) return Unexpected(ErrBufferLimit);
  messageId_++;
  bytes_ += tagged.size();
  messages_.push_back(tagged);
  return tagged;
}

Result<MessageBuffer::Ack> MessageBuffer::HandleACK(std::string_view msg) {
  auto id = ParseACK(msg);
  if (!id) return Ack{};
  std::lock_guard lock(mu_);
  if (*id < startIndex_) return Unexpected(errors::New("Discard position id too small"));
  // Cannot wrap below zero, as smaller ids have already returned.
  uint64_t drop = *id - startIndex_;
  if (drop > messages_.size()) return Unexpected(errors::New("Discard position id too big"));
  for (uint64_t i = 0; i < drop; i++) {
    bytes_ -= messages_.front().size();
    messages_.pop_front();
  }
  startIndex_ = *id;
  return Ack{drop, true};
}

Result<std::vector<std::string>> MessageBuffer::GetMessagesFrom(uint64_t startId) const {
  std::lock_guard lock(mu_);
  if (startId < startIndex_) return Unexpected(errors::New("Message buffer underrun detected"));
  uint64_t skip = startId - startIndex_;
  if (skip > messages_.size()) return Unexpected(errors::New("Message id larger than expected"));
  return std::vector<std::string>(messages_.begin() + static_cast<std::ptrdiff_t>(skip), messages_.end());
}

uint64_t MessageBuffer::StartIndex() const {
  std::lock_guard lock(mu_);
  return startIndex_;
}

}  // namespace halyard::proxy::buffer
