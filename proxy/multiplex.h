// Channel multiplexing over one browser SockJS session: every message is a
// frame "N|o|path", "N|m|message" or "N|c|", and each opened channel is
// served by a handler of its own (the SockJS proxy to workers). Any
// protocol error ends the whole browser session with 4704.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "proxy/extractor/extractor.h"
#include "sockjs/session.h"
#include "util/errors.h"

namespace halyard::zqlog {
class Logger;
class DebugLogger;
}  // namespace halyard::zqlog

namespace halyard::proxy {

// Serves one channel: its session, its effective path (the content's
// SockJS prefix, "/", and what came before "/__sockjs__" in the open
// frame) and whether it is a sub-application. Runs in a task of its own;
// it closes the channel when done, which ends the browser session.
using SockJSHandler =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<sockjs::SockJSSession>, std::string, bool)>;

struct Frame {
  int64_t Id = 0;
  char Type = 0;  // 'o', 'm' or 'c'
  std::string Payload;
};

// Reads one frame; "Invalid message format" when msg does not match, the
// number parser's error for a channel number past 64 bits.
[[nodiscard]] Result<Frame> ParseMultiplexMessage(std::string_view msg);

class MultiplexServer {
 public:
  virtual ~MultiplexServer() = default;
  // Reads the browser session until it fails or breaks the protocol, then
  // hands the reason to every open channel and closes the session with
  // 4704 and the reason's text. The only reader of the session.
  virtual boost::asio::awaitable<void> Run() = 0;
};

std::shared_ptr<MultiplexServer> NewMultiplexServer(std::shared_ptr<zqlog::Logger> sessionLogger,
                                                    std::shared_ptr<zqlog::DebugLogger> sessionDebugLogger,
                                                    std::shared_ptr<sockjs::SockJSSession> session, std::string prefix,
                                                    extractor::Parameters params, SockJSHandler handler);

}  // namespace halyard::proxy
