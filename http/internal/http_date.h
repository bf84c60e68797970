#pragma once

#include <string_view>

namespace halyard::http::internal {

// The Date header's value for now; the text is the calling thread's and
// holds until its next call.
std::string_view httpDate();

}  // namespace halyard::http::internal
