// GET /__api__/v1/nameservice/users and /users/:id: the server's POSIX
// accounts in the shape of the passwd database, each with the shared
// run-as group's gid.
#pragma once

#include <memory>
#include <string>

#include "api/router/invoker/invoker.h"
#include "store/nameservice.h"
#include "store/store.h"

namespace halyard::api::nameservice::users::v1 {

// {"name","uid","gid","user_id"}, user_id as a JSON string.
std::string marshalPosixUser(const store::NSSPosixUser& account);

// All accounts, or the one named by "username" (9 when none).
router::invoker::LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store);
// The account of the uid; 9 when none.
router::invoker::LayeredEndpointFactory NewGetByUIDFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::nameservice::users::v1
