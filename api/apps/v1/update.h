// PATCH /content/:guid: changes the settings a body names, every other one
// keeping its stored value. The whole change is checked before anything is
// written, then stored in one transaction with its transfer, association
// removal and audit entries, writing only the columns the endpoint owns so
// that a deployment landing meanwhile keeps its bundle and build. Running
// processes follow on a background task.
#pragma once

#include <functional>
#include <memory>

#include "api/apps/helpers/process_settings.h"
#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "apps/runas/owners.h"
#include "bundles/archivist.h"
#include "launcher/service_accounts.h"
#include "store/store.h"
#include "worker/terminator.h"

namespace halyard::api::apps::v1 {

// Runs work off the request, counted so that shutdown waits for it.
using BackgroundRunner = std::function<void(std::function<void()> work)>;

struct UpdateEndpointServices {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<::halyard::apps::runas::OwnersService> owners;
  std::shared_ptr<permissions::PermissionChecker> permissions;
  std::shared_ptr<worker::AppJobsTerminator> jobterm;
  std::shared_ptr<::halyard::bundles::ArchivistFactory> archivists;
  std::shared_ptr<launcher::ServiceAccountManager> serviceAccounts;
  std::shared_ptr<helpers::ProcessSettingsUpdater> updater;
  std::shared_ptr<helpers::OAuthAssociationsHelper> associations;
  BackgroundRunner background;
};

router::invoker::LayeredEndpointFactory NewUpdateEndpointFactory(UpdateEndpointServices services);

}  // namespace halyard::api::apps::v1
