// PATCH /content/:guid: changes the settings a body names, every other one
// keeping its stored value. The whole change is checked before anything is
// written, then stored in one transaction with its transfer, association
// removal and audit entries, writing only the columns the endpoint owns so
// that a deployment landing meanwhile keeps its bundle and build. Running
// processes follow on a background task.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "api/apps/helpers/process_settings.h"
#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "apps/runas/owners.h"
#include "bundles/archivist.h"
#include "launcher/service_accounts.h"
#include "store/store.h"
#include "worker/terminator.h"

namespace halyard::api::apps::v1 {

// The columns a settings update writes, and those of the build result it
// clears when the build targeting changes; the rest of the row (the active
// bundle above all) belongs to deployments.
inline constexpr std::string_view kSettingsColumns[] = {
    "principal_id", "name", "title", "description", "access_type", "locked", "locked_message",
    "connection_timeout", "read_timeout", "init_timeout", "idle_timeout", "max_processes", "min_processes",
    "max_conns_per_process", "load_factor", "memory_request", "memory_limit", "cpu_request", "cpu_limit",
    "amd_gpu_limit", "nvidia_gpu_limit", "service_account_name", "default_image_name", "default_environment_guid",
    "default_r_environment_management", "default_py_environment_management", "run_as", "run_as_current_user",
    "metrics_collection_enabled", "trace_collection_enabled"};
inline constexpr std::string_view kBuildResultColumns[] = {
    "build_status", "environment_guid", "cluster_name",    "image_name",           "is_container",
    "r_version",    "py_version",       "scrivel_version", "r_environment_management", "py_environment_management"};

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
