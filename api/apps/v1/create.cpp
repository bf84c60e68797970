/*
 * Turns a JSON body into a new content row and answers with that row. The check methods fill the
 * endpoint's members in turn: address and correlation id, then the user, then the decoded input,
 * which CheckInputValid normalises in place and tests against the configuration and the caller's
 * role. Handle copies the input into a record, inserts it in a transaction, audits it and reads it
 * back. The members hold the state of one request, so the factory makes a new endpoint at each
 * call.
 */
#include "api/apps/v1/create.h"

#include <set>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/apitypes.h"
#include "api/apps/helpers/content_fields.h"
#include "api/apps/helpers/resource_limits.h"
#include "api/apps/v1/content_dto.h"
#include "api/apps/v1/name_lock.h"
#include "api/apps/v1/run_as_checks.h"
#include "api/apps/v1/settings_input.h"
#include "api/environments/helpers/validators.h"
#include "api/value_json.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "config/configuration.h"
#include "config/scheduler.h"
#include "cruntime/permissions/permissions.h"
#include "launcher/job_info.h"
#include "store/app_roles.h"
#include "store/apps.h"
#include "store/bind.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v1 {
namespace {

using nlohmann::json;

// The body; optional members are "given" (present and not null).
struct createContentInputDTO : ProcessSettingsInput {
  // Empty means no name, whether the member was absent, null or ""; Handle then skips the name
  // lock.
  std::string Name;
  store::NullString Title;
  std::string Description;
  // Kept when the member is absent or null; CheckInputValid brings a given "" to the same value.
  std::string AccessType = "acl";
  std::optional<bool> RunAsCurrentUser;
  std::optional<bool> TraceCollectionEnabled;
};

// The names the strict body check accepts. A new setting must be listed here as well as decoded,
// or a body that uses it is refused as having an unknown member.
const std::set<std::string, std::less<>>& createMembers() {
  static const std::set<std::string, std::less<>> names{
      "name", "title", "description", "access_type", "connection_timeout", "read_timeout", "init_timeout",
      "idle_timeout", "max_processes", "min_processes", "max_conns_per_process", "load_factor",
      "default_r_environment_management", "default_py_environment_management", "run_as", "run_as_current_user",
      "memory_request", "memory_limit", "cpu_request", "cpu_limit", "amd_gpu_limit", "nvidia_gpu_limit",
      "service_account_name", "default_image_name", "default_environment_guid", "metrics_collection_enabled",
      "trace_collection_enabled"};
  return names;
}

// Leaves a field at its default when its member is absent or null. The first failing member ends
// the decoding, so on error in may be partly filled and must not be used.
Status decode(std::string_view text, createContentInputDTO& in) {
  auto parsed = util::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return Unexpected(errors::New("json: the body is not a JSON object"));
  const json& body = *parsed;
  std::optional<std::string> name, description, access, title;
  HY_TRY(decodeMember(body, "name", name));
  HY_TRY(decodeMember(body, "title", title));
  HY_TRY(decodeMember(body, "description", description));
  HY_TRY(decodeMember(body, "access_type", access));
  if (name) in.Name = *name;
  // The true marks the title as given, so even a title of "" goes through the title check, while a
  // null one does not.
  if (title) in.Title = {*title, true};
  if (description) in.Description = *description;
  if (access) in.AccessType = *access;
  HY_TRY(DecodeProcessSettings(body, in));
  HY_TRY(decodeMember(body, "run_as_current_user", in.RunAsCurrentUser));
  HY_TRY(decodeMember(body, "trace_collection_enabled", in.TraceCollectionEnabled));
  return Ok();
}

class createEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  createEndpoint(std::shared_ptr<store::Store> cstore, std::shared_ptr<launcher::ServiceAccountManager> accounts)
      : store_(std::move(cstore)), serviceAccountManager_(std::move(accounts)) {}

