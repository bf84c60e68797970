// The second half of the driver's run, in the bundle directory: the project
// configuration made to render into a known output directory (from a backup
// taken once), the render, the .index of the main output, the output
// metadata check and the copy into the server's target directory.
#pragma once

#include <string>
#include <vector>

#include "scrivel-driver/configure.h"
#include "scrivel-driver/logger.h"
#include "util/errors.h"

namespace halyard::scriveldriver {

// Prepares, renders and hands back the output. A render that fails comes
// back as ExitCodeError with its status (128 plus the signal when killed).
[[nodiscard]] Status RunProject(Logger& logger, Logger& debug, const Configuration& config);

// The name of the main output among the regular files directly in outputDir:
// a render file's HTML, then its other outputs, index.html, index.*, the
// first *.html, the first file; "cannot determine default target: %s".
[[nodiscard]] Result<std::string> DetermineDefaultTarget(const std::string& outputDir,
                                                         const std::vector<std::string>& filenames);

// Copies source's directories and regular files into the existing directory
// target; anything else stops the copy with "cannot handle file %s of type
// %s", keeping what was copied before.
[[nodiscard]] Status CopyOutput(const std::string& source, const std::string& target);

}  // namespace halyard::scriveldriver
