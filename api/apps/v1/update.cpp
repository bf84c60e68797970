/*
 * Applies a partial update to a content item. The stored item seeds the input, the JSON body is
 * decoded over it, and validation compares the result with the stored item, so that privileges are
 * demanded for real changes only. Handle then builds the new record, gives the files to a new
 * run-as account if needed, and writes settings, ownership and audit entries in one transaction.
 * Afterwards it reads the item again, ends old jobs, starts a process update in the background and
 * answers with the stored state. The steps share state through the endpoint's members, so each
 * relies on the earlier ones.
 */
#include "api/apps/v1/update.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apps/helpers/content_fields.h"
#include "api/apps/v1/content_dto.h"
#include "api/apps/v1/content_target.h"
#include "api/apps/v1/name_lock.h"
#include "api/apps/v1/results.h"
#include "api/apps/v1/run_as_checks.h"
#include "api/apps/v1/settings_input.h"
#include "api/environments/helpers/validators.h"
#include "auditing/audit.h"
#include "auth/privileges.h"
#include "config/configuration.h"
#include "config/scheduler.h"
#include "cruntime/permissions/permissions.h"
#include "launcher/job_info.h"
#include "store/app_roles.h"
#include "store/apps.h"
#include "store/users.h"
#include "store/variants.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v1 {
namespace {

using auth::AuthPrivilege;
using auth::authroles::AppRole;
using nlohmann::json;
using worker::apptypes::AppMode;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// A value kept with a flag of its own: the value is stored whether or not
// the flag is on, and null clears only the flag.
template <class T>
struct flagged {
  T value{};
  bool set = false;
};

// Three kinds of member behave differently on null. An optional becomes empty and is stored as no
// value, a plain string keeps its stored text, and a flagged member turns its flag off.
struct updateContentInputDTO : ProcessSettingsInput {
  std::string Name;
  std::optional<std::string> Title;
  std::string Description;
  // Not seeded from the stored item, so it holds a value only when the body names an owner.
  std::optional<store::GUID> OwnerGUID;
  std::string AccessType;
  flagged<bool> Locked;
  flagged<std::string> LockedMessage;
  flagged<bool> RunAsCurrentUser;
  flagged<bool> TraceCollectionEnabled;
};

// The member names handed to the body check in CheckInputLoads. A new member needs an entry here
// as well as its seeding, its decoding and its copy into the record.
const std::set<std::string, std::less<>>& updateMembers() {
  static const std::set<std::string, std::less<>> names{
      "name", "title", "description", "owner_guid", "access_type", "locked", "locked_message", "connection_timeout",
      "read_timeout", "init_timeout", "idle_timeout", "max_processes", "min_processes", "max_conns_per_process",
      "load_factor", "default_r_environment_management", "default_py_environment_management", "run_as",
      "run_as_current_user", "memory_request", "memory_limit", "cpu_request", "cpu_limit", "amd_gpu_limit",
      "nvidia_gpu_limit", "service_account_name", "default_image_name", "default_environment_guid",
      "metrics_collection_enabled", "trace_collection_enabled"};
  return names;
}

template <class T>
std::optional<T> optionalOf(const T& value, bool valid) {
  return valid ? std::optional<T>(value) : std::nullopt;
}
// Stored durations are nanoseconds and the request uses whole seconds. Integer division drops the
// fraction: 90,500,000,000 becomes 90. A NULL duration becomes an empty optional, whatever number
// lies beside it.
std::optional<int32_t> seconds(const store::NullInt64& nanos) {
  return optionalOf(static_cast<int32_t>(nanos.Int64 / kNanosPerSecond), nanos.Valid);
}
std::optional<int32_t> narrow(const store::NullInt64& v) { return optionalOf(static_cast<int32_t>(v.Int64), v.Valid); }

// Every member from the stored item; the flagged ones seeded unset.
updateContentInputDTO seedInputDTO(const store::AppRecord& prev) {
  updateContentInputDTO in;
  in.Name = prev.Name;
  in.Title = optionalOf(prev.Title.String, prev.Title.Valid);
  in.Description = prev.Description;
  in.AccessType = prev.AccessType;
  // The stored value goes in with the flag off. A body that does not mention the member therefore
  // writes the same value back and is not taken for a change.
  in.Locked = {prev.Locked, false};
  in.LockedMessage = {prev.LockedMessage, false};
  in.ConnectionTimeout = seconds(prev.ConnectionTimeout);
  in.ReadTimeout = seconds(prev.ReadTimeout);
  in.InitTimeout = seconds(prev.InitTimeout);
  in.IdleTimeout = seconds(prev.IdleTimeout);
  in.MaxProcesses = narrow(prev.MaxProcesses);
  in.MinProcesses = narrow(prev.MinProcesses);
  in.MaxConnsPerProcess = narrow(prev.MaxConnsPerProcess);
  in.LoadFactor = optionalOf(prev.LoadFactor.Float64, prev.LoadFactor.Valid);
  in.DefaultREnvironmentManagement =
      optionalOf(prev.DefaultREnvironmentManagement.Bool, prev.DefaultREnvironmentManagement.Valid);
  in.DefaultPyEnvironmentManagement =
      optionalOf(prev.DefaultPyEnvironmentManagement.Bool, prev.DefaultPyEnvironmentManagement.Valid);
  in.RunAs = optionalOf(prev.RunAs.String, prev.RunAs.Valid);
  in.RunAsCurrentUser = {prev.RunAsCurrentUser, false};
  in.MemoryRequest = optionalOf(prev.MemoryRequest.Int64, prev.MemoryRequest.Valid);
  in.MemoryLimit = optionalOf(prev.MemoryLimit.Int64, prev.MemoryLimit.Valid);
  in.CPURequest = optionalOf(prev.CPURequest.Float64, prev.CPURequest.Valid);
  in.CPULimit = optionalOf(prev.CPULimit.Float64, prev.CPULimit.Valid);
  in.AMDGPULimit = optionalOf(prev.AMDGPULimit.Int64, prev.AMDGPULimit.Valid);
  in.NvidiaGPULimit = optionalOf(prev.NvidiaGPULimit.Int64, prev.NvidiaGPULimit.Valid);
  in.ServiceAccountName = optionalOf(prev.ServiceAccountName.String, prev.ServiceAccountName.Valid);
  in.DefaultImageName = optionalOf(prev.DefaultImageName.String, prev.DefaultImageName.Valid);
  // A stored nil GUID is seeded as no environment, the same reading that differs applies to the
  // stored side.
  in.DefaultEnvironmentGuid = optionalOf(prev.DefaultEnvironmentGuid.GUID,
                                         prev.DefaultEnvironmentGuid.Valid && !prev.DefaultEnvironmentGuid.GUID.IsNil());
  in.MetricsCollectionEnabled = optionalOf(prev.MetricsCollectionEnabled.Bool, prev.MetricsCollectionEnabled.Valid);
  in.TraceCollectionEnabled = {prev.TraceCollectionEnabled, false};
  return in;
}

// A text member null cannot clear: null leaves the seeded value.
Status decodeKept(const json& body, std::string_view key, std::string& out) {
  // Absent and null both leave v empty, so out is overwritten only by an actual string. An empty
  // string does count and replaces the seeded text.
  std::optional<std::string> v;
  HY_TRY(decodeMember(body, key, v));
  if (v) out = *v;
  return Ok();
}

// null turns the flag off and leaves the value; clearText empties a text.
template <class T>
Status decodeFlagged(const json& body, std::string_view key, flagged<T>& out, bool clearText = false) {
  // An absent member must return here. Past this point an empty v means an explicit null, which
  // turns the flag off and may empty the text.
  if (!body.contains(std::string(key))) return Ok();
  std::optional<T> v;
  HY_TRY(decodeMember(body, key, v));
  if (v) {
    out = {*v, true};
  } else {
    out.set = false;
    if (clearText) out.value = T{};
  }
  return Ok();
}

Status decode(std::string_view text, updateContentInputDTO& in) {
  auto parsed = util::ParseJSON(text);
  // An array or a bare number is valid JSON but has no members to look up, so it is turned away
  // before any member is decoded.
  if (!parsed || !parsed->is_object()) return Unexpected(errors::New("json: the body is not a JSON object"));
  const json& body = *parsed;
  HY_TRY(decodeKept(body, "name", in.Name));
  HY_TRY(decodeMember(body, "title", in.Title));
  HY_TRY(decodeKept(body, "description", in.Description));
  HY_TRY(decodeMember(body, "owner_guid", in.OwnerGUID));
  HY_TRY(decodeKept(body, "access_type", in.AccessType));
  HY_TRY(decodeFlagged(body, "locked", in.Locked));
  HY_TRY(decodeFlagged(body, "locked_message", in.LockedMessage, true));
  // The members inherited from ProcessSettingsInput are decoded by this shared function, run_as
  // among them.
  HY_TRY(DecodeProcessSettings(body, in));
  HY_TRY(decodeFlagged(body, "run_as_current_user", in.RunAsCurrentUser));
  HY_TRY(decodeFlagged(body, "trace_collection_enabled", in.TraceCollectionEnabled));
  return Ok();
}

// True when just one side has a value, or when both have one and the texts differ. An empty string
// against a stored NULL is a difference, so callers that treat the two alike must normalise first.
bool differs(const std::optional<std::string>& v, const store::NullString& stored) {
  return v.has_value() != stored.Valid || (v && *v != stored.String);
}
bool differs(const std::optional<bool>& v, const store::NullBool& stored) {
  return v.has_value() != stored.Valid || (v && *v != stored.Bool);
}
// A nil GUID and no GUID both mean that no default environment is chosen.
std::optional<store::GUID> environmentOf(const std::optional<store::GUID>& g) {
  return g && !g->IsNil() ? g : std::nullopt;
}
// The stored side is normalised here, but v is compared as given. Callers pass it through
// environmentOf first, otherwise a nil GUID in the request would differ from a stored NULL.
bool differs(const std::optional<store::GUID>& v, const store::NullGUID& stored) {
  const std::optional<store::GUID> s = environmentOf(optionalOf(stored.GUID, stored.Valid));
  return v.has_value() != s.has_value() || (v && v->String() != s->String());
}

// Tells whether the choices that a build depends on have changed, which makes UpdateDB discard the
// old build results. For the image name null and empty count as equal, unlike in differs, so
// sending "" where no name is stored resets nothing.
bool modifyingBuildTargeting(const updateContentInputDTO& in, const store::AppRecord& prev) {
  return differs(environmentOf(in.DefaultEnvironmentGuid), prev.DefaultEnvironmentGuid) ||
         in.DefaultImageName.value_or("") != prev.DefaultImageName.String ||
         differs(in.DefaultREnvironmentManagement, prev.DefaultREnvironmentManagement) ||
         differs(in.DefaultPyEnvironmentManagement, prev.DefaultPyEnvironmentManagement);
}

// Modes whose processes may run as the visiting user.
bool runsAsCurrentUser(AppMode m) {
  // A mode missing from this list is refused with 54 when run_as_current_user changes, so a new
  // mode stays excluded until it is added.
  static const AppMode kModes[] = {AppMode::Brisca,        AppMode::XdmBrisca,    AppMode::PythonDash,
                                   AppMode::PythonStreamlit, AppMode::PythonBokeh, AppMode::ScrivelBrisca,
                                   AppMode::PythonBrisca,  AppMode::JupyterVoila, AppMode::PythonGradio,
                                   AppMode::PythonPanel};
  return std::find(std::begin(kModes), std::end(kModes), m) != std::end(kModes);
}

// The columns this endpoint writes; the build results only with a reset.
class updateEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  // s_ is declared before services_ and so is bound while s still holds the object. Swapping the
  // two declarations would dereference a pointer already moved from.
  explicit updateEndpoint(std::shared_ptr<const UpdateEndpointServices> s) : s_(*s), services_(std::move(s)) {}

