// The start-up step of the role-based access policy (EarlyAccess.RBAC): the
// enforcer over the stored rules, the built-in roles seeded, every user's
// role grouping reconciled, and later role changes followed.
#pragma once

#include <memory>

#include "auth/rbac/enforcer.h"
#include "config/configuration.h"
#include "store/store.h"
#include "zqlog/logger.h"

namespace halyard::cmd {

// None while EarlyAccess.RBAC is off. Any failure ends the process. The
// caller keeps the enforcer until shutdown; dropping it stops its reload
// loop, and role changes made after that are no longer followed.
std::shared_ptr<auth::rbac::Enforcer> StartAccessPolicy(const config::Configuration& cfg,
                                                        std::shared_ptr<store::Store> store, zqlog::Logger& logger);

}  // namespace halyard::cmd
