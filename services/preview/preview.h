// The preview page of one bundle of a content item, at
// "/preview/<item GUID>/<bundle id>", for those who may view the item.
#pragma once

#include <memory>

#include "config/configuration.h"
#include "services/common/authorizers.h"
#include "services/service.h"
#include "store/store.h"
#include "worker/appspec/factory.h"

namespace halyard::services::preview {

// What the preview page is given.
struct PreviewInfo {
  std::string ContentGuid;
  int64_t BundleId = 0;
  std::string Title;
  std::string DashboardPath;
  std::string FullDashboardURL;
  bool Active = false;
};

// Loads templates/preview.html (its error returned). Every call of the
// factory gives a new service: CanHandle keeps the item and bundle it found
// for the request's later steps. A path that names no item, no bundle or a
// bundle of another item is declined, so later services see it.
[[nodiscard]] Result<ServiceFactory> NewServiceFactory(std::shared_ptr<const config::Configuration> cfg,
                                                       std::shared_ptr<store::Store> cstore,
                                                       std::shared_ptr<worker::appspec::Factory> appSpecs,
                                                       std::shared_ptr<common::AppSpecAuthorizer> authorizer);

}  // namespace halyard::services::preview