  Status CheckEnvironment(const Context& ctx) override {
    HY_TRY(address_.Setup(ctx));
    return correlation_.Setup(ctx);
  }
  // Has to succeed before CheckInputValid and Handle, which read the role and dereference User.
  Status CheckUser(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    if (!auth::RoleHasPrivilege(user_.Role, auth::AuthPrivilege::PublishApps)) return Unexpected(NewApiUserError(22));
    return Ok();
  }
  Status CheckInputLoads(const Context& ctx) override {
    return apicontext::JsonContentWithCheck(ctx, [&](std::string_view text) { return decode(text, input_); },
                                            &createMembers());
  }
  // Changes input_ as well as checking it, so that Handle stores the values that passed. The first
  // broken rule decides the error: a publisher who sends both access_type "nobody" and a run_as
  // gets 117 for the first, not 22 for the second.
  Status CheckInputValid() override {
    auto cfg = config::Config();
    if (!cfg) return Unexpected(errors::New("no configuration"));
    const config::SchedulerConfig& sched = config::GetDefaultSchedulerSettings(*cfg);
    const std::string role = user_.Role.String();
    const bool admin = role == "administrator";
    createContentInputDTO& in = input_;

    HY_TRY_ASSIGN(std::string access, helpers::NormalizeAccessType(in.AccessType));
    // The default is put in before the permitted-type check, so that check sees the type that will
    // be stored.
    in.AccessType = access.empty() ? "acl" : access;
    HY_TRY(helpers::ValidatePermittedAccessType(cfg->Applications, in.AccessType, role));
    HY_TRY(helpers::EnforceValidContentName(in.Name));
    if (in.Title.Valid) HY_TRY(helpers::EnforceValidContentTitle(in.Title.String));
    HY_TRY(helpers::EnforceValidContentDescription(in.Description));
    HY_TRY(EnforceProcessSettings(in, sched));
    // An explicit false is the same as leaving the member out and passes for every role; only true
    // needs an administrator.
    if (in.RunAsCurrentUser.value_or(false) && !admin) return Unexpected(NewApiUserError(22));
    // Must come before the administrator test: a publisher's run_as of "" counts as absent,
    // whereas "nobody" is answered with 22.
    if (in.RunAs && in.RunAs->empty()) in.RunAs.reset();
    if (in.RunAs) {
      // The role is tested before the feature switch, so other callers get 22 whether or not
      // run_as is enabled.
      if (!admin) return Unexpected(NewApiUserError(22));
      if (!cfg->Applications.RunAsEnabled) return Unexpected(NewApiUserError(253));
      HY_TRY(validateRunAs(cfg->Applications.RunAs, *in.RunAs, cfg->Applications.SharedRunAsUnixGroup));
    }
    if (in.ServiceAccountName) {
      if (!admin) return Unexpected(NewApiUserError(22));
      if (!cfg->Launcher.KubernetesContentServiceAccountSelection) return Unexpected(NewApiUserError(195));
      if (!launcher::EnforceValidServiceAccountName(*in.ServiceAccountName)) return Unexpected(NewApiUserError(176));
      // A badly formed name has already been answered with 176. Without a manager no name can be
      // confirmed, so a well-formed one is refused with 178, as if the manager had rejected it.
      if (!serviceAccountManager_ || !serviceAccountManager_->IsValid(*in.ServiceAccountName)) {
        return Unexpected(NewApiUserError(178));
      }
    }
    if (in.DefaultEnvironmentGuid) {
      // Administrators may choose an environment even when selection is switched off for everyone
      // else.
      if (!cfg->Applications.DefaultEnvironmentSelectionEnabled && !admin) return Unexpected(NewApiUserError(22));
      if (cfg->EarlyAccess.ExecutionEnvironmentsAccessControl) {
        std::optional<store::GUID> env;
        // The nil GUID names no environment, so the permission check receives nullopt for it.
        if (!in.DefaultEnvironmentGuid->IsNil()) env = *in.DefaultEnvironmentGuid;
        Status s = cruntime::permissions::CheckUserHasPermissionForEnvironment(*store_, user_.Role, user_.User, env);
        if (!s) {
          // Only a denial becomes API error 22, keeping the check's own message; another failure,
          // such as one from the store, is passed on unchanged.
          if (errors::Is(s.error(), cruntime::permissions::ErrPermissionDenied)) {
            return Unexpected(NewApiUserErrorWithCustomMessage(22, s.error().Message()));
          }
          return s;
        }
      }
    }
    if (in.DefaultImageName) {
      if (!cfg->Applications.DefaultEnvironmentSelectionEnabled && !admin) return Unexpected(NewApiUserError(22));
      if (!environments::helpers::EnforceValidName(*in.DefaultImageName)) return Unexpected(NewApiUserError(193));
    }
    return Ok();
  }

  ApiResult Handle() override {
    ApiResult r;
    store::AppRecord app = hydrate();
    // The name check and the insert run as one serialised step.
    Status created = store::InNewTransaction(*store_, [&](store::Store& tx) -> Status {
      // Unnamed items may repeat, so they need no lock. A named one must take the lock in the same
      // transaction as its insert, or two creates could both find the name free.
      if (input_.Name.empty()) return store::CreateAppRecord(tx, app);
      HY_TRY(LockAndCheckNameFree(tx, user_.User->PrincipalId, input_.Name));
      return store::CreateAppRecord(tx, app);
    });
    if (!created) {
      r.Err = created.error();
      return r;
    }
    // Reached only once the transaction has succeeded, so a refused create leaves no audit entry.
    // The insert has filled in the Id and Guid of app by now.
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::AddApplication, {{"object", &app}},
                          app.Guid.String(), app.AuditIdentifier());
    // The answer is built from the stored row, not from app. The item already exists here, so an
    // error from this read does not undo the create.
    auto reloaded = store::GetAppRecord(*store_, app.Id);
    if (!reloaded) {
      r.Err = reloaded.error();
      return r;
    }
    // Owner is stated without a permission lookup because hydrate has made the caller the owner.
    r.Json = RawJSONValue(
        NewContentOutputDTO(*reloaded, user_.User->Guid, auth::authroles::AppRole::Owner, address_.ServerAddress)
            .Json());
    return r;
  }

 private:
  // Relies on CheckInputValid having normalised input_. The owner comes from the signed-in user
  // and cannot be set by the body; switches that were not given are stored as false.
  store::AppRecord hydrate() const {
    const createContentInputDTO& in = input_;
    store::AppRecord a;
    a.Name = in.Name;
    a.Title = in.Title;
    a.Description = in.Description;
    a.AccessType = in.AccessType;
    ApplyProcessSettings(in, a);
    a.RunAsCurrentUser = in.RunAsCurrentUser.value_or(false);
    a.TraceCollectionEnabled = in.TraceCollectionEnabled.value_or(false);
    a.PrincipalId = user_.User->PrincipalId;
    return a;
  }

  std::shared_ptr<store::Store> store_;
  // May be null, in which case CheckInputValid refuses a service account name.
  std::shared_ptr<launcher::ServiceAccountManager> serviceAccountManager_;
  apicontext::DemandsServerAddress address_;
  apicontext::DemandsUser user_;
  apicontext::DemandsCorrelationID correlation_;
  createContentInputDTO input_;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewCreateEndpointFactory(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<launcher::ServiceAccountManager> serviceAccounts) {
  // The captured pointers are shared by all the endpoints made here, while input_ and user_ belong
  // to one request.
  return [=] { return std::make_unique<createEndpoint>(cstore, serviceAccounts); };
}

}  // namespace halyard::api::apps::v1
