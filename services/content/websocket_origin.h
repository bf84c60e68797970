// The Origin rule of websocket upgrades to content. A browser sends the
// viewer's session cookie with an upgrade any page opens, and no CORS rule
// applies to websockets, so a page of another site could act as the viewer
// on content; the content service refuses those upgrades with this check.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "http/request.h"
#include "services/cors/cors_helper.h"
#include "services/request_env.h"
#include "util/errors.h"

namespace halyard::services::content {

class WebsocketOriginCheck {
 public:
  // serverAddress is Server.Address (may be empty); cors is the CORS policy
  // when CORS is on, else null.
  WebsocketOriginCheck(std::string serverAddress, std::shared_ptr<const cors::CORSHelper> cors);

  // Fails with a 403 descriptive error for a websocket upgrade that the
  // session cookie authenticated and whose Origin is present but neither the
  // server's address, the request's own (the visitor's host and scheme as
  // content is told them, locations::VisitorOf) nor a CORS origin. Requests
  // authenticated otherwise (API keys, tokens) and other requests pass. The
  // first refusal whose Origin only an unlisted peer's forwarded headers
  // name is logged, naming HTTP.FrontProxy.
  [[nodiscard]] Status Check(const http::Request& r, const RequestEnv& env) const;

 private:
  void warnIfForwardedFromUnlisted(const http::Request& r, const std::string& origin) const;

  std::string serverOrigin_;  // normalised; empty when there is none
  std::shared_ptr<const cors::CORSHelper> cors_;
  mutable std::atomic<bool> warnedUnlisted_{false};
};

}  // namespace halyard::services::content