  Status CheckEnvironment(const Context& ctx) override {
    HY_TRY(address_.Setup(ctx));
    return correlation_.Setup(ctx);
  }
  Status CheckUser(const Context& ctx) override { return DemandPublisher(ctx, user_); }
  Status CheckPath(const Context& ctx) override {
    HY_TRY(guid_.Setup(ctx));
    HY_TRY_ASSIGN(prev_, store::GetAppByGuid(*s_.store, guid_.GUID));
    // The role depends on the item's owner and access type, so the stored item must be loaded
    // first.
    HY_TRY_ASSIGN(appRole_, s_.permissions->EffectiveUserAppRole(prev_.Id, store::storetypes::VariantId(0),
                                                                 user_.User, prev_.PrincipalId, prev_.AccessType,
                                                                 AppRole::Owner));
    // A viewer, or a caller with no role on the item, gets through only when the account role
    // holds ChangeApps.
    if ((appRole_ == AppRole::Viewer || appRole_ == AppRole::None) && !holds(AuthPrivilege::ChangeApps)) {
      return Unexpected(NewApiUserError(21));
    }
    return Ok();
  }
  Status CheckInputLoads(const Context& ctx) override {
    // Seeding must come before decoding. Members absent from the body would otherwise be empty and
    // erase the stored settings.
    input_ = seedInputDTO(prev_);
    return apicontext::JsonContentWithCheck(ctx, [&](std::string_view text) { return decode(text, input_); },
                                            &updateMembers());
  }
  Status CheckInputValid() override {
    auto cfg = config::Config();
    if (!cfg) return Unexpected(errors::New("no configuration"));
    updateContentInputDTO& in = input_;
    const std::string role = user_.Role.String();
    const bool admin = role == "administrator";

    // Normalised first, because the permission check below, the stored record and the comparison
    // with "all" in UpdateDB work on this form.
    HY_TRY_ASSIGN(in.AccessType, helpers::NormalizeAccessType(in.AccessType));
    HY_TRY(helpers::ValidatePermittedAccessType(cfg->Applications, in.AccessType, role));
    HY_TRY(helpers::EnforceValidContentName(in.Name));
    if (in.Title) HY_TRY(helpers::EnforceValidContentTitle(*in.Title));
    HY_TRY(helpers::EnforceValidContentDescription(in.Description));
    // Sending the stored name back is no change and needs no administrator. Clearing the name
    // needs an administrator but skips the checks on the name itself.
    if (differs(in.ServiceAccountName, prev_.ServiceAccountName)) {
      if (!admin) return Unexpected(NewApiUserError(22));
      if (in.ServiceAccountName) {
        if (!cfg->Launcher.KubernetesContentServiceAccountSelection) return Unexpected(NewApiUserError(195));
        if (!launcher::EnforceValidServiceAccountName(*in.ServiceAccountName)) return Unexpected(NewApiUserError(176));
        if (!s_.serviceAccounts || !s_.serviceAccounts->IsValid(*in.ServiceAccountName)) {
          return Unexpected(NewApiUserError(178));
        }
      }
    }
    // Checked only when the body supplies a text, and the validator's result replaces it. A seeded
    // message is left as stored, and a null one is already empty.
    if (in.LockedMessage.set) {
      HY_TRY_ASSIGN(in.LockedMessage.value, helpers::EnforceValidLockedMessage(in.LockedMessage.value));
    }
    HY_TRY(EnforceProcessSettings(in, config::GetSchedulerDefaults(*cfg, prev_.AppMode)));
    // Sets owner_, which the name lookup below relies on. It must run even when the owner stays
    // the same.
    HY_TRY(checkOwner());
    // Names are unique per owner, so a new owner calls for the check as much as a new name. Moving
    // "report" to someone who already has a "report" is refused with 26. Empty names are exempt.
    if (!in.Name.empty() && (in.Name != prev_.Name || owner_.PrincipalId != prev_.PrincipalId)) {
      auto existing = store::GetAppByPrincipalAndName(*s_.store, owner_.PrincipalId, in.Name);
      if (existing) return Unexpected(NewApiUserError(26));
      // Here the lookup is meant to fail: code 4 says that no such item exists and the name is
      // free. Any other error is passed on, since it does not answer the question.
      if (!IsApiErrorCode(existing.error(), 4)) return Unexpected(existing.error());
    }
    if (in.RunAsCurrentUser.set && in.RunAsCurrentUser.value != prev_.RunAsCurrentUser) {
      if (!holds(AuthPrivilege::EditRunAs)) return Unexpected(NewApiUserError(22));
      if (!runsAsCurrentUser(prev_.AppMode)) return Unexpected(NewApiUserError(54));
    }
    // An empty account name means none. Without this step, "" against a stored NULL would look
    // like a change here and again in fixupPermissionsForRunAsUser.
    if (in.RunAs && in.RunAs->empty()) in.RunAs.reset();
    if (differs(in.RunAs, prev_.RunAs)) {
      if (!holds(AuthPrivilege::EditRunAs)) return Unexpected(NewApiUserError(22));
      // Going back to the default account needs only the privilege. Naming an account also needs
      // the feature switched on, a mode other than Static or Proxied, and a name that passes
      // validateRunAs.
      if (in.RunAs) {
        if (!cfg->Applications.RunAsEnabled) return Unexpected(NewApiUserError(253));
        if (prev_.AppMode == AppMode::Static || prev_.AppMode == AppMode::Proxied) {
          return Unexpected(NewApiUserError(55));
        }
        HY_TRY(validateRunAs(cfg->Applications.RunAs, *in.RunAs, cfg->Applications.SharedRunAsUnixGroup));
      }
    }
    // Kept in the input, so the permission check and the stored record see no value instead of a
    // nil GUID.
    in.DefaultEnvironmentGuid = environmentOf(in.DefaultEnvironmentGuid);
    if (differs(in.DefaultEnvironmentGuid, prev_.DefaultEnvironmentGuid)) {
      if (!cfg->Applications.DefaultEnvironmentSelectionEnabled && !admin) return Unexpected(NewApiUserError(22));
      if (cfg->EarlyAccess.ExecutionEnvironmentsAccessControl) {
        Status s = cruntime::permissions::CheckUserHasPermissionForEnvironment(*s_.store, user_.Role, user_.User,
                                                                               in.DefaultEnvironmentGuid);
        // Only a denial becomes error 22, with its own message. Other failures, such as a store
        // error, go back unchanged through the HY_TRY below.
        if (!s && errors::Is(s.error(), cruntime::permissions::ErrPermissionDenied)) {
          return Unexpected(NewApiUserErrorWithCustomMessage(22, s.error().Message()));
        }
        HY_TRY(s);
      }
    }
    // Returns early when the image name is unchanged. A check added below this line would be
    // skipped for such requests.
    if (!differs(in.DefaultImageName, prev_.DefaultImageName)) return Ok();
    if (!cfg->Applications.DefaultEnvironmentSelectionEnabled && !admin) return Unexpected(NewApiUserError(22));
    if (in.DefaultImageName && !environments::helpers::EnforceValidName(*in.DefaultImageName)) {
      return Unexpected(NewApiUserError(193));
    }
    return Ok();
  }

