#include "worker/appspec/breadcrumbs.h"

namespace halyard::worker::appspec {

Breadcrumbs NewBreadcrumbsFromFields(std::string contentGUID, int64_t contentId, store::storetypes::BundleId bundleId,
                                     store::storetypes::VariantId variantId, store::storetypes::JobKey jobKey) {
  return Breadcrumbs{std::move(contentGUID), contentId, bundleId, variantId, std::move(jobKey)};
}

std::vector<std::string> WarningMessages::CommandArgs() const {
  std::vector<std::string> args;
  for (const std::string& n : names_) {
    args.push_back("-w");
    args.push_back(n);
  }
  return args;
}

const WarningMessages NoopWarnings;

}  // namespace halyard::worker::appspec
