/*
 * Carries a stored settings change over to the workers and to the OAuth associations of an item.
 * The updater reaches the workers only through two narrow interfaces, and the adapters here
 * forward those to the shared factory and registry. Control goes from the lock to the mode, then
 * to one spec built from the configured defaults and the item, which serves both scheduling and
 * preload. The association helper sorts the whole list before its first write and audits
 * afterwards.
 */
#include "api/apps/helpers/process_settings.h"

#include <vector>

#include "auditing/audit.h"
#include "auth/oauth2/renderers.h"
#include "config/configuration.h"
#include "config/scheduler.h"
#include "store/audit.h"
#include "store/oauth_integrations.h"
#include "worker/appspec/factory.h"
#include "worker/registry.h"

namespace halyard::api::apps::helpers {
namespace {

class factoryView final : public UpdateAppSpecFactory {
 public:
  explicit factoryView(std::shared_ptr<worker::appspec::Factory> f) : f_(std::move(f)) {}
  Result<worker::AppSpec> NewAppSpecForUser(const store::AppRecord& app, int64_t userId,
                                            const config::SchedulerConfig& settings) override {
    return f_->NewAppSpecForUser(app, userId, settings);
  }

 private:
  std::shared_ptr<worker::appspec::Factory> f_;
};

class registryView final : public UpdateRegistry {
 public:
  explicit registryView(std::shared_ptr<worker::Registry> r) : r_(std::move(r)) {}
  Status PreloadApp(const worker::AppSpec& spec) override { return r_->PreloadApp(spec); }
  void UpdateScheduling(const worker::AppSpec& spec) override { r_->UpdateScheduling(spec); }

 private:
  std::shared_ptr<worker::Registry> r_;
};

}  // namespace

std::shared_ptr<UpdateAppSpecFactory> AppSpecFactoryView(std::shared_ptr<worker::appspec::Factory> factory) {
  return std::make_shared<factoryView>(std::move(factory));
}

std::shared_ptr<UpdateRegistry> RegistryView(std::shared_ptr<worker::Registry> registry) {
  return std::make_shared<registryView>(std::move(registry));
}

Status ProcessSettingsUpdater::Update(const store::AppRecord& app) const {
  // The lock is tested before the mode, so a locked item of any mode reaches the terminator, even
  // where the factory and registry are null.
  if (app.Locked) return jobterm_->TerminateJobs(app.Id);
  // A server without workers has no processes to bring in line.
  if (!app.AppMode.IsWorkerApp() || !asFactory_ || !registry_) return Ok();
  auto cfg = config::Config();
  if (!cfg) return Unexpected(errors::New("no configuration"));
  const config::SchedulerConfig settings =
      worker::appspec::NewSchedOpts(config::GetSchedulerDefaults(*cfg, app.AppMode), app);
  HY_TRY_ASSIGN(worker::AppSpec spec, asFactory_->NewAppSpecForUser(app, 0, settings));
  // Scheduling goes first, so when the preload below fails the registry has already been given the
  // new settings.
  registry_->UpdateScheduling(spec);
  // The minimum is read from the finished spec, not from the record, whose own value may be unset.
  if (spec.SchedOpts.MinProcesses > 0) return registry_->PreloadApp(spec);
  return Ok();
}

std::shared_ptr<ProcessSettingsUpdater> NewProcessSettingsUpdater(std::shared_ptr<worker::AppJobsTerminator> jobterm,
                                                                  std::shared_ptr<UpdateAppSpecFactory> asFactory,
                                                                  std::shared_ptr<UpdateRegistry> registry) {
  return std::make_shared<ProcessSettingsUpdater>(std::move(jobterm), std::move(asFactory), std::move(registry));
}

Status OAuthAssociationsHelper::RemoveViewerAssociationsForApp(store::Store& tx, const store::UserRecord& user,
                                                               const store::GUID& appGuid) const {
  HY_TRY_ASSIGN(std::vector<store::OAuthAssociationRecord> listed, store::ListOAuthAssociationsForApp(tx, appGuid));
  std::vector<store::GUID> kept;
  // Points into listed, which must stay unmodified until the audit loop has run.
  std::vector<const store::OAuthAssociationRecord*> removed;
  for (const store::OAuthAssociationRecord& a : listed) {
    // Every type is resolved before the update below, so a failure here returns with nothing
    // written.
    HY_TRY_ASSIGN(auth::oauth2::AuthType type, renderer_->Render(a.OAuthIntegrationGuid));
    if (type == auth::oauth2::AuthType::ServiceAccount) {
      kept.push_back(a.OAuthIntegrationGuid);
    } else {
      removed.push_back(&a);
    }
  }
  if (removed.empty()) return Ok();
  // The list passed is what remains, not what goes: with one viewer and one service-account
  // association, kept holds just the latter. Auditing waits until this has succeeded.
  HY_TRY(store::UpdateOAuthAssociationsForApp(tx, appGuid, kept));
  for (const store::OAuthAssociationRecord* a : removed) {
    auditing::AuditByUser(tx, user, store::AuditAction::RemoveOauthAssociation, {{"object", a}}, appGuid.String(),
                          a->OAuthIntegrationGuid.String());
  }
  return Ok();
}

std::shared_ptr<OAuthAssociationsHelper> NewOAuthAssociationsHelper(
    std::shared_ptr<const auth::oauth2::AuthTypeRenderer> renderer) {
  return std::make_shared<OAuthAssociationsHelper>(std::move(renderer));
}

}  // namespace halyard::api::apps::helpers