  ApiResult Handle() override {
    // Set before the helpers run, because archivistOf, revertPermissions and startProcessUpdate
    // all use this logger.
    logger_ = correlation_.CorrelationIDLogger->WithFields(
        {{"content_id", prev_.Id}, {"content_guid", prev_.Guid.String()}});
    store::AppRecord item = hydrateAppRecord();
    // The files change hands before the record is written. A failure here then leaves the database
    // untouched, and a failed write can still be answered by giving the files back.
    auto fixed = fixupPermissionsForRunAsUser(item);
    if (!fixed.err) return errorResult(fixed.err.error());
    if (Status s = UpdateDB(item); !s) {
      // The files went to the new account; the record still names the old.
      if (fixed.changed) revertPermissions(item, *archivistOf(item));
      return errorResult(s.error());
    }
    // UpdateDB writes selected columns only, so the answer is built from the stored row and not
    // from the record in memory.
    auto stored = store::GetAppRecord(*s_.store, item.Id);
    if (!stored) return errorResult(stored.error());
    // Computed again because the update may have changed the owner or access type. A caller who
    // gave the item away no longer has the role found in CheckPath.
    auto role = s_.permissions->EffectiveUserAppRole(stored->Id, store::storetypes::VariantId(0), user_.User,
                                                     stored->PrincipalId, stored->AccessType, AppRole::Owner);
    if (!role) return errorResult(role.error());
    // Jobs started before the change still run under the old account. The update is already
    // stored, so a failure to end them is logged and the request still succeeds.
    if (fixed.changed) {
      if (Status s = s_.jobterm->TerminateJobs(stored->Id); !s) {
        logger_->Errorf("Unable to terminate the application %s: %s", stored->Guid.String(), s.error());
      }
    }
    startProcessUpdate(*stored);
    return jsonResult(NewContentOutputDTO(*stored, owner_.Guid, *role, address_.ServerAddress).Json());
  }

