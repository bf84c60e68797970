/*
 * Stops an item's work and then removes it, for its owner or a holder of the removal privilege.
 * CheckUser fills user_, CheckPath uses it to resolve the path into app_, and Handle acts on app_:
 * it stops the workers, orders unfinished jobs killed, removes the item and writes the audit
 * entry. Each request has its own endpoint, while the store, checker, stopper and remover are
 * shared.
 */
#include "api/apps/v1/delete.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apps/v1/content_target.h"
#include "api/apps/v1/results.h"
#include "apps/app_remover.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "config/accessors.h"
#include "config/configuration.h"
#include "job/jobkill/jobkill.h"
#include "store/apps.h"
#include "store/jobs.h"
#include "util/fmt.h"

namespace halyard::api::apps::v1 {
namespace {

using auth::authroles::AppRole;

// A variant's stored parameter overrides: its directory, named by its id,
// under the configured overrides directory; a missing one is no error.
class overridesClearer final : public ::halyard::apps::VariantManager {
 public:
  Status Clear(const std::string& id) override {
    auto cfg = config::Config();
    if (!cfg) return Unexpected(errors::New("no configuration"));
    const std::string& root = config::VariantOverridesDir(cfg->Applications);
    // With an empty root the joined path would be just the id, and remove_all would act below the
    // current working directory.
    if (root.empty()) return Ok();
    std::error_code ec;
    // The error_code form reports a failure through ec instead of throwing, so it can be returned
    // as a Status.
    std::filesystem::remove_all(std::filesystem::path(root) / id, ec);
    if (ec) return Unexpected(Errorf("cannot remove the overrides of variant %s: %s", id, ec.message()));
    return Ok();
  }
};

class deleteEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  deleteEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker,
                 AppStopper registry, std::shared_ptr<::halyard::apps::AppRemover> remover)
      : store_(std::move(store)), pc_(std::move(checker)), registry_(std::move(registry)), remover_(std::move(remover)) {}

  Status CheckEnvironment(const Context& ctx) override { return correlation_.Setup(ctx); }
  Status CheckUser(const Context& ctx) override {
    // A failed setup is answered with 24 whatever its cause.
    if (!user_.Setup(ctx)) return Unexpected(NewApiUserError(24));
    if (user_.Role.Equal(auth::authroles::AuthRoleViewer)) return Unexpected(NewApiUserError(22));
    return Ok();
  }
  Status CheckPath(const Context& ctx) override {
    // An editor falls short of Owner and gets 20, unless the caller's role brings the RemoveApps
    // privilege.
    HY_TRY_ASSIGN(app_, PermittedApp(ctx, *store_, *pc_, user_, auth::AuthPrivilege::RemoveApps, AppRole::Owner, 20));
    return Ok();
  }
  ApiResult Handle() override {
    // The stopper may be empty, and calling an empty std::function would throw.
    if (registry_) registry_(app_.Id);
    // Every unfinished job, wherever it runs: each order goes to its host.
    auto jobs = store::ListNonFinalizedJobsByAppId(*store_, app_.Id);
    if (!jobs) return errorResult(jobs.error());
    for (const store::JobRecord& job : *jobs) {
      Status s = job::jobkill::CreateSafeJobKillOrder(correlation_.CorrelationIDLogger, *store_, job);
      // A failed order does not stop the removal. It is logged, except for a job without a host
      // name, which has nowhere to send an order.
      if (!s && !errors::Is(s.error(), job::jobkill::ErrMissingHostName)) {
        correlation_.CorrelationIDLogger->Warnf("Unable to create kill order for job %v: %v", job.Id, s.error());
      }
    }
    // A failure returns before the audit, so the log names only completed removals. The audit can
    // still describe the item because app_ is a copy in memory.
    if (Status s = remover_->RemoveApp(app_.Id); !s) return errorResult(s.error());
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::RemoveApplication, {{"object", &app_}},
                          app_.Guid.String(), app_.AuditIdentifier());
    return noContentResult();
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<permissions::PermissionChecker> pc_;
  AppStopper registry_;
  std::shared_ptr<::halyard::apps::AppRemover> remover_;
  apicontext::DemandsUser user_;
  apicontext::DemandsCorrelationID correlation_;
  store::AppRecord app_;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store,
                                                         std::shared_ptr<permissions::PermissionChecker> checker,
                                                         AppStopper registry) {
  std::shared_ptr<::halyard::apps::AppRemover> remover =
      ::halyard::apps::NewAppRemover(store, std::make_shared<overridesClearer>());
  return [=]() -> std::unique_ptr<router::invoker::LayeredEndpoint> {
    // The captured pointers keep the shared objects alive for as long as the factory exists.
    return std::make_unique<deleteEndpoint>(store, checker, registry, remover);
  };
}

}  // namespace halyard::api::apps::v1
