// Response-header helpers shared by the server's handlers: frame options and
// cache control.
#pragma once

#include <string_view>

#include "util/http_header.h"

namespace halyard::util {

// Removes "X-Frame-Options" when frame_options is empty or exactly "NONE"
// (upper case only); otherwise sets it to frame_options.
void ConfigureFrameOptions(Header& header, std::string_view frame_options);

// Forbids caching: "Cache-Control", "Pragma" and "Expires", replacing
// earlier values.
void CacheNever(Header& header);

// Asks clients to revalidate before every use of a cached copy.
void CacheConditionally(Header& header);

}  // namespace halyard::util