 private:
  struct fixupResult {
    // Tells that the file owners were touched. It is also true when the fixup failed and was
    // reverted, but Handle returns on err before it looks at this.
    bool changed = false;
    Status err = Ok();
  };

  bool holds(AuthPrivilege p) const { return auth::RoleHasPrivilege(user_.Role, p); }

  // Steps 27 and 28: the owner after the change.
  Status checkOwner() {
    HY_TRY_ASSIGN(prevOwner_, store::GetUserRecordByPrincipalId(*s_.store, prev_.PrincipalId));
    // Starts as the stored owner, so code that compares principal ids also works when no new owner
    // is named.
    owner_ = prevOwner_;
    if (!input_.OwnerGUID) return Ok();
    if (!holds(AuthPrivilege::ChangeAppPermissions)) return Unexpected(NewApiUserError(66));
    auto next = store::GetUserByGuid(*s_.store, *input_.OwnerGUID);
    if (!next) {
      // Code 4 means that the GUID belongs to no user and is answered with 9. Other store errors
      // are passed on as they are.
      if (IsApiErrorCode(next.error(), 4)) return Unexpected(NewApiUserError(9));
      return Unexpected(next.error());
    }
    // A viewer account cannot own content. This is tested before the lock, so a locked viewer is
    // answered with 156 and not 50.
    if (next->UserRole == "viewer") return Unexpected(NewApiUserError(156));
    if (next->Locked) return Unexpected(NewApiUserError(50));
    owner_ = std::move(*next);
    return Ok();
  }

