// POST /__api__/v1/oauth/integrations/:guid/verify: an administrator tests
// a Service Account or GitHub App integration by obtaining a real credential
// as content would, and throwing it away.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"

namespace halyard::store {
class Store;
}

namespace halyard::api::oauth::credentials::v1 {

// 200 with an empty text body when the outside service issued a credential;
// the handlers' refusals (241, 238, 248) pass unchanged; 240 for other auth
// types.
router::invoker::LayeredEndpointFactory NewVerifyFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::oauth::credentials::v1
