// Our SockJS server: answers the protocol's own paths below a filter's
// matched prefix (the information request, the iframe page and the
// "/<server>/<session>/<transport>" segments) and hands each new session to
// the session callback on the connection's I/O executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/request.h"
#include "http/response_writer.h"
#include "sockjs/on_pool.h"
#include "sockjs/session.h"

namespace halyard::sockjs {

struct Options {
  int64_t ResponseLimit = 131072;
  bool Websocket = true;
  std::chrono::nanoseconds HeartbeatDelay{std::chrono::seconds(25)};
  std::chrono::nanoseconds DisconnectDelay{std::chrono::seconds(5)};
  // The client script the iframe page loads.
  std::string SockJSURL;
  // Whether a websocket upgrade's Origin is accepted; any when empty.
  std::function<bool(const http::Request&)> CheckOrigin;
};


// Where a session's callback runs and how it reaches the blocking pool.
struct SessionEnv {
  boost::asio::any_io_executor executor;
  RunBlocking blocking;
};

// Called once per new session; the session stays open after it returns
// until one side closes it.
using SessionHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<SockJSSession>, SessionEnv)>;

// The websocket frame of SockJS messages: a["m1","m2"].
std::string ArrayFrame(const std::vector<std::string>& messages);
// The close frame: c[code,"reason"].
std::string CloseFrame(uint32_t code, std::string_view reason);
// The messages of a browser's frame: a JSON array of strings or one string.
[[nodiscard]] Result<std::vector<std::string>> DecodeMessages(std::string_view frame);

class Handler {
 public:
  Handler(Options opts, SessionHandler onSession);
  // Serves r, whose SockJS path (what follows the matched prefix) is path.
  void Serve(http::ResponseWriter& w, const http::Request& r, std::string_view path) const;

 private:
  void serveInfo(http::ResponseWriter& w, const http::Request& r) const;
  void serveIframe(http::ResponseWriter& w, const http::Request& r) const;
  void serveWebsocket(http::ResponseWriter& w, const http::Request& r, std::string sessionId) const;
  // xhr, xhr_streaming, eventsource, htmlfile and jsonp: the session's
  // receiving request.
  void serveReceive(http::ResponseWriter& w, const http::Request& r, std::string sessionId,
                    std::string_view transport) const;
  // xhr_send and jsonp_send: the browser's messages for an open session.
  void serveSend(http::ResponseWriter& w, const http::Request& r, const std::string& sessionId, bool jsonp) const;

  std::shared_ptr<const Options> opts_;
  // The sessions of the HTTP transports, by identifier.
  std::shared_ptr<struct Sessions> sessions_;
  SessionHandler onSession_;
};

}  // namespace halyard::sockjs
