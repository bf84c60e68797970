// The lenient reader of the environments file: a YAML sequence of
// definitions. Unknown and repeated keys are ignored (the first occurrence
// counts); an absent key leaves its field empty.
#pragma once

#include <string_view>
#include <vector>

#include "environments/definition.h"
#include "util/errors.h"

namespace halyard::environments {

// The definitions in file order; an empty text or "[]" holds none. Fails on
// a YAML syntax error, a root that is not a sequence, or a value of the wrong
// shape (a mapping where a text belongs, say). Definitions are not validated.
[[nodiscard]] Result<std::vector<Definition>> ParseDefinitions(std::string_view contents);

}  // namespace halyard::environments
