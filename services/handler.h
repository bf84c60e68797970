// The front handler behind the server's main listeners: for every request a
// fresh RequestEnv, the filter chain "primary", then the first registered
// service that accepts the request. Failures become the error, progress or
// API error reply; refusals the unauthorised page. Filters and services are
// registered before serving starts and only read afterwards.
#pragma once

#include <memory>
#include <string>

#include "http/request.h"
#include "http/response_writer.h"
#include "services/filter.h"
#include "services/service.h"
#include "util/errors.h"
#include "zqlog/debug_logger.h"

namespace halyard::config {
class Configuration;
}
namespace halyard::branding {
class Service;
}
namespace halyard::auth::authcontext {
class AuthProvider;
}

namespace halyard::services {

// Whether a filter can act on the request as it reaches the filter. A hint
// must be exact: for a request it refuses, the filter only passes the
// request on, and the chain then passes it on without calling the filter.
using FilterApplies = bool (*)(const http::Request& r, const RequestEnv& env);
// The same for a service: for a request its hint refuses, its CanHandle is
// false, and it is not asked.
using ServiceApplies = FilterApplies;

class Handler {
 public:
  virtual ~Handler() = default;
  // Appends to the chain "primary"; applies null: every request. Hints are
  // not used while the chain's debug texts are on, so that they name every
  // filter.
  virtual void RegisterFilter(std::string name, Filter filter, Blocking blocking = Blocking::kMay,
                              FilterApplies applies = nullptr) = 0;
  // Appends to the services, tried in registration order; names are not
  // checked for duplicates. CanHandle never blocks; Authorize and
  // HandleRequest of a service that may block never run inside a
  // NonBlockingScope. applies as for filters.
  virtual void RegisterService(std::string name, ServiceFactory factory, Blocking blocking = Blocking::kMay,
                               ServiceApplies applies = nullptr) = 0;
  // Inside a util::NonBlockingScope (the I/O thread), a step that would
  // block makes it requeue the exchange at once, so that the listener runs
  // it again on the pool; nothing it wrote is sent.
  virtual void ServeHTTP(http::ResponseWriter& w, http::Request& r) = 0;
};

// Loads the four pages (templates/error.html, progress.html,
// unauthorized.html, unauthorized-legacy.html) and fails with the first
// load error. provider may be null; its HandlesLogin shapes the legacy page.
[[nodiscard]] Result<std::shared_ptr<Handler>> NewHandler(std::shared_ptr<const zqlog::DebugLogger> debug,
                                                          std::shared_ptr<const config::Configuration> cfg,
                                                          std::shared_ptr<const branding::Service> brandingService,
                                                          std::shared_ptr<auth::authcontext::AuthProvider> provider);

}  // namespace halyard::services
