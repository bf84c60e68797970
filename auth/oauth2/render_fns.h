// Render functions of template members that are not texts: a boolean option
// or an integer field read from a configuration, bound to one key.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "util/errors.h"
#include "util/value.h"

namespace halyard::auth::oauth2 {

using BoolOptionRenderFn = std::function<Result<bool>(const ValueMap& configuration)>;
using IntFieldRenderFn = std::function<Result<int64_t>(const ValueMap& configuration)>;

// The boolean stored under name. A missing key or a value of another kind is
// ApiError 228 ("OAuth template render failed: missing config %s" or
// "... non-bool config %s = %v (type %T)").
BoolOptionRenderFn BoolOptionTemplate(std::string name);

// The decimal integer (optional sign) held as text under name. A missing key,
// another text or a value that is not a text (a JSON number included) is
// ApiError 228 ("... missing config %s" or "... non-int config %s = %v (type %T)").
IntFieldRenderFn IntFieldTemplate(std::string name);

}  // namespace halyard::auth::oauth2