  store::AppRecord hydrateAppRecord() const {
    const updateContentInputDTO& in = input_;
    // Starting from the stored record carries over every column that the request cannot change.
    store::AppRecord a = prev_;
    a.PrincipalId = owner_.PrincipalId;
    a.Name = in.Name;
    a.Title = in.Title ? store::NullString{*in.Title, true} : store::NullString{};
    a.Description = in.Description;
    a.AccessType = in.AccessType;
    // Copied without looking at the flag, because the seed already holds the stored value. This
    // also lets a null locked_message, whose flag is off but whose text was emptied, clear the
    // stored message.
    a.Locked = in.Locked.value;
    a.LockedMessage = in.LockedMessage.value;
    ApplyProcessSettings(in, a);
    if (in.RunAsCurrentUser.set) a.RunAsCurrentUser = in.RunAsCurrentUser.value;
    if (in.TraceCollectionEnabled.set) a.TraceCollectionEnabled = in.TraceCollectionEnabled.value;
    return a;
  }

  // The file owners of the account runAs names (the default one when
  // empty), a refusal converted for that text.
  Result<::halyard::apps::runas::Owners> ownersFor(const store::AppRecord& item, const std::string& runAs) const {
    auto owners = s_.owners->NewOwnersForSetup(item.Id, runAs, item.AppMode);
    if (!owners) {
      Status converted = convertRunAsErrorToAPIError(Status(Unexpected(owners.error())), runAs);
      // When the conversion yields no API error, converted is Ok and has no error to read, so the
      // original error is returned instead.
      return Unexpected(converted ? owners.error() : converted.error());
    }
    return owners;
  }
  std::unique_ptr<::halyard::bundles::Archivist> archivistOf(const store::AppRecord& item) const {
    return s_.archivists->NewArchivistWithLogger(logger_, item, store::storetypes::BundleId(item.BundleId.Int64));
  }
  // Gives the files back to the stored account, logging a failure.
  void revertPermissions(const store::AppRecord& item, ::halyard::bundles::Archivist& archivist) const {
    // The owners are worked out from prev_, because item already names the new account.
    auto previous = ownersFor(item, prev_.RunAs.String);
    Status s = previous ? archivist.FixupPermissions(*previous) : Status(Unexpected(previous.error()));
    if (!s) {
      logger_->Errorf("Unable to revert filesystem permissions for application %d in directory %s: %s", item.Id,
                      archivist.TargetDir(), s.error());
    }
  }

