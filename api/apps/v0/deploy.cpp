#include "api/apps/v0/deploy.h"

#include <thread>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apps/helpers/task_log.h"
#include "api/apps/v0/apps_api.h"
#include "api/value_json.h"
#include "config/configuration.h"
#include "store/apps.h"
#include "store/bundles.h"
#include "store/git_records.h"
#include "tasks/task_error.h"
#include "util/detached.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v0 {
namespace {

using auth::authroles::AppRole;

ApiResult failed(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

// {"bundle": <id>}; absent, null or 0 names no bundle.
Status decodeBundleInfo(std::string_view text, int64_t& bundle) {
  HY_TRY_ASSIGN(nlohmann::json body, util::ParseJSON(text));
  if (!body.is_object()) {
    return Unexpected(Errorf("json: cannot unmarshal %s into Go value of type bundle", body.type_name()));
  }
  auto it = body.find("bundle");
  if (it == body.end() || it->is_null()) return Ok();
  if (!it->is_number_integer()) {
    return Unexpected(
        Errorf("json: cannot unmarshal %s into Go struct field bundle.bundle of type int64", it->type_name()));
  }
  bundle = it->get<int64_t>();
  return Ok();
}

Error unsupportedAppType(Error cause) {
  return ::halyard::tasks::NewError(std::move(cause), "unsupported-app-type-error",
                                    "An error occurred while preparing to deploy the bundle");
}

// The legacy codes of a deployment's failures where the process's own
// differ: every failure to fetch the git source or cut a bundle from it is
// a failed fetch, and a bundle cut from git that does not pass the checks
// fails validation, unless no deployer serves its mode.
Error legacyTaskError(const Error& err) {
  const auto* coded = errors::As<::halyard::tasks::taskError>(err);
  if (!coded) return err;
  const std::string& type = coded->Type();
  if (type == "git-update-failed-error" || type == "git-bundle-creation-error") {
    return ::halyard::tasks::NewError(coded->Unwrap(), "git-fetch-failed-error",
                                      "An error occurred while trying to fetch the latest content from git");
  }
  if (type != "set-bundle-error") return err;
  if (errors::Is(err, deploy::ErrUnsupportedAppType)) return unsupportedAppType(coded->Unwrap());
  return ::halyard::tasks::NewError(coded->Unwrap(), "bundle-validation-failed-error",
                                    "An error occurred while trying to validate the bundle fetched from git");
}

class deployEndpoint final : public router::invoker::Invoker {
 public:
  explicit deployEndpoint(v1::DeployEndpointServices s) : s_(std::move(s)) {}

  Status Setup(const Context& ctx) override {
    HY_TRY(correlation_.Setup(ctx));
    if (!user_.Setup(ctx)) return Unexpected(NewApiUserError(24));
    HY_TRY(TargetFromPath(ctx, target_));
    HY_TRY(ResolveToApp(*s_.store, target_));
    return apicontext::JsonContentWithCheck(
        ctx, [&](std::string_view text) { return decodeBundleInfo(text, bundleId_); }, nullptr);
  }

  Status Authorize() override {
    auto role = s_.permissions->CheckAppPermissions(target_.Id, store::storetypes::VariantId(0), user_.User, user_.Role,
                                                    auth::AuthPrivilege::DeployBundles, AppRole::Editor, 21);
    if (!role) return Unexpected(role.error());
    return Ok();
  }

  ApiResult Handle() override {
    process_ = s_.processes(correlation_.CorrelationIDLogger);
    if (Status s = preflight(); !s) return failed(s.error());
    const store::AppRecord app = process_->GetApp();
    const zqlog::Fields fields{
        {"content_id", app.Id}, {"content_guid", app.Guid.String()}, {"bundle_id", process_->GetBundle().Id.Int64()}};
    auto serviceLog = correlation_.CorrelationIDLogger->WithFields(fields);
    auto task = s_.taskManager->NewTask(user_.User->Id);
    if (!task) return failed(task.error());
    auto jobLog = helpers::NewTaskJobLog(serviceLog, fields, *task);
    std::shared_ptr<deploy::DeployProcess> process = std::move(process_);
    // The task outlives the request: it owns the process and the job log.
    util::Detach([process, jobLog, t = *task, user = user_.User, unsupported = unsupported_] {
      Status s = unsupported ? Status(Unexpected(*unsupported)) : process->Deploy(user, jobLog);
      if (s) {
        t->ReportSucceeded();
      } else {
        t->ReportFailed(legacyTaskError(s.error()));
      }
    });
    if (Status s = store::UpdateAppDeployedTime(*s_.store, app.Id); !s) {
      serviceLog->Errorf("error updating app '%d' last deployed time: %s", app.Id, s.error().Message());
    }
    auto client = (*task)->AsClientTask(0);
    if (!client) return failed(client.error());
    auto text = client->MarshalJSON();
    if (!text) return failed(text.error());
    ApiResult r;
    r.Json = RawJSONValue(std::move(*text));
    return r;
  }

 private:
  Status preflight() {
    HY_TRY(process_->SetAppById(target_.Id));
    const store::AppRecord app = process_->GetApp();
    if (app.Locked) return Unexpected(NewApiUserError(222));
    if (bundleId_ != 0) {
      HY_TRY_ASSIGN(store::BundleRecord bundle, store::GetBundle(*s_.store, store::storetypes::BundleId(bundleId_)));
      if (bundle.AppId != app.Id) return Unexpected(NewApiUserError(82));
      return validateBundle(bundle);
    }
    if (auto git = store::GetGitRecordByAppId(*s_.store, app.Id)) {
      const auto cfg = config::Config();
      if (!cfg || !cfg->Git.Available) return Unexpected(NewApiUserError(145));
      // The task fetches the source and deploys a bundle cut from it.
      process_->SetGitRecord(std::move(*git));
      return Ok();
    }
    auto latest = store::GetLatestAppBundle(*s_.store, app.Id);
    if (!latest) {
      if (IsApiErrorCode(latest.error(), 4)) return Unexpected(NewApiUserError(28));
      return Unexpected(latest.error());
    }
    return validateBundle(*latest);
  }

  // The manifest's mode, category and parameters against the item's; a mode
  // no deployer serves fails the task, not the request.
  Status validateBundle(const store::BundleRecord& bundle) {
    Status s = process_->SetBundle(bundle);
    if (!s && errors::Is(s.error(), deploy::ErrUnsupportedAppType)) {
      unsupported_ = unsupportedAppType(s.error());
      return Ok();
    }
    return s;
  }

  v1::DeployEndpointServices s_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetIdOrGUID target_;
  apicontext::DemandsCorrelationID correlation_;
  int64_t bundleId_ = 0;
  std::unique_ptr<deploy::DeployProcess> process_;
  std::optional<Error> unsupported_;
};

}  // namespace

router::invoker::InvokerFactory NewDeployEndpointFactory(v1::DeployEndpointServices services) {
  return [services] { return std::make_unique<deployEndpoint>(services); };
}

}  // namespace halyard::api::apps::v0
