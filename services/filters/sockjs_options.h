// Settings of the two SockJS handlers (content connections and the server's
// own endpoint). The one thing that differs by configuration beyond the
// delays is the websocket upgrader's origin check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "http/request.h"

namespace halyard::services::filters {

struct SockJSOptions {
  int64_t ResponseLimit = 131072;
  bool Websocket = true;
  bool RawWebsocket = false;
  std::chrono::nanoseconds WebsocketWriteTimeout{0};  // none
  std::chrono::nanoseconds HeartbeatDelay{0};
  std::chrono::nanoseconds DisconnectDelay{0};
  std::string Origin;
  bool SessionCookie = false;
  bool CheckOriginOfServer = false;  // the SockJS server itself never checks
  std::string SockJSURL;             // the client script the iframe page loads
  // Whether the websocket upgrader accepts the request's Origin.
  std::function<bool(const http::Request&)> CheckOrigin;
};

// The upgrader's standard check: an Origin header, when there is one, names
// the request's own host.
bool SameOriginCheck(const http::Request& r);

// Content connections; with reconnection the paths are one segment deeper,
// so the script sits one more "../" up.
SockJSOptions NewSockJSOptions(bool reconnect, std::chrono::nanoseconds disconnectDelay,
                               std::chrono::nanoseconds heartbeatDelay, std::string origin, bool checkOrigin);

// The server's own SockJS endpoint.
SockJSOptions NewSockJSOptionsAPI(std::chrono::nanoseconds disconnectDelay, std::chrono::nanoseconds heartbeatDelay,
                                  std::string origin, bool checkOrigin);

}  // namespace halyard::services::filters
