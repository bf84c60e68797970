// The account switch that the launcher and its Kubernetes plug-in make once
// they hold what only root may read, and the group lookup of their jobs.
#pragma once

#include <sys/types.h>

#include <string>

#include "util/errors.h"

namespace halyard::kelbrook {

// Takes on the named account's groups, group and user, for good.
[[nodiscard]] Status BecomeUser(const std::string& name);

// The name of group gid, safe beside other threads' lookups: "no group with
// id N" when there is none.
[[nodiscard]] Result<std::string> GroupName(gid_t gid);

}  // namespace halyard::kelbrook
