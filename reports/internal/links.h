// Helpers of the report links, declared for their tests.
#pragma once

#include <string>
#include <string_view>

namespace halyard::reports {

// link with the query parameter "view_hit_source" set to source, replacing
// any value it had; a link (or query) that does not parse is left unchanged.
std::string appendSourceParameter(const std::string& link, std::string_view source);

}  // namespace halyard::reports