  fixupResult fixupPermissionsForRunAsUser(const store::AppRecord& item) const {
    const bool runAsChanges = differs(input_.RunAs, prev_.RunAs) ||
                              (input_.RunAsCurrentUser.set && input_.RunAsCurrentUser.value != prev_.RunAsCurrentUser);
    // Without a bundle there are no files to hand over. The result then has changed false, so
    // Handle ends no jobs and reverts nothing.
    if (!item.BundleId.Valid || !runAsChanges) return {};
    auto owners = ownersFor(item, input_.RunAs.value_or(""));
    if (!owners) return {false, Unexpected(owners.error())};
    auto archivist = archivistOf(item);
    Status fixed = archivist->FixupPermissions(*owners);
    if (fixed) return {true, Ok()};
    logger_->Infof("Reverting permission changes for application %d in directory %s", item.Id,
                   archivist->TargetDir());
    // The fixup may have stopped halfway with some files already reassigned, so the old owners are
    // restored before the first error is returned.
    revertPermissions(item, *archivist);
    return {true, fixed};
  }

  Status UpdateDB(store::AppRecord& item) {
    // Everything inside must go through tx. A call on s_.store would fall outside the transaction
    // and survive a rollback.
    return store::InNewTransaction(*s_.store, [&](store::Store& tx) -> Status {
      std::vector<std::string_view> columns(std::begin(kSettingsColumns), std::end(kSettingsColumns));
      // Read from prev_, since the reset below clears the same member in item.
      const bool containerBuilt = prev_.IsContainer.Valid && prev_.IsContainer.Bool;
      if (prev_.AppMode != AppMode::Static && prev_.AppMode != AppMode::Proxied && !containerBuilt &&
          modifyingBuildTargeting(input_, prev_)) {
        // Results built for the old targeting no longer apply. Clearing the members is not enough:
        // their columns are appended below, so that the settings update writes them too. Static,
        // Proxied and container-built items keep their results.
        item.BuildStatus = store::BuildStatus::BuildStatusEmpty;
        item.EnvironmentGuid = {};
        item.ClusterName = {};
        item.ImageName = {};
        item.IsContainer = {};
        item.RVersion = {};
        item.PyVersion = {};
        item.ScrivelVersion = {};
        item.REnvironmentManagement = {};
        item.PyEnvironmentManagement = {};
        columns.insert(columns.end(), std::begin(kBuildResultColumns), std::end(kBuildResultColumns));
      }
      // The name check again, serialised with every create and update.
      if (!item.Name.empty() && (item.Name != prev_.Name || item.PrincipalId != prev_.PrincipalId)) {
        HY_TRY(LockAndCheckNameFree(tx, item.PrincipalId, item.Name));
      }
      // The transfer is a step of its own, after the name has been locked for the new owner and
      // before the other settings are written.
      if (item.PrincipalId != prev_.PrincipalId) HY_TRY(transferOwnership(tx, item));
      // Once everyone has access, separate viewer entries serve no purpose. They are removed only
      // on the move to "all", not on each later update of such an item.
      if (item.AccessType != prev_.AccessType && item.AccessType == "all") {
        HY_TRY(s_.associations->RemoveViewerAssociationsForApp(tx, user_.User, item.Guid));
      }
      HY_TRY(store::UpdateAppSettings(tx, item, columns));
      // Recorded through tx, so the entry is written only if the update commits. It receives the
      // old and the new record.
      auditing::AuditChangeObjectByUser(tx, user_.User, store::AuditAction::EditApplication, prev_, item,
                                        item.Guid.String(), item.AuditIdentifier());
      return Ok();
    });
  }

