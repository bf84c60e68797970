#include "api/apps/v1/create.h"

#include <nlohmann/json.hpp>
#include <set>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/apicontext/binding.h"
#include "api/apitypes/apitypes.h"
#include "api/apps/helpers/content_fields.h"
#include "api/apps/helpers/resource_limits.h"
#include "api/apps/v1/content_dto.h"
#include "api/apps/v1/run_as_checks.h"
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

namespace halyard::api::apps::v1 {
namespace {

using nlohmann::json;

constexpr int32_t kCreateLockClass = 0x61707073;
constexpr int64_t kMaxTimeoutSeconds = 2'592'000;

// The body; optional members are "given" (present and not null).
struct createContentInputDTO {
  std::string Name;
  store::NullString Title;
  std::string Description;
  std::string AccessType = "acl";
  std::optional<int32_t> ConnectionTimeout, ReadTimeout, InitTimeout, IdleTimeout;
  std::optional<int32_t> MaxProcesses, MinProcesses, MaxConnsPerProcess;
  std::optional<double> LoadFactor;
  std::optional<bool> DefaultREnvironmentManagement, DefaultPyEnvironmentManagement;
  std::optional<std::string> RunAs;
  std::optional<bool> RunAsCurrentUser;
  std::optional<int64_t> MemoryRequest, MemoryLimit;
  std::optional<double> CPURequest, CPULimit;
  std::optional<int64_t> AMDGPULimit, NvidiaGPULimit;
  std::optional<std::string> ServiceAccountName, DefaultImageName;
  std::optional<store::GUID> DefaultEnvironmentGuid;
  std::optional<bool> MetricsCollectionEnabled, TraceCollectionEnabled;
};

const std::set<std::string, std::less<>>& knownMembers() {
  static const std::set<std::string, std::less<>> names{
      "name", "title", "description", "access_type", "connection_timeout", "read_timeout", "init_timeout",
      "idle_timeout", "max_processes", "min_processes", "max_conns_per_process", "load_factor",
      "default_r_environment_management", "default_py_environment_management", "run_as", "run_as_current_user",
      "memory_request", "memory_limit", "cpu_request", "cpu_limit", "amd_gpu_limit", "nvidia_gpu_limit",
      "service_account_name", "default_image_name", "default_environment_guid", "metrics_collection_enabled",
      "trace_collection_enabled"};
  return names;
}

Error typeError(std::string_view key, std::string_view want) {
  return errors::New(Sprintf("json: cannot unmarshal into field %s of type %s", key, want));
}

template <class T>
Status member(const json& body, std::string_view key, std::optional<T>& out) {
  auto it = body.find(std::string(key));
  if (it == body.end() || it->is_null()) return Ok();
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return Unexpected(typeError(key, "bool"));
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return Unexpected(typeError(key, "string"));
    out = it->get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!it->is_number()) return Unexpected(typeError(key, "float64"));
    out = it->get<double>();
  } else if constexpr (std::is_same_v<T, store::GUID>) {
    if (!it->is_string()) return Unexpected(typeError(key, "GUID"));
    HY_TRY_ASSIGN(store::GUID g, store::GUIDFromString(it->get<std::string>()));
    out = g;
  } else {
    if (!it->is_number_integer()) return Unexpected(typeError(key, sizeof(T) == 4 ? "int32" : "int64"));
    const auto v = it->is_number_unsigned() ? static_cast<long double>(it->get<uint64_t>())
                                            : static_cast<long double>(it->get<int64_t>());
    if (v < static_cast<long double>(std::numeric_limits<T>::min()) ||
        v > static_cast<long double>(std::numeric_limits<T>::max())) {
      return Unexpected(typeError(key, sizeof(T) == 4 ? "int32" : "int64"));
    }
    out = static_cast<T>(it->get<int64_t>());
  }
  return Ok();
}

