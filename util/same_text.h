// Comparison of secrets (session cookies, tokens) in a time that does not
// tell where they differ.
#pragma once

#include <string_view>

namespace halyard::util {

// Whether a and b hold the same bytes, in a time that depends on their
// lengths alone, like CRYPTO_memcmp, but sixteen bytes a step: the session
// checks compare whole cookies with it on every signed-in request.
bool SameText(std::string_view a, std::string_view b);

}  // namespace halyard::util
