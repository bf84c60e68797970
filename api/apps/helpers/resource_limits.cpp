/*
 * Validates process counts, memory, CPU and GPU values against a scheduler entry, each failure
 * becoming a numbered API user error. The single-value checks compare one field with zero and its
 * configured maximum. The pair checks first replace unset values with the scheduler defaults and
 * then compare the two results. Their API and store variants differ only in the null type they
 * accept and share one comparison, so the rule cannot drift between them.
 */
#include "api/apps/helpers/resource_limits.h"

#include "api/api_error.h"

namespace halyard::api::apps::helpers {
namespace {

Status fail(ApiErrorCode code) { return Unexpected(NewApiUserError(code)); }

// An unset value stands for the scheduler default.
template <class N>
int64_t orInt(const N& v, int64_t fallback) {
  // A value set to 0 is returned as 0; only an unset one takes the fallback.
  return v.Valid ? v.Int64 : fallback;
}
template <class N>
double orFloat(const N& v, double fallback) {
  return v.Valid ? v.Float64 : fallback;
}

Status memoryPair(int64_t request, int64_t limit) {
  // A limit of 0 means unlimited and passes with any request. Otherwise a request of 512 with a
  // limit of 256 fails, and equal values pass.
  if (limit > 0 && limit < request) return fail(185);
  return Ok();
}

Status cpuPair(double request, double limit) {
  if (limit > 0 && limit < request) return fail(190);
  return Ok();
}

// The cast turns a negative value into a huge one (-1 becomes 2^64 - 1), so one comparison covers
// both ends of the range.
bool memoryInRange(int64_t v) { return static_cast<uint64_t>(v) <= kMaxMemoryBytes; }

}  // namespace

Status EnforceMinProcesses(int64_t minProcesses, const config::SchedulerConfig& s) {
  if (minProcesses < 0) return fail(191);
  // No test for a positive limit here, unlike the memory and CPU maximums: a configured 0 permits
  // only 0.
  if (minProcesses > s.MinProcessesLimit) return fail(45);
  return Ok();
}

Status EnforceMaxProcesses(int64_t maxProcesses, const config::SchedulerConfig& s) {
  if (maxProcesses < 0) return fail(192);
  if (maxProcesses > s.MaxProcessesLimit) return fail(113);
  return Ok();
}

Status EnforceMinMaxProcessesStore(const store::NullInt64& minProcesses, const store::NullInt64& maxProcesses,
                                   const config::SchedulerConfig& s) {
  // Both sides may come from defaults: a minimum of 5 with an unset maximum and a default maximum
  // of 3 fails.
  if (orInt(maxProcesses, s.MaxProcesses) < orInt(minProcesses, s.MinProcesses)) return fail(114);
  return Ok();
}

Status EnforceMemoryRequest(int64_t request, const config::SchedulerConfig& s) {
  if (!memoryInRange(request)) return fail(181);
  if (s.MaxMemoryRequest.Get() > 0 && request > s.MaxMemoryRequest.Get()) return fail(182);
  return Ok();
}

Status EnforceMemoryLimit(int64_t limit, const config::SchedulerConfig& s) {
  if (!memoryInRange(limit)) return fail(183);
  const int64_t max = s.MaxMemoryLimit.Get();
  // Once a maximum is configured, 0 has to be refused as well, since an unlimited item would
  // exceed it.
  if (max > 0 && (limit > max || limit == 0)) return fail(184);
  return Ok();
}

Status EnforceMemoryRequestLimitAPI(const apitypes::NullInt64& request, const apitypes::NullInt64& limit,
                                    const config::SchedulerConfig& s) {
  return memoryPair(orInt(request, s.MemoryRequest.Get()), orInt(limit, s.MemoryLimit.Get()));
}

Status EnforceMemoryRequestLimitStore(const store::NullInt64& request, const store::NullInt64& limit,
                                      const config::SchedulerConfig& s) {
  return memoryPair(orInt(request, s.MemoryRequest.Get()), orInt(limit, s.MemoryLimit.Get()));
}

Status EnforceCPURequest(double request, const config::SchedulerConfig& s) {
  if (request < 0) return fail(186);
  if (s.MaxCPURequest > 0 && request > s.MaxCPURequest) return fail(187);
  return Ok();
}

Status EnforceCPULimit(double limit, const config::SchedulerConfig& s) {
  if (limit < 0) return fail(188);
  // With a maximum of 2, both 2.5 and 0 fail and 2 passes; with a maximum of 0 any limit that is
  // not negative passes.
  if (s.MaxCPULimit > 0 && (limit > s.MaxCPULimit || limit == 0)) return fail(189);
  return Ok();
}

Status EnforceCPURequestLimitAPI(const apitypes::NullFloat64& request, const apitypes::NullFloat64& limit,
                                 const config::SchedulerConfig& s) {
  return cpuPair(orFloat(request, s.CPURequest), orFloat(limit, s.CPULimit));
}

Status EnforceCPURequestLimitStore(const store::NullFloat64& request, const store::NullFloat64& limit,
                                   const config::SchedulerConfig& s) {
  return cpuPair(orFloat(request, s.CPURequest), orFloat(limit, s.CPULimit));
}

Status enforceGPULimit(int64_t count, int64_t maxCount, int32_t invalidCode, int32_t overLimitCode) {
  if (count < 0) return fail(invalidCode);
  if (count > maxCount) return fail(overLimitCode);
  return Ok();
}

}  // namespace halyard::api::apps::helpers
