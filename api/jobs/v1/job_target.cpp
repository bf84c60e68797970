/*
 * Looks up the app and the job a request names and checks the user's rights on the app. stepApp
 * must run before stepPermission and stepJob, which both use app_.Id; the user, GUID and key must
 * be set up before the steps that read them. The first failing step ends the chain with its error.
 */
#include "api/jobs/v1/job_target.h"

#include "api/api_error.h"
#include "store/errors.h"

namespace halyard::api::jobs::v1 {

Status JobTarget::stepApp() {
  HY_TRY_ASSIGN(app_, store::GetAppByGuid(*store_, guid_.GUID));
  return {};
}

Status JobTarget::stepPermission() {
  auto role = checker_->CheckAppPermissions(app_.Id, store::storetypes::VariantId(0), user_.User, user_.Role,
                                            auth::AuthPrivilege::ViewAppSettings, auth::authroles::AppRole::Editor,
                                            19);
  if (!role) return std::unexpected(role.error());
  return {};
}

Status JobTarget::stepJob() {
  auto job = store::GetJobByKeyAndAppId(*store_, app_.Id, store::storetypes::JobKey(key_.Key));
  if (!job) {
    // Only a missing job becomes a user error; other store failures pass through unchanged.
    if (errors::Is(job.error(), store::ErrorNotFound)) return std::unexpected(NewApiUserError(4));
    return std::unexpected(job.error());
  }
  job_ = std::move(*job);
  return {};
}

Status JobTarget::resolveJob(const Context& ctx) {
  HY_TRY(stepGuid(ctx));
  HY_TRY(stepApp());
  HY_TRY(stepPermission());
  HY_TRY(stepKey(ctx));
  return stepJob();
}

// stepPermission is not run here, so the caller has to run it itself.
Status JobTarget::resolveJobBeforePermission(const Context& ctx) {
  HY_TRY(stepGuid(ctx));
  HY_TRY(stepApp());
  HY_TRY(stepKey(ctx));
  return stepJob();
}

}  // namespace halyard::api::jobs::v1
