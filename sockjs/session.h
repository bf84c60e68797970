// The session of one browser's SockJS connection as every layer over it
// sees it: the SockJS server's sessions, the idle and reconnecting wrappers
// and the multiplexed channels all implement it. Operations are coroutines
// on the I/O executor; no thread waits in them.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/errors.h"

namespace halyard::sockjs {

// Recv and Send on a session that is no longer open.
extern const Error ErrNotOpen;

class SockJSSession {
 public:
  virtual ~SockJSSession() = default;
  // Closes the session with a SockJS close code and reason; closing again
  // is harmless. A pending Recv ends with ErrNotOpen.
  virtual boost::asio::awaitable<Status> Close(uint32_t status, std::string reason) = 0;
  // The session's identifier.
  virtual std::string ID() const = 0;
  // The next message from the browser; ErrNotOpen once closed, io::ErrEOF
  // when the browser went away. One caller at a time.
  virtual boost::asio::awaitable<Result<std::string>> Recv() = 0;
  // Sends one message to the browser; callers may be concurrent. ErrNotOpen
  // once closed.
  virtual boost::asio::awaitable<Status> Send(std::string text) = 0;
};

}  // namespace halyard::sockjs
