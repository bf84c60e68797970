// Computed defaults of the catalogue (values taken from the environment and
// the installation), called by the generated ApplyCatalogueDefaults.
#pragma once

#include <string>

namespace halyard::config {

// $TMPDIR, or "/tmp" when it is unset or empty.
std::string TempDirDefault();

}  // namespace halyard::config
