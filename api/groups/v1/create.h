// The three ways a group comes into the server: GET /__api__/v1/search/groups
// looks groups up in the provider's directory and seals a ticket for each,
// PUT /__api__/v1/groups stores one from such a ticket with its stored
// members, POST /__api__/v1/groups stores a new one from a name.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "auth/authcontext/provider.h"
#include "store/store.h"

namespace halyard::api::groups::v1 {

// Open only under a provider with directory groups; viewers get 22.
router::invoker::LayeredEndpointFactory NewSearchRemoteFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<auth::authcontext::AuthProvider> provider);

// The pulled group has no owner; every failure after it is stored removes
// it again, so no half-made group stays.
router::invoker::LayeredEndpointFactory NewCreatePullGroupFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<auth::authcontext::AuthProvider> provider);

// Refused under a provider with directory groups. Where names must be
// unique, the name is checked again and the group written in one
// serialised step, so of two requests for one name the later gets 15.
router::invoker::InvokerFactory NewCreatePushFactory(std::shared_ptr<store::Store> store,
                                                     std::shared_ptr<auth::authcontext::AuthProvider> provider);

}  // namespace halyard::api::groups::v1
