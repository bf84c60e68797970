// examplegen's work: every example of a manifest validated and given a
// README.md generated from the built-in template.
#pragma once

#include <string>

#include "examples/examples.h"
#include "util/errors.h"

namespace halyard::examplegen {

// The README text of one example.
[[nodiscard]] Result<std::string> generateReadme(const examples::Example& example);

// Lists the manifest's examples and, in order, validates each and writes
// its README.md, stopping at the first failure (READMEs already written
// stay).
[[nodiscard]] Status process(const std::string& manifestPath);

}  // namespace halyard::examplegen