Status decode(std::string_view text, createContentInputDTO& in) {
  auto parsed = util::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return Unexpected(errors::New("json: the body is not a JSON object"));
  const json& body = *parsed;
  std::optional<std::string> name, description, access, title;
  HY_TRY(member(body, "name", name));
  HY_TRY(member(body, "title", title));
  HY_TRY(member(body, "description", description));
  HY_TRY(member(body, "access_type", access));
  if (name) in.Name = *name;
  if (title) in.Title = {*title, true};
  if (description) in.Description = *description;
  if (access) in.AccessType = *access;
  HY_TRY(member(body, "connection_timeout", in.ConnectionTimeout));
  HY_TRY(member(body, "read_timeout", in.ReadTimeout));
  HY_TRY(member(body, "init_timeout", in.InitTimeout));
  HY_TRY(member(body, "idle_timeout", in.IdleTimeout));
  HY_TRY(member(body, "max_processes", in.MaxProcesses));
  HY_TRY(member(body, "min_processes", in.MinProcesses));
  HY_TRY(member(body, "max_conns_per_process", in.MaxConnsPerProcess));
  HY_TRY(member(body, "load_factor", in.LoadFactor));
  HY_TRY(member(body, "default_r_environment_management", in.DefaultREnvironmentManagement));
  HY_TRY(member(body, "default_py_environment_management", in.DefaultPyEnvironmentManagement));
  HY_TRY(member(body, "run_as", in.RunAs));
  HY_TRY(member(body, "run_as_current_user", in.RunAsCurrentUser));
  HY_TRY(member(body, "memory_request", in.MemoryRequest));
  HY_TRY(member(body, "memory_limit", in.MemoryLimit));
  HY_TRY(member(body, "cpu_request", in.CPURequest));
  HY_TRY(member(body, "cpu_limit", in.CPULimit));
  HY_TRY(member(body, "amd_gpu_limit", in.AMDGPULimit));
  HY_TRY(member(body, "nvidia_gpu_limit", in.NvidiaGPULimit));
  HY_TRY(member(body, "service_account_name", in.ServiceAccountName));
  HY_TRY(member(body, "default_image_name", in.DefaultImageName));
  HY_TRY(member(body, "default_environment_guid", in.DefaultEnvironmentGuid));
  HY_TRY(member(body, "metrics_collection_enabled", in.MetricsCollectionEnabled));
  HY_TRY(member(body, "trace_collection_enabled", in.TraceCollectionEnabled));
  return Ok();
}

