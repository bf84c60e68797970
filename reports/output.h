// Where rendered report output lives and which file is its main output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::reports {

// <reports>/v2/<content id>/<variant id> under the current configuration:
// the variant's renderings and the private directories of its renders.
std::string GetVariantOutputDir(int64_t contentId, int64_t variantId);

// <reports>/v2/<content id>/<variant id>/<rendering id> under the current
// configuration.
std::string GetRenderingDir(int64_t contentId, int64_t variantId, int64_t renderingId);

// The trimmed text of dir/.index, the main output's file name; a read
// failure is returned.
[[nodiscard]] Result<std::string> GetOutputFileName(std::string_view dir);
// The full path of dir's main output: the .index name under the attachment
// rules (inside dir, no link on the way, not a directory), else "attachment
// is not in the output directory: %s". The name comes from the content, so
// without the rules a mail could carry any file the server can read.
[[nodiscard]] Result<std::string> ResolveOutputFile(const std::string& dir);

}  // namespace halyard::reports
