// Comparison of secrets (session cookies, tokens) in a time that does not
// tell where they differ.
#pragma once

#include <string_view>

namespace halyard::util {

// Whether a and b hold the same bytes, in a time that depends on their
// lengths alone: texts of different lengths are unequal at once, so only a
// length may be learnt from the time taken.
bool SameText(std::string_view a, std::string_view b);

}  // namespace halyard::util
