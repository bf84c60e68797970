// The Python installations of one execution environment. Content never gets
// an interpreter older than 3.8, whatever it asks for.
#pragma once

#include <memory>
#include <string_view>

#include "util/errors.h"
#include "versioning/installations.h"
#include "versioning/version.h"

namespace halyard::python {

class HoldPy : public versioning::Installations {};

// An empty holder matching by the named mode; an unknown name fails with
// GetVersionMatcher's error for "Server.PythonVersionMatching".
[[nodiscard]] Result<std::shared_ptr<HoldPy>> NewHoldPy(std::string_view matching);
// The shared holder of a switched-off Python.
std::shared_ptr<HoldPy> DisabledHoldPy();

// Refuses Python 2 and 3.0 to 3.7 with the text content authors see.
[[nodiscard]] Status CheckSupportedPythonVersion(const versioning::Version& v);

}  // namespace halyard::python
