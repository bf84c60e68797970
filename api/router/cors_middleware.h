// Cross-origin handling in front of every API route: pre-flight answers and
// the allow headers on the replies to allowed origins. Built once from the
// server's CORS policy; read-only afterwards.
#pragma once

#include <memory>

#include "http/request.h"
#include "http/response_writer.h"
#include "services/cors/cors_helper.h"

namespace halyard::api::router {

class CorsMiddleware {
 public:
  explicit CorsMiddleware(std::shared_ptr<const services::cors::CORSHelper> helper);

  // Whether the request goes on to the router. Requests without "Origin",
  // and same-origin ones, pass untouched; an origin the policy refuses gets
  // 403; a pre-flight gets its headers and 204.
  bool Handle(const http::Request& r, http::ResponseWriter& w) const;

 private:
  std::shared_ptr<const services::cors::CORSHelper> helper_;
  services::cors::CORSPolicy policy_;
};

}  // namespace halyard::api::router
