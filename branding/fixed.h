// The branding of programs that run without the server's Branding settings
// (the engine runner, the user manager): the product's own names, with the
// mail subject prefix and sender taken from the configuration on each call.
#pragma once

#include <memory>

#include "branding/branding.h"

namespace halyard::branding {

// Never reports a customised logo; the logo and favicon are the installed
// defaults.
std::shared_ptr<Service> NewFixedService();

}  // namespace halyard::branding
