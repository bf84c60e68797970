// POST /__api__/variants/:id/render: renders one report variant now in the
// background and answers the task that follows the render.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "api/variants/variant_endpoint.h"
#include "reports/ondemand/runner.h"
#include "tasks/manager.h"

namespace halyard::api::variants {

struct RenderServices {
  std::shared_ptr<::halyard::tasks::Manager> taskManager;
  // Made afresh for every request; the runner holds only the shared factory.
  reports::ondemand::RunnerOptions runner;
  // Applications.ViewerOnDemandReports when the route table was built.
  bool viewerOnDemandReports = false;
};

// An editor (render_variants) renders any variant it may see; under
// viewerOnDemandReports a viewer (view_apps) renders an ad-hoc one. Locked
// content is API error 223, a mode that is no rendered document 39, no
// active bundle 28; 200 with the task's client view.
router::invoker::InvokerFactory NewRenderFactory(VariantServices services, RenderServices renders);

}  // namespace halyard::api::variants
