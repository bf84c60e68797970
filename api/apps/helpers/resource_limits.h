// Checks of a content item's process counts and resource requests against
// the scheduler entry of its mode, shared by every writer of content
// settings so that each field fails with the same API error everywhere.
#pragma once

#include <cstdint>

#include "api/apitypes/apitypes.h"
#include "config/configuration.h"
#include "store/null_types.h"
#include "util/errors.h"

namespace halyard::api::apps::helpers {

// The largest memory request or limit in bytes (8388607 GiB).
inline constexpr uint64_t kMaxMemoryBytes = (uint64_t{1} << 53) - (uint64_t{1} << 30);

// API error 191 below 0, 45 above MinProcessesLimit.
[[nodiscard]] Status EnforceMinProcesses(int64_t minProcesses, const config::SchedulerConfig& s);
// API error 192 below 0, 113 above MaxProcessesLimit.
[[nodiscard]] Status EnforceMaxProcesses(int64_t maxProcesses, const config::SchedulerConfig& s);
// API error 114 when the effective maximum (MaxProcesses when unset) is below
// the effective minimum (MinProcesses when unset); equal passes.
[[nodiscard]] Status EnforceMinMaxProcessesStore(const store::NullInt64& minProcesses,
                                                 const store::NullInt64& maxProcesses,
                                                 const config::SchedulerConfig& s);

// API error 181 outside 0..kMaxMemoryBytes (every negative value included),
// else 182 above a positive MaxMemoryRequest.
[[nodiscard]] Status EnforceMemoryRequest(int64_t request, const config::SchedulerConfig& s);
// API error 183 outside 0..kMaxMemoryBytes, else 184 when MaxMemoryLimit is
// positive and the limit is above it or 0 (unlimited).
[[nodiscard]] Status EnforceMemoryLimit(int64_t limit, const config::SchedulerConfig& s);
// API error 185 when the effective limit (MemoryLimit when unset) is positive
// and below the effective request (MemoryRequest when unset).
[[nodiscard]] Status EnforceMemoryRequestLimitAPI(const apitypes::NullInt64& request,
                                                  const apitypes::NullInt64& limit,
                                                  const config::SchedulerConfig& s);
[[nodiscard]] Status EnforceMemoryRequestLimitStore(const store::NullInt64& request,
                                                    const store::NullInt64& limit,
                                                    const config::SchedulerConfig& s);

// API error 186 below 0, else 187 above a positive MaxCPURequest.
[[nodiscard]] Status EnforceCPURequest(double request, const config::SchedulerConfig& s);
// API error 188 below 0, else 189 when MaxCPULimit is positive and the limit
// is above it or exactly 0 (unlimited).
[[nodiscard]] Status EnforceCPULimit(double limit, const config::SchedulerConfig& s);
// API error 190 when the effective limit (CPULimit when unset) is positive
// and below the effective request (CPURequest when unset).
[[nodiscard]] Status EnforceCPURequestLimitAPI(const apitypes::NullFloat64& request,
                                               const apitypes::NullFloat64& limit,
                                               const config::SchedulerConfig& s);
[[nodiscard]] Status EnforceCPURequestLimitStore(const store::NullFloat64& request,
                                                 const store::NullFloat64& limit,
                                                 const config::SchedulerConfig& s);

// The codes of the GPU kinds for enforceGPULimit.
inline constexpr int32_t kAMDGPUInvalidCode = 196;
inline constexpr int32_t kAMDGPUOverLimitCode = 197;
inline constexpr int32_t kNvidiaGPUInvalidCode = 198;
inline constexpr int32_t kNvidiaGPUOverLimitCode = 199;

// API error invalidCode below 0, overLimitCode above maxCount. A maximum of
// 0 means the kind is disabled: every positive count is over it.
[[nodiscard]] Status enforceGPULimit(int64_t count, int64_t maxCount, int32_t invalidCode,
                                     int32_t overLimitCode);

}  // namespace halyard::api::apps::helpers
