// POST /__api__/v1/content/:guid/render: renders a document item's default
// variant, or the variant an optional body names by key, now in the
// background, and answers the key of the task that follows the render.
#pragma once

#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "reports/ondemand/runner.h"
#include "store/store.h"
#include "tasks/manager.h"

namespace halyard::api::content_render::v1 {

struct RenderServices {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<permissions::PermissionChecker> pc;
  std::shared_ptr<::halyard::tasks::Manager> taskManager;
  // Made afresh for every request; the runner holds only the shared factory.
  reports::ondemand::RunnerOptions runner;
  // Applications.ViewerOnDemandReports when the route table was built.
  bool viewerOnDemandReports = false;
};

// A caller that is no signed-in user (a service token too) is API error 24;
// the GUID's 12 and 3, unknown content 4, then locked content 223, a mode
// that is no rendered document 39, no active bundle 28. The body holds at
// most "variant_key" (121 otherwise, 104 for a wrong checksum); a key of
// another item is 4. Editor rights are needed (viewer for an ad-hoc variant
// under viewerOnDemandReports): 22, or 19 for another's non-public variant.
// 202 with {"task_id"}.
router::invoker::LayeredEndpointFactory NewRenderFactory(RenderServices services);

}  // namespace halyard::api::content_render::v1
