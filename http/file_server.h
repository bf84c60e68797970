// Serving a file system as a file server does: a directory answers with its
// index.html, never with a listing.
#pragma once

#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"
#include "util/static_fs.h"

namespace halyard::http {

// Serves name (slash-rooted) from fs for r. A name ending in "/index.html"
// is redirected (301) to "./"; a directory requested without its final "/"
// is redirected (301) to the path with it; a directory with it serves its
// index.html; a missing file, or a directory without index.html, is 404
// "404 page not found". Files go through ServeContent.
void ServeFileSystem(ResponseWriter& w, const Request& r, util::FileSystem& fs, std::string_view name);

}  // namespace halyard::http
