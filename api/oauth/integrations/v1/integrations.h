// The integrations API under /__api__/v1/oauth/integrations: administrators
// create, change and remove OAuth integrations with their permission lists;
// publishers list and read the ones open to them. Secret settings never
// leave the server.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "auth/oauth2/templates.h"
#include "store/store.h"

namespace halyard::api::oauth::integrations::v1 {

using router::invoker::LayeredEndpointFactory;
using Templates = std::shared_ptr<const auth::oauth2::OAuthTemplateStore>;

// POST: 200 with the new integration; 225, 226, 228, 25, 261, 262 for bad
// input. Administrators only (22).
LayeredEndpointFactory NewCreateFactory(std::shared_ptr<store::Store> store, Templates templates);
// GET: the integrations open to the caller (all for administrators or with
// EarlyAccess.IntegrationACL off); viewers get 22.
LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store, Templates templates);
// GET :guid: 4 unknown, 227 unknown template, 19 closed to the caller.
LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store, Templates templates);
// PATCH :guid: absent keys keep their values, config merges key by key (a
// null entry removes it, secrets stay unless given), permissions replace
// the list. The record and its permissions change together or not at all.
LayeredEndpointFactory NewUpdateFactory(std::shared_ptr<store::Store> store, Templates templates);
// DELETE :guid: 204; 4 unknown.
LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::oauth::integrations::v1
