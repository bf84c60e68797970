// The content mode of a directory without a manifest, guessed from its file
// names; the engine runner uses it when no mode is forced or recorded.
#pragma once

#include <string_view>

#include "util/errors.h"
#include "worker/apptypes/app_mode.h"

namespace halyard::manifest {

// api for a pipewright.r or entrypoint.r, brisca for an app.r, then the
// first .kvd and the first .xdm document with an interactive runtime, then
// brisca for a server.r, then any .kvd or .xdm document; names compare
// without regard to letter case and subdirectories are skipped. No Python or
// static mode is ever guessed: "Failed to guess AppMode - unknown
// application type". A directory that cannot be listed gives that error.
[[nodiscard]] Result<worker::apptypes::AppMode> FindModeFromAppDir(std::string_view dir);

}  // namespace halyard::manifest
