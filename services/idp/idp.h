// The OpenID provider documents: the discovery document and the key set of
// every server process's signing key, so that an outside party can verify
// the tokens the server signs for content. Served without authentication.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "services/service.h"
#include "store/store.h"
#include "zqlog/logger.h"

namespace halyard::services::idp {

// serverAddress: Server.Address of the configuration in use, asked at every
// key-set request (the discovery document keeps the one at start).
ServiceFactory NewServiceFactory(zqlog::Logger& logger, std::shared_ptr<store::Store> db,
                                 std::function<std::string()> serverAddress);

}  // namespace halyard::services::idp
