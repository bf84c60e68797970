// Client websockets over the outbound client's connections (RFC 6455): libcurl
// opens the connection with the request's TLS settings and limits, the
// upgrade and the framing are ours. Used for the cluster's attach and exec
// streams. One reader and one writer at a time; not for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/httpclient.h"
#include "util/errors.h"

namespace halyard::httpclient {

// The server answered the upgrade with another status; the error carries
// UpgradeRefused with the status and the body.
class UpgradeRefused : public ErrorDetail {
 public:
  UpgradeRefused(int status, std::string body) : status_(status), body_(std::move(body)) {}
  std::string Message() const override;
  int Status() const { return status_; }
  const std::string& Body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

struct WebSocketMessage {
  bool Binary = true;
  std::string Data;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The subprotocol the server chose, empty when none.
  virtual const std::string& Subprotocol() const = 0;
  // Sends one unfragmented, masked message.
  [[nodiscard]] virtual Status WriteMessage(std::string_view data, bool binary = true) = 0;
  // The next whole data message (fragments joined, pings answered);
  // io::ErrEOF once the peer has closed, the context's error once it ends.
  [[nodiscard]] virtual Result<WebSocketMessage> ReadMessage() = 0;
  // Sends a normal close; later reads still drain what the peer sends.
  [[nodiscard]] virtual Status Close() = 0;
};

// Upgrades req (method, URL, headers, TLS, connect limits and context) to
// a websocket offering subprotocols in order. Failures: the transport's as
// Do reports them, UpgradeRefused, "websocket: bad handshake" when the
// 101 does not match the key or names a subprotocol not offered.
[[nodiscard]] Result<std::unique_ptr<WebSocket>> DialWebSocket(Request req, const std::vector<std::string>& subprotocols);

}  // namespace halyard::httpclient