store::NullInt64 nanos(const std::optional<int32_t>& seconds) {
  return seconds ? store::NullInt64{int64_t{*seconds} * 1'000'000'000, true} : store::NullInt64{};
}
template <class T>
store::NullInt64 nullInt(const std::optional<T>& v) {
  return v ? store::NullInt64{int64_t{*v}, true} : store::NullInt64{};
}
store::NullFloat64 nullFloat(const std::optional<double>& v) {
  return v ? store::NullFloat64{*v, true} : store::NullFloat64{};
}
store::NullBool nullBool(const std::optional<bool>& v) { return v ? store::NullBool{*v, true} : store::NullBool{}; }
store::NullString nullText(const std::optional<std::string>& v) {
  return v ? store::NullString{*v, true} : store::NullString{};
}

// A lock key for one owner and name, the same on every host.
int32_t createLockKey(int64_t principal, std::string_view name) {
  uint32_t h = 2166136261u;
  auto mix = [&](unsigned char c) { h = (h ^ c) * 16777619u; };
  for (char c : std::to_string(principal)) mix(static_cast<unsigned char>(c));
  mix('/');
  for (char c : name) mix(static_cast<unsigned char>(c));
  return static_cast<int32_t>(h);
}

class createEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  createEndpoint(std::shared_ptr<store::Store> cstore, std::shared_ptr<launcher::ServiceAccountManager> accounts)
      : store_(std::move(cstore)), serviceAccountManager_(std::move(accounts)) {}

  Status CheckEnvironment(const Context& ctx) override {
    HY_TRY(address_.Setup(ctx));
    return correlation_.Setup(ctx);
  }
  Status CheckUser(const Context& ctx) override {
    HY_TRY(user_.Setup(ctx));
    if (!auth::RoleHasPrivilege(user_.Role, auth::AuthPrivilege::PublishApps)) return Unexpected(NewApiUserError(22));
    return Ok();
  }
  Status CheckInputLoads(const Context& ctx) override {
    return apicontext::JsonContentWithCheck(ctx, [&](std::string_view text) { return decode(text, input_); },
                                            &knownMembers());
  }
  Status CheckInputValid() override {
    auto cfg = config::Config();
    if (!cfg) return Unexpected(errors::New("no configuration"));
    const config::SchedulerConfig& sched = config::GetDefaultSchedulerSettings(*cfg);
    const std::string role = user_.Role.String();
    const bool admin = role == "administrator";
    createContentInputDTO& in = input_;

    HY_TRY_ASSIGN(std::string access, helpers::NormalizeAccessType(in.AccessType));
    in.AccessType = access.empty() ? "acl" : access;
    HY_TRY(helpers::ValidatePermittedAccessType(cfg->Applications, in.AccessType, role));
    HY_TRY(helpers::EnforceValidContentName(in.Name));
    if (in.Title.Valid) HY_TRY(helpers::EnforceValidContentTitle(in.Title.String));
    HY_TRY(helpers::EnforceValidContentDescription(in.Description));
    if (in.MinProcesses) HY_TRY(helpers::EnforceMinProcesses(*in.MinProcesses, sched));
    if (in.MaxProcesses) HY_TRY(helpers::EnforceMaxProcesses(*in.MaxProcesses, sched));
    if (in.MinProcesses || in.MaxProcesses) {
      const int64_t max = in.MaxProcesses ? *in.MaxProcesses : sched.MaxProcesses;
      const int64_t min = in.MinProcesses ? *in.MinProcesses : sched.MinProcesses;
      if (max < min) return Unexpected(NewApiUserError(114));
    }
    if (in.MaxConnsPerProcess && *in.MaxConnsPerProcess < 1) return Unexpected(NewApiUserError(239));
    if (in.LoadFactor && (*in.LoadFactor < 0.0 || *in.LoadFactor > 1.0)) return Unexpected(NewApiUserError(150));
    for (const auto* t : {&in.ConnectionTimeout, &in.ReadTimeout, &in.InitTimeout, &in.IdleTimeout}) {
      if (*t && (**t < 0 || **t > kMaxTimeoutSeconds)) return Unexpected(NewApiUserError(151));
    }
    if (in.MemoryRequest) HY_TRY(helpers::EnforceMemoryRequest(*in.MemoryRequest, sched));
    if (in.MemoryLimit) HY_TRY(helpers::EnforceMemoryLimit(*in.MemoryLimit, sched));
    if (in.MemoryRequest || in.MemoryLimit) {
      HY_TRY(helpers::EnforceMemoryRequestLimitAPI({in.MemoryRequest.value_or(0), in.MemoryRequest.has_value()},
                                                   {in.MemoryLimit.value_or(0), in.MemoryLimit.has_value()}, sched));
    }
    if (in.CPURequest) HY_TRY(helpers::EnforceCPURequest(*in.CPURequest, sched));
    if (in.CPULimit) HY_TRY(helpers::EnforceCPULimit(*in.CPULimit, sched));
    if (in.CPURequest || in.CPULimit) {
      HY_TRY(helpers::EnforceCPURequestLimitAPI({in.CPURequest.value_or(0), in.CPURequest.has_value()},
                                                {in.CPULimit.value_or(0), in.CPULimit.has_value()}, sched));
    }
    if (in.AMDGPULimit) HY_TRY(helpers::enforceGPULimit(*in.AMDGPULimit, sched.MaxAMDGPULimit, 196, 197));
    if (in.NvidiaGPULimit) HY_TRY(helpers::enforceGPULimit(*in.NvidiaGPULimit, sched.MaxNvidiaGPULimit, 198, 199));
    if (in.RunAsCurrentUser.value_or(false) && !admin) return Unexpected(NewApiUserError(22));
    if (in.RunAs && in.RunAs->empty()) in.RunAs.reset();
    if (in.RunAs) {
      if (!admin) return Unexpected(NewApiUserError(22));
      if (!cfg->Applications.RunAsEnabled) return Unexpected(NewApiUserError(253));
      HY_TRY(validateRunAs(cfg->Applications.RunAs, *in.RunAs, cfg->Applications.SharedRunAsUnixGroup));
    }
    if (in.ServiceAccountName) {
      if (!admin) return Unexpected(NewApiUserError(22));
      if (!cfg->Launcher.KubernetesContentServiceAccountSelection) return Unexpected(NewApiUserError(195));
      if (!launcher::EnforceValidServiceAccountName(*in.ServiceAccountName)) return Unexpected(NewApiUserError(176));
      if (!serviceAccountManager_ || !serviceAccountManager_->IsValid(*in.ServiceAccountName)) {
        return Unexpected(NewApiUserError(178));
      }
    }
    if (in.DefaultEnvironmentGuid) {
      if (!cfg->Applications.DefaultEnvironmentSelectionEnabled && !admin) return Unexpected(NewApiUserError(22));
      if (cfg->EarlyAccess.ExecutionEnvironmentsAccessControl) {
        std::optional<store::GUID> env;
        if (!in.DefaultEnvironmentGuid->IsNil()) env = *in.DefaultEnvironmentGuid;
        Status s = cruntime::permissions::CheckUserHasPermissionForEnvironment(*store_, user_.Role, user_.User, env);
        if (!s) {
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
      if (input_.Name.empty()) return store::CreateAppRecord(tx, app);
      if (tx.DriverName() == store::kPostgresDriverName) {
        HY_TRY(tx.Exec("SELECT pg_advisory_xact_lock($1, $2)", kCreateLockClass,
                       createLockKey(user_.User.PrincipalId.Int64(), input_.Name)));
      }
      auto existing = store::GetAppByPrincipalAndName(tx, user_.User.PrincipalId, input_.Name);
      if (existing) return Unexpected(NewApiUserError(26));
      if (!IsApiErrorCode(existing.error(), 4)) return Unexpected(existing.error());
      return store::CreateAppRecord(tx, app);
    });
    if (!created) {
      r.Err = created.error();
      return r;
    }
    auditing::AuditByUser(*store_, user_.User, store::AuditAction::AddApplication, {{"object", &app}},
                          app.Guid.String(), app.AuditIdentifier());
    auto reloaded = store::GetAppRecord(*store_, app.Id);
    if (!reloaded) {
      r.Err = reloaded.error();
      return r;
    }
    r.Json = RawJSONValue(
        NewContentOutputDTO(*reloaded, user_.User.Guid, auth::authroles::AppRole::Owner, address_.ServerAddress)
            .Json());
    return r;
  }

 private:
  store::AppRecord hydrate() const {
    const createContentInputDTO& in = input_;
    store::AppRecord a;
    a.Name = in.Name;
    a.Title = in.Title;
    a.Description = in.Description;
    a.AccessType = in.AccessType;
    a.ConnectionTimeout = nanos(in.ConnectionTimeout);
    a.ReadTimeout = nanos(in.ReadTimeout);
    a.InitTimeout = nanos(in.InitTimeout);
    a.IdleTimeout = nanos(in.IdleTimeout);
    a.MaxProcesses = nullInt(in.MaxProcesses);
    a.MinProcesses = nullInt(in.MinProcesses);
    a.MaxConnsPerProcess = nullInt(in.MaxConnsPerProcess);
    a.LoadFactor = nullFloat(in.LoadFactor);
    a.DefaultREnvironmentManagement = nullBool(in.DefaultREnvironmentManagement);
    a.DefaultPyEnvironmentManagement = nullBool(in.DefaultPyEnvironmentManagement);
    a.RunAs = nullText(in.RunAs);
    a.RunAsCurrentUser = in.RunAsCurrentUser.value_or(false);
    a.MemoryRequest = nullInt(in.MemoryRequest);
    a.MemoryLimit = nullInt(in.MemoryLimit);
    a.CPURequest = nullFloat(in.CPURequest);
    a.CPULimit = nullFloat(in.CPULimit);
    a.AMDGPULimit = nullInt(in.AMDGPULimit);
    a.NvidiaGPULimit = nullInt(in.NvidiaGPULimit);
    a.ServiceAccountName = nullText(in.ServiceAccountName);
    a.DefaultImageName = nullText(in.DefaultImageName);
    if (in.DefaultEnvironmentGuid && !in.DefaultEnvironmentGuid->IsNil()) {
      a.DefaultEnvironmentGuid = {*in.DefaultEnvironmentGuid, true};
    }
    a.MetricsCollectionEnabled = nullBool(in.MetricsCollectionEnabled);
    a.TraceCollectionEnabled = in.TraceCollectionEnabled.value_or(false);
    a.PrincipalId = user_.User.PrincipalId;
    return a;
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<launcher::ServiceAccountManager> serviceAccountManager_;
  apicontext::DemandsServerAddress address_;
  apicontext::DemandsUser user_;
  apicontext::DemandsCorrelationID correlation_;
  createContentInputDTO input_;
};

}  // namespace

router::invoker::LayeredEndpointFactory NewCreateEndpointFactory(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<launcher::ServiceAccountManager> serviceAccounts) {
  return [=] { return std::make_unique<createEndpoint>(cstore, serviceAccounts); };
}

}  // namespace halyard::api::apps::v1