  Status transferOwnership(store::Store& tx, const store::AppRecord& item) {
    HY_TRY_ASSIGN(store::UserRecord previous, store::GetUserRecordByPrincipalId(tx, prev_.PrincipalId));
    store::AppRecord moving = item;
    // item already carries the new owner. TransferApp gets a copy that still names the old one,
    // with the new owner passed separately.
    moving.PrincipalId = prev_.PrincipalId;
    HY_TRY_ASSIGN(std::vector<store::Variant> variants, store::TransferApp(tx, moving, owner_));
    auditing::AuditByUser(tx, user_.User, store::AuditAction::TransferContent, {{"subject", &owner_}, {"object", &item}},
                          item.Guid.String(), item.AuditIdentifier(), previous.AuditDisplayName(),
                          owner_.AuditDisplayName());
    for (const store::Variant& v : variants) {
      store::Variant before = v;
      // The returned variants serve as the state after the change. The state before it is rebuilt
      // by putting the old owner's user Id back, which is not the principal id used for items.
      before.OwnerId = prevOwner_.Id;
      auditing::AuditChangeObjectByUser(tx, user_.User, store::AuditAction::EditVariant, before, v, v.Id.Int64(),
                                        v.Name, v.AppId);
    }
    return Ok();
  }

  void startProcessUpdate(const store::AppRecord& stored) const {
    // Without an updater or a background runner no process update is started, and the request
    // still succeeds.
    if (!s_.updater || !s_.background) return;
    // The task may run after this endpoint is gone, so it captures copies of the updater, logger
    // and record and never this.
    s_.background([updater = s_.updater, logger = logger_, app = stored] {
      if (Status s = updater->Update(app); !s) {
        logger->Errorf("Unable to launch the application %s: %s", app.Guid.String(), s.error());
      }
    });
  }

  const UpdateEndpointServices& s_;
  // Keeps alive the object that s_ refers to.
  std::shared_ptr<const UpdateEndpointServices> services_;
  apicontext::DemandsServerAddress address_;
  apicontext::DemandsUser user_;
  apicontext::DemandsTargetGUID guid_;
  apicontext::DemandsCorrelationID correlation_;
  std::shared_ptr<zqlog::Logger> logger_;
  // The item as CheckPath loaded it. It stays unchanged afterwards, because it is the baseline for
  // every comparison, for the audit entries and for restoring file owners.
  store::AppRecord prev_;
  AppRole appRole_ = AppRole::None;
  updateContentInputDTO input_;
  store::UserRecord prevOwner_;
  store::UserRecord owner_;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewUpdateEndpointFactory(UpdateEndpointServices services) {
  // The services are moved once into a constant object that all endpoints share, while each call
  // of the factory returns a new endpoint for the state of one request.
  auto shared = std::make_shared<const UpdateEndpointServices>(std::move(services));
  return [shared]() -> std::unique_ptr<router::invoker::LayeredEndpoint> {
    return std::make_unique<updateEndpoint>(shared);
  };
}

}  // namespace halyard::api::apps::v1
