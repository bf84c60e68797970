/*
 * Sets or removes the framing and caching headers of a response, directly in the Header passed in.
 */
#include "util/response_headers.h"

#include <string>

namespace halyard::util {

void ConfigureFrameOptions(Header& header, std::string_view frame_options) {
  if (frame_options.empty() || frame_options == "NONE") {
    header.Del("X-Frame-Options");
    return;
  }
  header.Set("X-Frame-Options", std::string(frame_options));
}

void CacheNever(Header& header) {
  header.Set("Cache-Control", "no-cache, no-store, must-revalidate");
  header.Set("Pragma", "no-cache");
  header.Set("Expires", "0");
}

void CacheConditionally(Header& header) { header.Set("Cache-Control", "must-revalidate, no-cache, max-age=0"); }

}  // namespace halyard::util
