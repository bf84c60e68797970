// The parameter editor's endpoints: a document's declared controls, the
// parameter values of one of its variants, and a new variant made from a
// set of values (rendered at once on request). Open to the item's owner and
// editors only.
#pragma once

#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "parameters/reader.h"
#include "parameters/validator.h"
#include "reports/ondemand/runner.h"
#include "store/store.h"
#include "tasks/manager.h"

namespace halyard::api::parameters {

struct ParameterServices {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<permissions::PermissionChecker> pc;
  std::shared_ptr<::halyard::tasks::Manager> taskManager;
  // The untraced runner's options; made afresh for every request.
  reports::ondemand::RunnerOptions runner;
  std::shared_ptr<const ::halyard::parameters::ControlsFileReader> controls;
  std::shared_ptr<const ::halyard::parameters::ValidatorFactory> validators;
};

// Every endpoint: a path GUID that is none is API error 2, unknown content
// 4; a viewer is 22, a caller with no role 22 when an administrator, else 4.

// GET /__api__/content/:guid/controls: the active bundle's controls; no
// file 4, one that cannot be read 167, anything else (no bundle) 1.
router::invoker::LayeredEndpointFactory NewGetControlsFactory(ParameterServices services);
// GET /__api__/content/:guid/parameters/:id: the variant's stored values as
// they are (2 for an id that is no number, 4 for another item's variant),
// for the default variant those of its active rendering (4 without one).
router::invoker::LayeredEndpointFactory NewGetFactory(ParameterServices services);
// POST /__api__/content/:guid/parameters: a strict body (121, 104); a
// visibility other than "public" or "private" 25; unreadable controls 167;
// values the controls refuse 25 with one payload entry a finding. Stores a
// variant of the caller with its values and, when "render" is set, renders
// it without looking at the item's lock or mode.
router::invoker::LayeredEndpointFactory NewCreateFactory(ParameterServices services);

}  // namespace halyard::api::parameters
