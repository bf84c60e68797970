/*
 * Builds the SockJS settings for content connections and for the server's own endpoint. Both
 * public constructors go through base and differ only in the script path they pass; the origin
 * check is chosen there once, as a function the upgrader calls for each request.
 */
#include "services/filters/sockjs_options.h"

#include <utility>

#include "util/text_helpers.h"
#include "util/url.h"

namespace halyard::services::filters {

bool SameOriginCheck(const http::Request& r) {
  std::string origin = r.Header.Get("Origin");
  if (origin.empty()) return true;
  auto u = util::ParseURL(origin);
  // An Origin that cannot be parsed counts as foreign, unlike a missing one.
  if (!u) return false;
  // Host includes the port, so both must agree on it; letter case is ignored.
  return util::EqualFoldASCII(u->Host, r.Host);
}

namespace {

SockJSOptions base(std::chrono::nanoseconds disconnectDelay, std::chrono::nanoseconds heartbeatDelay,
                   std::string origin, bool checkOrigin, std::string script) {
  SockJSOptions o;
  o.HeartbeatDelay = heartbeatDelay;
  o.DisconnectDelay = disconnectDelay;
  o.Origin = std::move(origin);
  o.SockJSURL = std::move(script);
  if (checkOrigin) {
    o.CheckOrigin = SameOriginCheck;
  } else {
    // A function is set even with the check off, so CheckOrigin can be called without testing it
    // for empty.
    o.CheckOrigin = [](const http::Request&) { return true; };
  }
  return o;
}

}  // namespace

SockJSOptions NewSockJSOptions(bool reconnect, std::chrono::nanoseconds disconnectDelay,
                               std::chrono::nanoseconds heartbeatDelay, std::string origin, bool checkOrigin) {
  return base(disconnectDelay, heartbeatDelay, std::move(origin), checkOrigin,
              reconnect ? "../../../../../__assets__/sockjs.min.js" : "../../../../__assets__/sockjs.min.js");
}

SockJSOptions NewSockJSOptionsAPI(std::chrono::nanoseconds disconnectDelay, std::chrono::nanoseconds heartbeatDelay,
                                  std::string origin, bool checkOrigin) {
  return base(disconnectDelay, heartbeatDelay, std::move(origin), checkOrigin, "../../__assets__/sockjs.min.js");
}

}  // namespace halyard::services::filters
