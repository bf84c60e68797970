/*
 * Job identifiers are packed into one record here, and manifest version checks become warning
 * names that CommandArgs later spells out as command line options.
 */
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

WarningMessages NewVersionMatchingWarningsFromManifest(const manifest::Manifest& m) {
  std::vector<std::string> names;
  // A manifest that names no Python version gets no Python warning, since there is nothing a
  // requirement could be missing for; the R check works alike, with Platform as the R version.
  if (!m.Python.Version.empty() && m.Environment.Python.Requires.empty()) names.push_back("python-matching");
  if (!m.Platform.empty() && m.Environment.R.Requires.empty()) names.push_back("r-matching");
  return WarningMessages(std::move(names));
}

}  // namespace halyard::worker::appspec
