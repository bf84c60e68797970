// The built-in catalogue: the 21 kinds of outside service an administrator
// can integrate with, in the order the server offers them.
#pragma once

#include <memory>
#include <vector>

#include "auth/oauth2/templates.h"

namespace halyard::auth::oauth2 {

// Builds every template, parsing its texts and compiling its patterns; a
// fault in either throws (BuiltInOAuthTemplateStore builds it once).
std::vector<std::shared_ptr<const OAuthTemplate>> BuildCatalogue();

}  // namespace halyard::auth::oauth2
