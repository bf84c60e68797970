// The configuration every capability helper reads at the moment it runs.
#pragma once

#include <memory>
#include <stdexcept>

#include "config/configuration.h"

namespace halyard::job::capabilities::internal {

// Helpers run only after start-up has published a configuration; a missing
// one is a programming error.
inline std::shared_ptr<const config::Configuration> current() {
  auto c = config::Config();
  if (c == nullptr) throw std::logic_error("capabilities used before the configuration was set");
  return c;
}

}  // namespace halyard::job::capabilities::internal
