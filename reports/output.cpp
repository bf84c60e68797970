/*
 * Builds output paths from the configured output directory and finds a rendering's main file by
 * reading its .index and checking that name as an attachment.
 */
#include "reports/output.h"

#include <vector>

#include "config/accessors.h"
#include "config/configuration.h"
#include "reports/internal/output_metadata.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/text_helpers.h"

namespace halyard::reports {

std::string GetVariantOutputDir(int64_t contentId, int64_t variantId) {
  const auto cfg = config::Config();
  return Sprintf("%s/v2/%d/%d", config::OutputDir(cfg->Applications), contentId, variantId);
}

std::string GetRenderingDir(int64_t contentId, int64_t variantId, int64_t renderingId) {
  const auto cfg = config::Config();
  return Sprintf("%s/v2/%d/%d/%d", config::OutputDir(cfg->Applications), contentId, variantId, renderingId);
}

Result<std::string> GetOutputFileName(std::string_view dir) {
  HY_TRY_ASSIGN(auto text, util::ReadFile(std::string(dir) + "/.index"));
  // "report.html" followed by a newline gives "report.html"; an empty file gives an empty name and
  // no error here.
  return std::string(util::TrimSpace(text));
}

Result<std::string> ResolveOutputFile(const std::string& dir) {
  HY_TRY_ASSIGN(std::string name, GetOutputFileName(dir));
  HY_TRY_ASSIGN(std::vector<std::string> resolved, resolveAttachments({name}, dir));
  // One name in gives one path out or an error, so front() has an element to return.
  return resolved.front();
}

}  // namespace halyard::reports
