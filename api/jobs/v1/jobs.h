// The version 1 job endpoints under /__api__/v1/content/:guid/jobs and the
// experimental job summary. Every endpoint under .../jobs/:key resolves the
// content item, the caller's permission and the job in a fixed order per
// endpoint, which decides the error a faulty request receives.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::job {
class Manager;
}
namespace halyard::logparser {
class LogParser;
}

namespace halyard::api::jobs::v1 {

// The log parser of a job tag, or null when the tag has none.
using ParserChooser = std::function<std::shared_ptr<logparser::LogParser>(std::string_view tag)>;

router::invoker::LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store,
                                                       std::shared_ptr<permissions::PermissionChecker> checker);
router::invoker::LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<permissions::PermissionChecker> checker);
// Files an order for the job's host to stop it. A job that is not active,
// or that has no host name (no host would ever pick the order up), is
// refused with API error 163.
router::invoker::LayeredEndpointFactory NewKillJobFactory(std::shared_ptr<store::Store> store,
                                                          std::shared_ptr<permissions::PermissionChecker> checker);
// The explained error of a job from its output files; 204 when the tag has
// no parser or the output shows no known error.
router::invoker::LayeredEndpointFactory NewErrorFactory(std::shared_ptr<store::Store> store,
                                                        std::shared_ptr<permissions::PermissionChecker> checker,
                                                        std::shared_ptr<job::Manager> jobManager,
                                                        ParserChooser newParser);
router::invoker::LayeredEndpointFactory NewSummaryFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::jobs::v1
