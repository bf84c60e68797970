/*
 * Serves two endpoints with one class: build turns a bundle into a built environment, deploy puts
 * it into service, and the deploy_ flag picks between them. The checks fill shared members in
 * order: the environment step creates process_, the path step gives it the app, and the input
 * steps choose a bundle or a git record for it. Handle then moves process_ into a detached task
 * and answers at once with the task's id. A check that ran before process_ exists would
 * dereference null.
 */
#include "api/apps/v1/deploy_endpoints.h"

#include <charconv>
#include <set>
#include <thread>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apps/helpers/task_log.h"
#include "api/apps/v1/run_as_checks.h"
#include "api/value_json.h"
#include "config/configuration.h"
#include "job/jogger/jogger.h"
#include "store/bundles.h"
#include "store/git_records.h"
#include "util/detached.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v1 {
namespace {

using auth::authroles::AppRole;

// Valid is false when a key is missing or null, so later steps can tell "not given" from a given
// false or 0.
struct inputDTO {
  store::NullInt64 BundleId;
  apitypes::NullBool Activate;
  apitypes::NullBool Containerize;
};

// Decodes into a local and assigns out only at the end, so a refused body leaves the caller's
// value as it was.
Status decodeInput(std::string_view json, inputDTO& out) {
  HY_TRY_ASSIGN(nlohmann::json j, util::ParseJSON(json));
  if (!j.is_object()) return Unexpected(errors::New("json: the body is not an object"));
  inputDTO in;
  if (auto it = j.find("bundle_id"); it != j.end() && !it->is_null()) {
    // The id travels as a JSON text of decimal digits, never as a number.
    if (!it->is_string()) return Unexpected(errors::New("json: bundle_id must be a string of decimal digits"));
    const std::string text = it->get<std::string>();
    int64_t v = 0;
    // from_chars skips no spaces and takes no plus sign. For "12a" it stops at the "a", so end
    // falls short of the text and the id is refused; a number beyond int64 sets ec instead.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return Unexpected(Errorf("json: bundle_id %q is not a decimal integer", text));
    }
    in.BundleId = {v, true};
  }
  // Null counts as absent here as well. The strings "true" and "false" are refused, as no
  // conversion is tried.
  for (auto [key, dest] : {std::pair{"activate", &in.Activate}, {"containerize", &in.Containerize}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_boolean()) return Unexpected(Errorf("json: %s must be a boolean", key));
    *dest = {it->get<bool>(), true};
  }
  out = in;
  return {};
}

// The checks and the task start both endpoints share; build and deploy
// differ in how the bundle is chosen and what runs in the task.
class deploymentEndpoint : public router::invoker::BasicLayeredEndpoint {
 public:
  deploymentEndpoint(DeployEndpointServices s, bool deploy) : s_(std::move(s)), deploy_(deploy) {}

  // Creates process_ only after correlation_ is set up, because the process logs through the
  // request's own logger.
  Status CheckEnvironment(const Context& ctx) override {
    HY_TRY(correlation_.Setup(ctx));
    if (deploy_) {
      if (!address_.Setup(ctx)) return Unexpected(NewApiUserError(103));
    }
    process_ = s_.processes(correlation_.CorrelationIDLogger);
    return {};
  }

  Status CheckUser(const Context& ctx) override {
    if (!user_.Setup(ctx)) return Unexpected(NewApiUserError(24));
    if (user_.Role.LessThan(auth::authroles::AuthRolePublisher)) return Unexpected(NewApiUserError(22));
    return {};
  }

