#include "api/apps/v1/settings_input.h"

#include "api/api_error.h"
#include "api/apps/helpers/resource_limits.h"

namespace halyard::api::apps::v1 {
namespace {

constexpr int64_t kMaxTimeoutSeconds = 2'592'000;

}  // namespace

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
  return Ok();
}

Status EnforceProcessSettings(const ProcessSettingsInput& in, const config::SchedulerConfig& sched) {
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
  return Ok();
}

}  // namespace halyard::api::apps::v1
