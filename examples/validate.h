// Whether one example of the manifest can be offered: its directory, its
// texts, its thumbnail and every listed file. Used by examplegen.
#pragma once

#include "examples/examples.h"
#include "util/errors.h"

namespace halyard::examples {

// The first failing check, in order: name, Basedir (set, inspectable
// through links, a directory), type, title, description, thumbnail (set,
// a regular file), files (at least one, each a regular file). Requirements
// and links are not checked.
[[nodiscard]] Status Validate(const Example& example);

}  // namespace halyard::examples
