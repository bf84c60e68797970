/*
 * Sorts each request into passed on, refused or answered as a pre-flight, asking the shared helper
 * about origins and using a policy taken once at construction for the reply headers.
 */
#include "api/router/cors_middleware.h"

#include <string>

namespace halyard::api::router {

// The helper must not be null. helper_ is declared before policy_, so it is set before policy_ is
// read through it.
CorsMiddleware::CorsMiddleware(std::shared_ptr<const services::cors::CORSHelper> helper)
    : helper_(std::move(helper)), policy_(helper_->MiddlewareConfig()) {}

bool CorsMiddleware::Handle(const http::Request& r, http::ResponseWriter& w) const {
  const std::string origin = r.Header.Get("Origin");
  if (origin.empty()) return true;
  // Browsers send Origin on same-origin writes too; the dashboard must work
  // through whatever address reached the server.
  if (origin == "http://" + r.Host || origin == "https://" + r.Host) return true;
  if (!helper_->AllowsOrigin(origin)) {
    w.WriteHeader(403);
    return false;
  }
  if (r.Method == "OPTIONS" && r.Header.Has("Access-Control-Request-Method")) {
    helper_->HeadersToResponseWriter(w.Header(), r.Header);
    if (!policy_.AllowAllOrigins) w.Header().Add("Vary", "Origin");
    w.WriteHeader(204);
    return false;
  }
  if (policy_.AllowAllOrigins) {
    w.Header().Set("Access-Control-Allow-Origin", "*");
  } else {
    w.Header().Set("Access-Control-Allow-Origin", origin);
    // This reply names one origin, so a shared cache must not serve it to another.
    w.Header().Add("Vary", "Origin");
  }
  if (policy_.AllowCredentials) w.Header().Set("Access-Control-Allow-Credentials", "true");
  return true;
}

}  // namespace halyard::api::router
