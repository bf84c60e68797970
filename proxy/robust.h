// Reconnecting SockJS sessions: one session per reconnect identifier that
// numbers, retains and resends its messages, so that the layers above never
// notice a browser dropping its connection and coming back within maxwait.
// Made by the web start-up when Client.ReconnectTimeout is above zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proxy/buffer/message_buffer.h"
#include "proxy/extractor/extractor.h"
#include "sockjs/session.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::zqlog {
class Logger;
class DebugLogger;
}  // namespace halyard::zqlog

namespace halyard::proxy {

// Why Connect refused a connection; the caller closes that connection (only
// it) with Code and the message.
class ReconnectError final : public ErrorDetail {
 public:
  ReconnectError(uint32_t code, std::string message) : Code(code), text_(std::move(message)) {}
  std::string Message() const override { return text_; }
  uint32_t Code;

 private:
  std::string text_;
};

// Whom a reconnecting session belongs to: only a connection for the same
// content item and viewer (the user's GUID, or the client's when
// anonymous) may take it over; the identifier alone travels in URLs.
struct RobustOwner {
  std::string AppGuid;
  std::string Viewer;
  friend bool operator==(const RobustOwner&, const RobustOwner&) = default;
};

struct RobustConnected {
  std::shared_ptr<sockjs::SockJSSession> Session;
  // The connection joined a session that is already being proxied: the
  // caller does nothing more with it.
  bool Attached = false;
};

class RobustServer {
 public:
  virtual ~RobustServer() = default;
  // Attaches session, a new browser connection whose URL carried params'
  // RobustId with "o" (resume) or "n" (new). Refuses with a ReconnectError:
  // no identifier (4704 "Invalid URL path for connection"); "n" for a
  // session that has received a message, or one of another owner (4705
  // "Session ID already exists on the server: '<id>'"); "o" for an unknown
  // identifier or one of another owner (4705 "Session no longer exists on
  // the server").
  virtual boost::asio::awaitable<Result<RobustConnected>> Connect(std::shared_ptr<sockjs::SockJSSession> session,
                                                                  const extractor::Parameters& params,
                                                                  RobustOwner owner) = 0;
};

// interval is how often a session waiting for its browser looks, maxwait
// how long it waits; each session keeps at most bufferLimit bytes that the
// browser has not acknowledged, and is closed with 4704 "Message buffer
// limit exceeded" past it.
std::shared_ptr<RobustServer> NewRobustServer(std::shared_ptr<zqlog::Logger> lgr,
                                              std::shared_ptr<zqlog::DebugLogger> debug, Duration interval,
                                              Duration maxwait, std::size_t bufferLimit = buffer::kDefaultLimit);

}  // namespace halyard::proxy
