/*
 * Carries the shared process settings from a JSON body to an item's columns in three separate
 * steps: decode, check against the scheduler settings, apply. Neither decoding nor applying checks
 * limits, so EnforceProcessSettings has to pass before ApplyProcessSettings is called. An unset
 * optional means no value throughout: the checks skip it and it is stored as NULL.
 */
#include "api/apps/v1/settings_input.h"

#include "api/api_error.h"
#include "api/apps/helpers/resource_limits.h"

namespace halyard::api::apps::v1 {
namespace {

// Equal to 30 days of 86,400 seconds. The limit itself is allowed.
constexpr int64_t kMaxTimeoutSeconds = 2'592'000;

// Widened before multiplying, since 3 seconds is already 3,000,000,000 nanoseconds and overflows
// 32 bits. Any int32 count fits the 64-bit result. Zero stays a set value and does not become
// NULL.
store::NullInt64 nanos(const std::optional<int32_t>& seconds) {
  return seconds ? store::NullInt64{int64_t{*seconds} * 1'000'000'000, true} : store::NullInt64{};
}
template <class T>
store::NullInt64 nullInt(const std::optional<T>& v) {
  // The braces refuse a narrowing conversion, so this compiles only for types that fit int64_t.
  return v ? store::NullInt64{int64_t{*v}, true} : store::NullInt64{};
}
store::NullFloat64 nullFloat(const std::optional<double>& v) {
  return v ? store::NullFloat64{*v, true} : store::NullFloat64{};
}
store::NullBool nullBool(const std::optional<bool>& v) { return v ? store::NullBool{*v, true} : store::NullBool{}; }
store::NullString nullText(const std::optional<std::string>& v) {
  return v ? store::NullString{*v, true} : store::NullString{};
}

}  // namespace

// Stops at the first member that fails, with earlier ones already written, so in should be
// discarded on error. Absent members keep what in held before, which lets a body be decoded over
// existing settings.
Status DecodeProcessSettings(const nlohmann::json& body, ProcessSettingsInput& in) {
  HY_TRY(decodeMember(body, "connection_timeout", in.ConnectionTimeout));
  HY_TRY(decodeMember(body, "read_timeout", in.ReadTimeout));
  HY_TRY(decodeMember(body, "init_timeout", in.InitTimeout));
  HY_TRY(decodeMember(body, "idle_timeout", in.IdleTimeout));
  HY_TRY(decodeMember(body, "max_processes", in.MaxProcesses));
  HY_TRY(decodeMember(body, "min_processes", in.MinProcesses));
  HY_TRY(decodeMember(body, "max_conns_per_process", in.MaxConnsPerProcess));
  HY_TRY(decodeMember(body, "load_factor", in.LoadFactor));
  HY_TRY(decodeMember(body, "memory_request", in.MemoryRequest));
  HY_TRY(decodeMember(body, "memory_limit", in.MemoryLimit));
  HY_TRY(decodeMember(body, "cpu_request", in.CPURequest));
  HY_TRY(decodeMember(body, "cpu_limit", in.CPULimit));
  HY_TRY(decodeMember(body, "amd_gpu_limit", in.AMDGPULimit));
  HY_TRY(decodeMember(body, "nvidia_gpu_limit", in.NvidiaGPULimit));
  HY_TRY(decodeMember(body, "default_r_environment_management", in.DefaultREnvironmentManagement));
  HY_TRY(decodeMember(body, "default_py_environment_management", in.DefaultPyEnvironmentManagement));
  HY_TRY(decodeMember(body, "run_as", in.RunAs));
  HY_TRY(decodeMember(body, "service_account_name", in.ServiceAccountName));
  HY_TRY(decodeMember(body, "default_image_name", in.DefaultImageName));
  HY_TRY(decodeMember(body, "default_environment_guid", in.DefaultEnvironmentGuid));
  HY_TRY(decodeMember(body, "metrics_collection_enabled", in.MetricsCollectionEnabled));
  return Ok();
}

// Overwrites every one of these columns, including those the body did not mention. For an update,
// in must therefore start from the item's present settings, or the omitted ones are cleared.
void ApplyProcessSettings(const ProcessSettingsInput& in, store::AppRecord& a) {
  a.ConnectionTimeout = nanos(in.ConnectionTimeout);
  a.ReadTimeout = nanos(in.ReadTimeout);
  a.InitTimeout = nanos(in.InitTimeout);
  a.IdleTimeout = nanos(in.IdleTimeout);
  a.MaxProcesses = nullInt(in.MaxProcesses);
  a.MinProcesses = nullInt(in.MinProcesses);
  a.MaxConnsPerProcess = nullInt(in.MaxConnsPerProcess);
  a.LoadFactor = nullFloat(in.LoadFactor);
  a.MemoryRequest = nullInt(in.MemoryRequest);
  a.MemoryLimit = nullInt(in.MemoryLimit);
  a.CPURequest = nullFloat(in.CPURequest);
  a.CPULimit = nullFloat(in.CPULimit);
  a.AMDGPULimit = nullInt(in.AMDGPULimit);
  a.NvidiaGPULimit = nullInt(in.NvidiaGPULimit);
  a.DefaultREnvironmentManagement = nullBool(in.DefaultREnvironmentManagement);
  a.DefaultPyEnvironmentManagement = nullBool(in.DefaultPyEnvironmentManagement);
  a.RunAs = nullText(in.RunAs);
  a.ServiceAccountName = nullText(in.ServiceAccountName);
  a.DefaultImageName = nullText(in.DefaultImageName);
  a.DefaultEnvironmentGuid = in.DefaultEnvironmentGuid && !in.DefaultEnvironmentGuid->IsNil()
                                 ? store::NullGUID{*in.DefaultEnvironmentGuid, true}
                                 : store::NullGUID{};
  a.MetricsCollectionEnabled = nullBool(in.MetricsCollectionEnabled);
}

Status EnforceProcessSettings(const ProcessSettingsInput& in, const config::SchedulerConfig& sched) {
  if (in.MinProcesses) HY_TRY(helpers::EnforceMinProcesses(*in.MinProcesses, sched));
  if (in.MaxProcesses) HY_TRY(helpers::EnforceMaxProcesses(*in.MaxProcesses, sched));
  // A side missing from the input is taken from the scheduler settings, so setting one alone can
  // still conflict. With a scheduler minimum of 3, a body with only a maximum of 2 gives 2 < 3 and
  // error 114. With neither set there is nothing to compare.
  if (in.MinProcesses || in.MaxProcesses) {
    const int64_t max = in.MaxProcesses ? *in.MaxProcesses : sched.MaxProcesses;
    const int64_t min = in.MinProcesses ? *in.MinProcesses : sched.MinProcesses;
    if (max < min) return Unexpected(NewApiUserError(114));
  }
  if (in.MaxConnsPerProcess && *in.MaxConnsPerProcess < 1) return Unexpected(NewApiUserError(239));
  // Both ends are allowed: 0.0 and 1.0 pass.
  if (in.LoadFactor && (*in.LoadFactor < 0.0 || *in.LoadFactor > 1.0)) return Unexpected(NewApiUserError(150));
  // Points at the optionals, so *t asks whether a timeout is set and **t reads it. Zero and
  // 2,592,000 pass; 2,592,001 is refused.
  for (const auto* t : {&in.ConnectionTimeout, &in.ReadTimeout, &in.InitTimeout, &in.IdleTimeout}) {
    if (*t && (**t < 0 || **t > kMaxTimeoutSeconds)) return Unexpected(NewApiUserError(151));
  }
  if (in.MemoryRequest) HY_TRY(helpers::EnforceMemoryRequest(*in.MemoryRequest, sched));
  if (in.MemoryLimit) HY_TRY(helpers::EnforceMemoryLimit(*in.MemoryLimit, sched));
  if (in.MemoryRequest || in.MemoryLimit) {
    // Each pair is a value and whether it was set. The 0 only fills the place of an unset value,
    // and the flag keeps it apart from a real zero.
    HY_TRY(helpers::EnforceMemoryRequestLimitAPI({in.MemoryRequest.value_or(0), in.MemoryRequest.has_value()},
                                                 {in.MemoryLimit.value_or(0), in.MemoryLimit.has_value()}, sched));
  }
  if (in.CPURequest) HY_TRY(helpers::EnforceCPURequest(*in.CPURequest, sched));
  if (in.CPULimit) HY_TRY(helpers::EnforceCPULimit(*in.CPULimit, sched));
  if (in.CPURequest || in.CPULimit) {
    HY_TRY(helpers::EnforceCPURequestLimitAPI({in.CPURequest.value_or(0), in.CPURequest.has_value()},
                                              {in.CPULimit.value_or(0), in.CPULimit.has_value()}, sched));
  }
  // Each kind of GPU is held to its own maximum from the scheduler settings.
  if (in.AMDGPULimit) HY_TRY(helpers::enforceGPULimit(*in.AMDGPULimit, sched.MaxAMDGPULimit, 196, 197));
  if (in.NvidiaGPULimit) HY_TRY(helpers::enforceGPULimit(*in.NvidiaGPULimit, sched.MaxNvidiaGPULimit, 198, 199));
  return Ok();
}

}  // namespace halyard::api::apps::v1
