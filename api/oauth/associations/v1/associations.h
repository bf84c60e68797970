// The content associations API under /__api__/v1: which OAuth integrations a
// content item may obtain credentials from, read by its viewers and replaced
// as a whole by those who may change it; administrators list an
// integration's items.
#pragma once

#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "auth/oauth2/templates.h"
#include "store/store.h"

namespace halyard::api::oauth::associations::v1 {

using router::invoker::LayeredEndpointFactory;
using Checker = std::shared_ptr<permissions::PermissionChecker>;
using Templates = std::shared_ptr<const auth::oauth2::OAuthTemplateStore>;

// GET /content/:guid/...: oldest first; 19 without view access.
LayeredEndpointFactory NewListByAppFactory(std::shared_ptr<store::Store> store, Checker checker, Templates templates);
// GET /oauth/integrations/:guid/associations: administrators only.
LayeredEndpointFactory NewListByIntegrationFactory(std::shared_ptr<store::Store> store, Templates templates);
// PUT: the body is the whole new set; 209 on static content before the body
// is read, 207, 258, 237, and 22 naming an integration the caller may not
// add. 204, with every previous association audited as removed and every
// new one as created.
LayeredEndpointFactory NewPutFactory(std::shared_ptr<store::Store> store, Checker checker, Templates templates);

}  // namespace halyard::api::oauth::associations::v1
