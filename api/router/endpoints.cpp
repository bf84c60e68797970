// Endpoint packages add their makers here as they are built.
#include "api/router/endpoints.h"

#include "api/tasks/v1/tasks.h"
#include "util/fmt.h"

namespace halyard::api::router {
namespace {

Error missing(std::string_view service, std::string_view endpoint) {
  return Errorf("API route setup: %s is needed by %s but was not given", service, endpoint);
}

const EndpointMaker kEndpoints[] = {
    {"api/tasks/v1", "getEndpoint",
     [](const RouteServices& s, SharedObjects& shared) -> Result<AnyFactory> {
       if (!s.taskManager) return std::unexpected(missing("the task manager", "api/tasks/v1 getEndpoint"));
       return AnyFactory(tasks::v1::NewGetEndpointFactory(s.taskManager, shared.MissReporter()));
     }},
};

}  // namespace

std::shared_ptr<tasks::v1::MissReporter> SharedObjects::MissReporter() {
  if (!missReporter_) missReporter_ = tasks::v1::NewDefaultMissReporter();
  return missReporter_;
}

std::span<const EndpointMaker> EndpointList() { return kEndpoints; }

}  // namespace halyard::api::router
