// The engine runner's one content directory: its check, its optional
// manifest, its content mode and the app spec every request is served
// under. Each failure is returned to the entry point, which ends the run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "manifest/manifest.h"
#include "util/errors.h"
#include "worker/appspec/app_spec.h"
#include "worker/appspec/metadata.h"
#include "worker/apptypes/app_mode.h"

namespace halyard::config {
class Configuration;
}
namespace halyard::zqlog {
class Logger;
}

namespace halyard::cmd::engine {

// appDir made absolute against the working directory and cleaned; it must
// exist but need not be a directory. Fails with "--appdir is required",
// "Could not determine an absolute path for <appDir>: <cause>" or "Could not
// find <appDir>: <cause>".
[[nodiscard]] Result<std::string> validateAppDir(std::string_view appDir);

// No manifest for an empty path; otherwise ReadManifest's answer as it is.
[[nodiscard]] Result<std::optional<manifest::Manifest>> getManifest(std::string_view path);

// The forced mode when it is not unknown, else the manifest's appmode (an
// empty or unknown name fails with "Unrecognized app mode: <name>"), else
// FindModeFromAppDir's; each choice is logged with where it came from.
[[nodiscard]] Result<worker::apptypes::AppMode> getAppMode(zqlog::Logger& logger, std::string_view dir,
                                                          const std::optional<manifest::Manifest>& m,
                                                          worker::apptypes::AppMode forced);

// CreateLocalAppSpec with the unnamed scheduler entry and the process log on,
// running on the runtime versions of md.
worker::appspec::AppSpec getAppSpec(const config::Configuration& cfg, std::string_view dir,
                                    worker::apptypes::AppMode mode, const worker::appspec::AppMetadata& md);

}  // namespace halyard::cmd::engine