  // The app must be set before GetApp can name it for the permission check. The lock is tested
  // last, so a caller without the right gets 21 and does not learn that the item is locked.
  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    HY_TRY(process_->SetAppByGUID(guid_.GUID));
    const store::AppRecord app = process_->GetApp();
    HY_TRY(s_.permissions->CheckAppPermissions(
        app.Id, store::storetypes::VariantId(0), user_.User, user_.Role,
        deploy_ ? auth::AuthPrivilege::DeployBundles : auth::AuthPrivilege::BuildBundles, AppRole::Editor, 21));
    if (app.Locked) return Unexpected(NewApiUserError(222));
    return {};
  }

  Status CheckInputLoads(const Context& ctx) override {
    // Only deploy passes this set of known keys; build passes null, and decodeInput itself ignores
    // keys it does not look up.
    static const std::set<std::string, std::less<>> known{"bundle_id", "activate", "containerize"};
    return apicontext::JsonContentWithCheck(
        ctx, [&](std::string_view json) { return decodeInput(json, input_); }, deploy_ ? &known : nullptr);
  }

  // Picks the source in a fixed order: the bundle named in the request, then for deploy the git
  // record, then the app's latest bundle.
  Status CheckInputValid() override {
    const store::AppRecord app = process_->GetApp();
    if (input_.Containerize.Valid && input_.Containerize.Bool) HY_TRY(validateContainerizationSupported(app));
    process_->SetContainerize(input_.Containerize);
    store::BundleRecord bundle;
    if (input_.BundleId.Valid) {
      HY_TRY_ASSIGN(bundle, store::GetBundle(*s_.store, store::storetypes::BundleId(input_.BundleId.Int64)));
      // The lookup goes by bundle id alone, so this test keeps rights on one item from reaching
      // the bundle of another.
      if (bundle.AppId != app.Id) return Unexpected(NewApiUserError(82));
    } else {
      if (deploy_) {
        if (auto git = store::GetGitRecordByAppId(*s_.store, app.Id)) {
          const auto cfg = config::Config();
          if (!cfg || !cfg->Git.Available) return Unexpected(NewApiUserError(145));
          // The task fetches the source and deploys a bundle cut from it.
          process_->SetActivation(input_.Activate.AsBool(true));
          process_->SetGitRecord(std::move(*git));
          // Returns with a git record and no bundle set, as the bundle does not exist until the
          // task has run.
          return {};
        }
      }
      auto latest = store::GetLatestAppBundle(*s_.store, app.Id);
      if (!latest) {
        // "Not found" becomes 28, which tells the caller that the item has no bundle yet; other
        // errors pass unchanged.
        if (IsApiErrorCode(latest.error(), 4)) return Unexpected(NewApiUserError(28));
        return Unexpected(latest.error());
      }
      bundle = std::move(*latest);
    }
    // A request that leaves out activate gets true; only an explicit false turns it off.
    process_->SetActivation(input_.Activate.AsBool(true));
    return process_->SetBundle(bundle);
  }

  ApiResult Handle() override {
    ApiResult out;
    // Whatever the answer or the log needs from process_ is read here, before the move below
    // leaves it empty.
    const store::AppRecord app = process_->GetApp();
    const zqlog::Fields fields{
        {"content_id", app.Id}, {"content_guid", app.Guid.String()}, {"bundle_id", process_->GetBundle().Id.Int64()}};
    auto taskLog = correlation_.CorrelationIDLogger->WithFields(fields);
    auto task = s_.taskManager->NewTask(user_.User->Id);
    if (!task) {
      out.Err = task.error();
      return out;
    }
    auto jobLog = helpers::NewTaskJobLog(taskLog, fields, *task);
    std::shared_ptr<deploy::DeployProcess> process = std::move(process_);
    // The task outlives the request: it owns the process and the job log.
    util::Detach([process, jobLog, t = *task, user = user_.User, deploy = deploy_] {
      Status s = deploy ? process->Deploy(user, jobLog) : process->Build(user, jobLog);
      if (s) {
        t->ReportSucceeded();
      } else {
        t->ReportFailed(s.error());
      }
    });
    auto client = (*task)->AsClientTask(0);
    if (!client) {
      out.Err = client.error();
      return out;
    }
    // 202 says that a deploy was accepted and goes on; build answers 200 though its work also runs
    // in the task.
    out.Response = deploy_ ? 202 : 200;
    out.Json = RawJSONValue("{\"task_id\":" + util::JSONQuote(client->Id) + "}");
    return out;
  }

 private:
  DeployEndpointServices s_;
  bool deploy_;
  apicontext::DemandsCorrelationID correlation_;
  apicontext::DemandsServerAddress address_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  // Set by CheckEnvironment, used by the later checks, and empty once Handle has started the task.
  std::unique_ptr<deploy::DeployProcess> process_;
  inputDTO input_;
};

}  // namespace

// Each call of the factory makes a new endpoint with its own copy of the services, so process_ and
// input_ are never shared between two of them.
router::invoker::LayeredEndpointFactory NewBuildEndpointFactory(DeployEndpointServices services) {
  return [services]() -> std::unique_ptr<router::invoker::LayeredEndpoint> {
    return std::make_unique<deploymentEndpoint>(services, false);
  };
}

router::invoker::LayeredEndpointFactory NewDeployEndpointFactory(DeployEndpointServices services) {
  return [services]() -> std::unique_ptr<router::invoker::LayeredEndpoint> {
    return std::make_unique<deploymentEndpoint>(services, true);
  };
}

}  // namespace halyard::api::apps::v1
