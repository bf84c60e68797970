// The Scrivel builder: Scrivel content installs nothing of its own, so its
// build only confirms that the environment search chose an installation and
// tells the publisher which one in the job log.
#pragma once

#include <memory>

#include "builders/builders.h"

namespace halyard::builders::scrivel {

// Accepts bundles asking for a Scrivel version outside containers; fails
// "Unexpected; require compatible Scrivel" when the compatible environment
// holds no Scrivel installation.
std::shared_ptr<Builder> NewBuilder();

}  // namespace halyard::builders::scrivel
