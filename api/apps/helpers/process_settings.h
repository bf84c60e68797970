// The side effects of a stored change to a content item's settings beyond
// its record: its running processes brought in line with the new settings,
// and the OAuth associations that no longer fit an item open to everyone
// removed. Both are built per endpoint and keep no state between calls.
#pragma once

#include <memory>
#include <string>

#include "store/app_record.h"
#include "store/guid.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"
#include "worker/appspec/app_spec.h"
#include "worker/terminator.h"

namespace halyard::auth::oauth2 {
class AuthTypeRenderer;
}
namespace halyard::worker {
class Registry;
namespace appspec {
class Factory;
}
}  // namespace halyard::worker

namespace halyard::api::apps::helpers {

// The part of the app-spec factory the updater uses.
class UpdateAppSpecFactory {
 public:
  virtual ~UpdateAppSpecFactory() = default;
  [[nodiscard]] virtual Result<worker::AppSpec> NewAppSpecForUser(const store::AppRecord& app, int64_t userId,
                                                                  const config::SchedulerConfig& settings) = 0;
};

// The part of the worker registry the updater uses.
class UpdateRegistry {
 public:
  virtual ~UpdateRegistry() = default;
  [[nodiscard]] virtual Status PreloadApp(const worker::AppSpec& spec) = 0;
  virtual void UpdateScheduling(const worker::AppSpec& spec) = 0;
};

std::shared_ptr<UpdateAppSpecFactory> AppSpecFactoryView(std::shared_ptr<worker::appspec::Factory> factory);
std::shared_ptr<UpdateRegistry> RegistryView(std::shared_ptr<worker::Registry> registry);

class ProcessSettingsUpdater {
 public:
  ProcessSettingsUpdater(std::shared_ptr<worker::AppJobsTerminator> jobterm,
                         std::shared_ptr<UpdateAppSpecFactory> asFactory, std::shared_ptr<UpdateRegistry> registry)
      : jobterm_(std::move(jobterm)), asFactory_(std::move(asFactory)), registry_(std::move(registry)) {}

  // Given the item as now stored: a locked item has its workers stopped and
  // its unfinished jobs sent kill orders, and nothing else; a worker item
  // gets its new scheduling, and is preloaded when its minimum is above 0;
  // other modes need nothing. The first failure of the factory, the preload
  // or the terminator is returned.
  [[nodiscard]] Status Update(const store::AppRecord& app) const;

 private:
  std::shared_ptr<worker::AppJobsTerminator> jobterm_;
  std::shared_ptr<UpdateAppSpecFactory> asFactory_;
  std::shared_ptr<UpdateRegistry> registry_;
};

std::shared_ptr<ProcessSettingsUpdater> NewProcessSettingsUpdater(std::shared_ptr<worker::AppJobsTerminator> jobterm,
                                                                  std::shared_ptr<UpdateAppSpecFactory> asFactory,
                                                                  std::shared_ptr<UpdateRegistry> registry);

class OAuthAssociationsHelper {
 public:
  explicit OAuthAssociationsHelper(std::shared_ptr<const auth::oauth2::AuthTypeRenderer> renderer)
      : renderer_(std::move(renderer)) {}

  // Inside tx: keeps only the item's service-account associations and
  // audits each one removed (remove_oauth_association) as user. A renderer
  // failure ends it before anything changes; every failure is returned so
  // that the caller's transaction rolls back.
  [[nodiscard]] Status RemoveViewerAssociationsForApp(store::Store& tx, const store::UserRecord& user,
                                                      const store::GUID& appGuid) const;

 private:
  std::shared_ptr<const auth::oauth2::AuthTypeRenderer> renderer_;
};

std::shared_ptr<OAuthAssociationsHelper> NewOAuthAssociationsHelper(
    std::shared_ptr<const auth::oauth2::AuthTypeRenderer> renderer);

}  // namespace halyard::api::apps::helpers
