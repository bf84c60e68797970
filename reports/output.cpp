#include "reports/output.h"

#include "config/accessors.h"
#include "config/configuration.h"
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
  return std::string(util::TrimSpace(text));
}

}  // namespace halyard::reports
