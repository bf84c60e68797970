// What a job hands its in-session helper besides the program: the
// identifying data it logs (breadcrumbs) and the canned warnings it raises.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "store/storetypes/ids.h"

namespace halyard::worker::appspec {

struct Breadcrumbs {
  std::string ContentGUID;
  int64_t ContentId = 0;
  store::storetypes::BundleId BundleId;
  store::storetypes::VariantId VariantId;
  store::storetypes::JobKey JobKey;
};

Breadcrumbs NewBreadcrumbsFromFields(std::string contentGUID, int64_t contentId, store::storetypes::BundleId bundleId,
                                     store::storetypes::VariantId variantId, store::storetypes::JobKey jobKey);

// Names of canned session warnings ("r-matching", "python-matching").
class WarningMessages {
 public:
  WarningMessages() = default;
  explicit WarningMessages(std::vector<std::string> names) : names_(std::move(names)) {}
  const std::vector<std::string>& Names() const { return names_; }
  // "-w" and the name for each name, in order; nothing for an empty list.
  std::vector<std::string> CommandArgs() const;

 private:
  std::vector<std::string> names_;
};

// The list for jobs that raise no warning.
extern const WarningMessages NoopWarnings;

// "python-matching" when the manifest names a Python version without a
// requirement, then "r-matching" when it names an R version without one.
WarningMessages NewVersionMatchingWarningsFromManifest(const manifest::Manifest& m);

}  // namespace halyard::worker::appspec
