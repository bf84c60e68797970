// A service answers the requests it accepts at the end of the filter chain:
// the front handler offers each request to the registered services in order.
#pragma once

#include <functional>
#include <memory>

#include "http/request.h"
#include "http/response_writer.h"
#include "services/request_env.h"
#include "util/errors.h"

namespace halyard::services {

class Service {
 public:
  virtual ~Service() = default;
  // Whether the caller may use the service. ErrLockedContent and
  // ErrUnauthorizedAccess become the unauthorised page; any other error an
  // error page.
  [[nodiscard]] virtual Status Authorize(http::Request& r, RequestEnv& env) = 0;
  // Whether this service answers the request; the first that does is used.
  virtual bool CanHandle(const http::Request& r, const RequestEnv& env) = 0;
  [[nodiscard]] virtual Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv& env) = 0;
};

// Called for every request until one service accepts it. May hand out one
// shared service, or a fresh one when the service keeps state between
// CanHandle and HandleRequest.
using ServiceFactory = std::function<std::shared_ptr<Service>()>;

// A factory handing out one shared service. The front handler recognises
// it when it is registered and then asks it nothing per request, sparing
// every request a shared count changed on two threads for each service.
struct SharedServiceFactory {
  std::shared_ptr<Service> service;
  std::shared_ptr<Service> operator()() const { return service; }
};

}  // namespace halyard::services
